#pragma once

#include <array>
#include <string_view>

namespace hitloom::importer::parser {

// The ten capture groups of the line expression, 1-based: client, time, method, target with
// protocol, protocol, target without protocol, status, bytes, referer, user agent. A group that
// took no part in the match is empty. The views point into the matched line.
struct Groups {
  std::array<std::string_view, 11> group;  // [0] is unused

  std::string_view operator[](int i) const { return group[i]; }
  std::string_view& operator[](int i) { return group[i]; }
};

}  // namespace hitloom::importer::parser
