/*
 * Copies the text byte by byte, spelling each control byte in hex: 0x1b becomes "\x1b".
 */
#include "base/escape.h"

namespace hitloom {

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes do not turn negative and pass for control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace hitloom
