// libFuzzer target: the W3C, CloudFront and ALB readers take any lines (the W3C ones keep their
// field list from line to line) without fault, and what they read is consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "importer/parser/format.h"

using namespace hitloom::importer::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<Format> readers[] = {*LogFormat::Of(LogFormat::Kind::kW3c).Make(),
                                       *LogFormat::Of(LogFormat::Kind::kCloudFront).Make(),
                                       *LogFormat::Of(LogFormat::Kind::kAlb).Make()};
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    for (auto& reader : readers) {
      Line line;
      if (reader->Parse(text, line) != Parsed::kLine) continue;
      if (line.RemoteHost.empty()) {
        std::fprintf(stderr, "a request without its client\n");
        std::abort();
      }
    }
  }
  return 0;
}
