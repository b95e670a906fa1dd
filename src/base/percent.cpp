#include "base/percent.h"

namespace hitloom {
namespace {

// Copies the runs between escapes whole: most texts hold few escapes, or none.
template <bool kStrict>
size_t decode(std::string_view text, std::string& out, PlusSign plus) {
  constexpr size_t npos = std::string_view::npos;
  const bool plusIsSpace = plus == PlusSign::kSpace;
  auto next = [&](size_t from) {
    return plusIsSpace ? text.find_first_of("%+", from) : text.find('%', from);  // memchr
  };
  out.clear();
  size_t from = 0;
  for (size_t at; (at = next(from)) != npos;) {
    out.append(text, from, at - from);
    from = at + 1;
    if (text[at] == '+') {
      out += ' ';
      continue;
    }
    const int hi = at + 2 < text.size() ? HexDigitValue(text[at + 1]) : -1;
    const int lo = hi >= 0 ? HexDigitValue(text[at + 2]) : -1;
    if (lo < 0) {
      if (kStrict) return at;
      out += '%';
      continue;
    }
    out += char(hi << 4 | lo);
    from = at + 3;
  }
  out.append(text, from);
  return npos;
}

}  // namespace

void PercentDecodeLenient(std::string_view text, std::string& out, PlusSign plus) {
  decode<false>(text, out, plus);
}

size_t PercentDecode(std::string_view text, std::string& out, PlusSign plus) {
  return decode<true>(text, out, plus);
}

}  // namespace hitloom
