// libFuzzer target: the definition compiler takes any text (the first line; "a" in its first
// byte chooses Apache, else nginx) without fault, and its matcher takes any line after it,
// reading only fields that lie inside the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer/parser/format.h"

using namespace hitloom::importer::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\n');
  if (input.empty() || end == std::string_view::npos) return 0;
  std::string definition(input[0] == 'a' ? "apache:" : "nginx:");
  definition += input.substr(1, end - 1);
  auto parsed = LogFormat::Parse(definition);
  if (!parsed) return 0;
  auto reader = parsed->Make();
  if (!reader) {
    std::fprintf(stderr, "a compiled definition made no reader\n");
    std::abort();
  }
  input.remove_prefix(end + 1);
  while (!input.empty()) {
    end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    Line line;
    if ((*reader)->Parse(text, line) != Parsed::kLine) continue;
    for (const std::string* field :
         {&line.RemoteHost, &line.UserAgent, &line.Referer, &line.Host}) {
      if (field->size() > text.size()) {
        std::fprintf(stderr, "a field longer than its line\n");
        std::abort();
      }
    }
  }
  return 0;
}
