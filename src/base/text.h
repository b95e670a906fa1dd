#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hitloom {

// A set of bytes, made at compile time from the bytes of a text: CharSet(" \t"). Looking a byte
// up is one shift and one mask, so a trim costs no more than a hand-written comparison chain.
class CharSet {
 public:
  consteval explicit CharSet(std::string_view bytes) {
    for (unsigned char c : bytes) bits_[c >> 6] |= uint64_t(1) << (c & 63);
  }
  constexpr bool Has(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return (bits_[u >> 6] >> (u & 63)) & 1;
  }

 private:
  uint64_t bits_[4] = {};
};

// The blanks within a line: space and tab (HTTP's optional white space).
inline constexpr CharSet kBlanks(" \t");
// Blanks and a carriage return, which a file written with CRLF leaves at the end of each line.
inline constexpr CharSet kLineBlanks(" \t\r");
// The C library's isspace in the "C" locale: space, \t, \n, \v, \f, \r.
inline constexpr CharSet kAsciiSpace(" \t\n\v\f\r");

// Whether `text` is one or more ASCII digits and nothing else.
constexpr bool AllAsciiDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// `text` without its leading bytes that are in `set`. The result views `text`.
constexpr std::string_view TrimLeft(std::string_view text, CharSet set) {
  size_t i = 0;
  while (i < text.size() && set.Has(text[i])) ++i;
  return text.substr(i);
}

// `text` without its trailing bytes that are in `set`. The result views `text`.
constexpr std::string_view TrimRight(std::string_view text, CharSet set) {
  size_t n = text.size();
  while (n > 0 && set.Has(text[n - 1])) --n;
  return text.substr(0, n);
}

// `text` without leading and trailing bytes that are in `set`; "" when all of them are.
constexpr std::string_view Trim(std::string_view text, CharSet set) {
  return TrimRight(TrimLeft(text, set), set);
}

// `text` without leading and trailing white space: kAsciiSpace and the Unicode spaces in UTF-8
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). For texts
// that people type, which may carry a no-break space copied from a page.
std::string_view TrimSpace(std::string_view text);

// A-Z to a-z; every other byte, UTF-8 included, as it is. Independent of the C locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// a-z to A-Z; every other byte as it is.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// `text` with AsciiLower applied to each byte.
std::string ToAsciiLower(std::string_view text);

// ToAsciiLower that also turns the Kelvin sign (U+212A), whose lower case is an ASCII "k", into
// "k": matching a text against ASCII words then cannot be dodged by writing "\u212Aindle" for
// "Kindle". Every other byte stays as it is.
std::string ToAsciiLowerFoldingKelvin(std::string_view text);

// The Unicode lower case of UTF-8 text, character by character (the C library's towlower in
// C.UTF-8). A byte that does not begin a well-formed character becomes U+FFFD, so two texts
// compared this way are spoilt alike. Slower than ToAsciiLower by far: for what people type.
std::string ToUnicodeLower(std::string_view text);

// `text` as a log's text is stored: valid UTF-8 with no control character, the same on every
// database engine. Each byte that is not part of a well-formed UTF-8 character (RFC 3629: no
// overlong form, surrogate or code point past U+10FFFF) becomes U+FFFD; each C0 control and DEL
// becomes its picture (U+2400 to U+2421: NUL as "\u2400"), which keeps distinct texts distinct
// and shows what was there without acting on a terminal, a page or a spreadsheet; each C1
// control (U+0080 to U+009F) becomes U+FFFD. Returns `text` itself when it needs none of that,
// else `scratch`, filled.
std::string_view StorableText(std::string_view text, std::string& scratch);

// StorableText that keeps tabs, line feeds and carriage returns: for texts shown in a page or
// written into an export, where those have their own meaning, so that texts stored before
// imports made them storable never reach a reader raw.
std::string_view ShowableText(std::string_view text, std::string& scratch);

// Whether `a` and `b` are equal when A-Z count as a-z.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace hitloom
