// libFuzzer target: the JSON readers (Caddy, Traefik) take any line without fault, and a line
// they read holds fields that are consistent: an upper-case method, a URL from the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "importer/parser/format.h"

using namespace hitloom::importer::parser;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Format> caddy = *LogFormat::Of(LogFormat::Kind::kCaddy).Make();
  static std::unique_ptr<Format> traefik = *LogFormat::Of(LogFormat::Kind::kTraefik).Make();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Format* reader : {caddy.get(), traefik.get()}) {
    Line line;
    if (reader->Parse(text, line) != Parsed::kLine) continue;
    for (char c : line.Method) check(!(c >= 'a' && c <= 'z'), "method not upper-cased");
    check(!line.RemoteHost.empty(), "a request without its client");
  }
  return 0;
}
