#pragma once

#include <string>
#include <string_view>

namespace hitloom::uaspecs {

// Lower-cases for matching against the package's ASCII tables. Besides A-Z, the Kelvin sign
// (U+212A) becomes "k", the only other character whose lower case is ASCII, so a disguised
// "\u212Aindle" or "s\u212Aype" is still recognised; every other byte stays as it is.
inline std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace hitloom::uaspecs
