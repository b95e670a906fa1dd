// Fuzz target of the importer's request-target split: its fast path for the common target and
// the full URL reference parser must agree on every input, on whether it is a target at all and
// on the decoded path and raw query.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "importer/target.h"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "target %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string decodedPath, rawQuery;
  std::string_view path, query;
  const bool split = hitloom::importer::SplitTarget(input, decodedPath, rawQuery, path, query);
  auto full = hitloom::ParseURL(input);
  if (split != full.has_value()) fail(split ? "split a refused target" : "refused a target", input);
  if (!split) return 0;
  if (path != full->Path)
    fail("path " + std::string(path) + ", the full parser's " + full->Path, input);
  if (query != full->RawQuery)
    fail("query " + std::string(query) + ", the full parser's " + full->RawQuery, input);
  return 0;
}
