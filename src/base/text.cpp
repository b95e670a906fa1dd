#include "base/text.h"

#include <locale.h>

#include <cwctype>

namespace hitloom {
namespace {

// Length of the white-space character starting at `s` (0 when there is none).
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (kAsciiSpace.Has(s[0])) return 1;
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t spaceBefore(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAt(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = spaceAt(text)) text.remove_prefix(n);
  while (size_t n = spaceBefore(text)) text.remove_suffix(n);
  return text;
}

std::string ToAsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToAsciiLowerFoldingKelvin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(AsciiLower(c));
    }
  }
  return out;
}

std::string ToUnicodeLower(std::string_view s) {
  // The global locale stays as it is: the rest of the program reads bytes.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += AsciiLower(char(c));
      ++i;
      continue;
    }
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (s[i + k] & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD, len = 1;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD, len = 1;
    }
    i += len;
    if (utf8) cp = char32_t(towlower_l(wint_t(cp), utf8));
    appendUtf8(out, cp);
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 character at `i` (2 to 4), or 0.
size_t utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

bool isC1(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

namespace {

// The bytes that stay as they are, besides printable ASCII and well-formed characters.
bool keptControl(unsigned char c, bool keepLineControls) {
  return keepLineControls && (c == '\t' || c == '\n' || c == '\r');
}

std::string_view cleanText(std::string_view text, std::string& scratch, bool keepLineControls) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7f) || keptControl(c, keepLineControls)) continue;
    if (c < 0x80) break;
    const size_t n = utf8Length(text, i);
    if (n == 0 || (n == 2 && isC1(text, i))) break;
    i += n - 1;
  }
  if (i == text.size()) return text;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7f) || keptControl(c, keepLineControls)) {
      scratch += char(c);
      ++i;
    } else if (c < 0x80) {
      // U+2400 + c, or U+2421 for DEL: E2 90 80+c, E2 90 A1.
      const unsigned picture = c == 0x7f ? 0x21 : c;
      scratch += "\xE2\x90";
      scratch += char(0x80 + picture);
      ++i;
    } else if (size_t n = utf8Length(text, i); n == 0) {
      scratch += kReplacement;
      ++i;
    } else if (n == 2 && isC1(text, i)) {
      scratch += kReplacement;
      i += 2;
    } else {
      scratch.append(text.substr(i, n));
      i += n;
    }
  }
  return scratch;
}

}  // namespace

std::string_view StorableText(std::string_view text, std::string& scratch) {
  return cleanText(text, scratch, false);
}

std::string_view ShowableText(std::string_view text, std::string& scratch) {
  return cleanText(text, scratch, true);
}

}  // namespace hitloom
