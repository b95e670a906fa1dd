// Fuzz target of the ".env" reader. What must hold besides "no crash": every accepted name is a
// valid variable name, and writing the accepted assignments back as NAME="escaped value" lines
// reads back to the same assignments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

using hitloom::config::ParseDotEnv;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s; input:\n%.*s\n", int(what.size()), what.data(), int(input.size()),
               input.data());
  std::abort();
}

bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseDotEnv(input);
  if (!parsed) return 0;
  std::string written;
  for (const auto& [name, value] : *parsed) {
    if (!validName(name)) fail("invalid name " + name, input);
    written += name + "=" + quoted(value) + "\n";
  }
  auto again = ParseDotEnv(written);
  if (!again) fail("written assignments do not parse: " + written, input);
  if (*again != *parsed) fail("written assignments read back differently: " + written, input);
  return 0;
}
