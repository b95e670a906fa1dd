#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace hitloom {
namespace {

constexpr size_t npos = std::string_view::npos;

// The two decoders agree wherever every escape is well formed; where one is not, the lenient one
// keeps it as written and the strict one names where it is.
TEST(Percent, DecodesEscapesAndTreatsMalformedOnesByVariant) {
  struct Case {
    std::string_view in;
    PlusSign plus;
    std::string_view lenient;
    size_t badAt;  // the strict decoder's answer; npos: it decodes to `lenient`
  } cases[] = {
      {"", PlusSign::kKeep, "", npos},
      {"/plain/path", PlusSign::kKeep, "/plain/path", npos},
      {"%41%62%2f%2F", PlusSign::kKeep, "Ab//", npos},
      {"%e2%82%ac", PlusSign::kKeep, "\u20ac", npos},
      {"%00x%FF", PlusSign::kKeep, std::string_view("\0x\xFF", 3), npos},
      {"a+b%2B", PlusSign::kKeep, "a+b+", npos},
      {"a+b%2B", PlusSign::kSpace, "a b+", npos},
      {"%252F", PlusSign::kKeep, "%2F", npos},  // decoded once only
      {"\xC3\xA9%20\x80", PlusSign::kKeep, "\xC3\xA9 \x80", npos},
      {"%", PlusSign::kKeep, "%", 0},
      {"x%4", PlusSign::kKeep, "x%4", 1},
      {"%zz%41", PlusSign::kKeep, "%zzA", 0},
      {"%4g", PlusSign::kKeep, "%4g", 0},
      {"%%41", PlusSign::kKeep, "%A", 0},
      {"ok%41%+", PlusSign::kSpace, "okA% ", 5},
  };
  for (const auto& c : cases) {
    std::string lenient = "left over";
    PercentDecodeLenient(c.in, lenient, c.plus);
    EXPECT_EQ(lenient, c.lenient) << c.in;
    std::string strict = "left over";
    EXPECT_EQ(PercentDecode(c.in, strict, c.plus), c.badAt) << c.in;
    // Refused, it holds what came before the bad escape.
    std::string before;
    PercentDecodeLenient(c.in.substr(0, c.badAt), before, c.plus);
    EXPECT_EQ(strict, before) << c.in;
  }
}

TEST(Percent, HexDigitValue) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : std::string_view("gG/:@`\xC3 %")) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace hitloom
