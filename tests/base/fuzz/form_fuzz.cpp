// Fuzz target of the form decoder (campaign parameters, report query strings). What must hold
// besides "no crash": the decoded pairs, encoded again with FormEscape, decode to the very same
// pairs without any error; and a query without ";" or "%" decodes without error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "form %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  const hitloom::FormValues values = hitloom::ParseForm(input, &error);
  if (!error.empty() && input.find_first_of(";%") == std::string_view::npos)
    fail("error without a semicolon or an escape: " + error, input);

  std::string encoded;
  for (const auto& [name, list] : values) {
    if (list.empty()) fail("a name without values", input);
    for (const std::string& value : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += hitloom::FormEscape(name) + "=" + hitloom::FormEscape(value);
    }
  }
  std::string again;
  if (hitloom::ParseForm(encoded, &again) != values || !again.empty())
    fail("encoded pairs decode differently: " + encoded + " " + again, input);
  return 0;
}
