// libFuzzer target: whenever the scanner accepts a line, the line expression must match it with
// the very same groups (same text at the same place). Built with clang by scripts/fuzz-parser.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "importer/parser/pattern.h"
#include "importer/parser/scanner.h"

using hitloom::importer::parser::Groups;
using hitloom::importer::parser::kLinePattern;
using hitloom::importer::parser::LinePatternOptions;
using hitloom::importer::parser::ScanGroups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 expression(re2::StringPiece(kLinePattern.data(), kLinePattern.size()),
                              LinePatternOptions());
  std::string_view line(reinterpret_cast<const char*>(data), size);
  Groups fast;
  if (!ScanGroups(line, fast)) return 0;
  re2::StringPiece reference[11];
  if (!expression.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                        RE2::ANCHOR_BOTH, reference, 11)) {
    std::fprintf(stderr, "scanner accepted a line the expression rejects\n");
    std::abort();
  }
  for (int i = 1; i <= 10; ++i) {
    std::string_view want(reference[i].data(), reference[i].size());
    bool same = fast[i] == want && (want.empty() || fast[i].data() == want.data());
    if (!same) {
      std::fprintf(stderr, "group %d: scanner [%.*s] expression [%.*s]\n", i, int(fast[i].size()),
                   fast[i].data(), int(want.size()), want.data());
      std::abort();
    }
  }
  return 0;
}
