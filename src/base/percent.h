#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hitloom {

// The value of the hexadecimal digit `c` (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a "+" stands for in the text being decoded: itself (paths, and most of a URL) or a space
// (form encoding, as in a query string).
enum class PlusSign { kKeep, kSpace };

// Replaces the contents of `out` with `text` with its "%XX" escapes decoded; `out` keeps its
// room, so a buffer reused line after line allocates nothing. A "%" that is not followed by two
// hexadecimal digits stays as written: for texts that are shown, never refused (request paths,
// fields of a log).
void PercentDecodeLenient(std::string_view text, std::string& out, PlusSign plus = PlusSign::kKeep);

// Decodes like PercentDecodeLenient but refuses a malformed escape: returns the offset in `text`
// of the first "%" not followed by two hexadecimal digits (`out` then holds what was decoded
// before it), or std::string_view::npos when every escape was well formed.
size_t PercentDecode(std::string_view text, std::string& out, PlusSign plus = PlusSign::kKeep);

}  // namespace hitloom
