#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace hitloom {
namespace {

// Each caller trims its own set; a set that takes one byte too many or too few changes what a
// setting or a header means.
TEST(Text, TrimsExactlyTheBytesOfItsSet) {
  struct Case {
    std::string_view in;
    CharSet set;
    std::string_view want;
  } cases[] = {
      {"", kBlanks, ""},
      {" \t \t", kBlanks, ""},
      {"\t a b \t", kBlanks, "a b"},
      {" a\r", kBlanks, "a\r"},
      {" a\r", kLineBlanks, "a"},
      {"\n a \n", kLineBlanks, "\n a \n"},
      {"\v\f\n\r\t x \v\f\n\r\t", kAsciiSpace, "x"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // bytes beyond ASCII stay
      {"\xFFx\xFF", CharSet("\xFF"), "x"},
      {"x;", CharSet(";"), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << '"' << c.in << '"';

  EXPECT_EQ(TrimLeft(" a ", kBlanks), "a ");
  EXPECT_EQ(TrimRight(" a ", kBlanks), " a");
  EXPECT_EQ(TrimRight(TrimLeft("\n log;\n;", CharSet(" \t\n\r")), CharSet(" \t\n\r;")), "log");
  // A trimmed view points into its text.
  const std::string text = "  abc  ";
  EXPECT_EQ(Trim(text, kBlanks).data(), text.data() + 2);
}

TEST(Text, TrimSpaceTakesUnicodeSpacesWhole) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  \t Chrome \n", "Chrome"},
      {"\u00a0x\u3000", "x"},
      {"\v\fx\u2029", "x"},
      {"   ", ""},
      {"", ""},
      {"\u2028\u0085\u205f", ""},
      {"a\u00a0b", "a\u00a0b"},    // only at the ends
      {"x\xA0", "x\xA0"},          // half a no-break space is not a space
      {"\xE3\x80x", "\xE3\x80x"},  // nor the first two bytes of U+3000
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
}

TEST(Text, LowerCasesOnlyWhatEachVariantPromises) {
  struct Case {
    std::string_view in, ascii, kelvin, unicode;
  } cases[] = {
      {"", "", "", ""},
      {"AZaz@[`{09", "azaz@[`{09", "azaz@[`{09", "azaz@[`{09"},
      {"\u212Aindle", "\u212Aindle", "kindle", "kindle"},
      {"\u00C9T\u00C9", "\u00C9t\u00C9", "\u00C9t\u00C9", "\u00E9t\u00E9"},
      {"\xE2\x84", "\xE2\x84", "\xE2\x84", "\uFFFD\uFFFD"},  // a cut Kelvin sign
      {"A\xFF\xC0\x80", "a\xFF\xC0\x80", "a\xFF\xC0\x80", "a\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\xED\xA0\x80", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\U0001D400\u0130", "\U0001D400\u0130", "\U0001D400\u0130", "\U0001D400i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToAsciiLower(c.in), c.ascii) << c.in;
    EXPECT_EQ(ToAsciiLowerFoldingKelvin(c.in), c.kelvin) << c.in;
    EXPECT_EQ(ToUnicodeLower(c.in), c.unicode) << c.in;
  }
  EXPECT_EQ(AsciiUpper('a'), 'A');
  EXPECT_EQ(AsciiUpper('{'), '{');
  EXPECT_EQ(AsciiUpper('\xE1'), '\xE1');
}

TEST(Text, ComparesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("", ""));
  EXPECT_TRUE(EqualsIgnoringAsciiCase("User-Agent", "uSER-aGENT"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Host", "Hosts"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\u00C9", "\u00E9"));
}

TEST(Text, StorableTextIsValidUtf8WithoutControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/plain/path?q=1", "/plain/path?q=1"},
      {"/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      // Each byte outside a well-formed character is one U+FFFD.
      {"/x\xFF", "/x\xEF\xBF\xBD"},
      {"/x\xFE\xFF", "/x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      // Controls become their pictures, so that distinct texts stay distinct.
      {std::string("/x\0", 3), "/x\xE2\x90\x80"},
      {"/x\x1B[2J", "/x\xE2\x90\x9B[2J"},
      {"a\tb\r\n",
       "a\xE2\x90\x89"
       "b\xE2\x90\x8D\xE2\x90\x8A"},
      {"\x7F", "\xE2\x90\xA1"},
      // C1 controls (U+009B is a terminal's CSI) are no text either.
      {"\xC2\x9B"
       "2J\xC2\xA0",
       "\xEF\xBF\xBD"
       "2J\xC2\xA0"},
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(StorableText(c.in, scratch), c.out) << c.in;
    std::string again;
    EXPECT_EQ(StorableText(c.out, again), c.out) << "stable: " << c.in;
  }
  std::string scratch;
  const std::string clean = "/a";
  EXPECT_EQ(StorableText(clean, scratch).data(), clean.data());
  // What is shown keeps its tabs and line ends, and nothing else raw.
  EXPECT_EQ(ShowableText("a\tb\r\n\x1b\xff", scratch), "a\tb\r\n\xE2\x90\x9B\xEF\xBF\xBD");
  const std::string lines = "a\tb\r\n";
  EXPECT_EQ(ShowableText(lines, scratch).data(), lines.data());
}

}  // namespace
}  // namespace hitloom
