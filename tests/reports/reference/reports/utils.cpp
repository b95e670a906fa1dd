/*
 * Escapes text for HTML and builds the title links of table values from it.
 */
#include "reference/reports/utils.h"

namespace hitloom::reference::reports {

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source text, so the & of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string titleLink(const Query& query, bool primary, std::string_view value) {
  // Escaped after formatting, so that an & in the finished address is also written as a reference.
  std::string href = escapeHTML(query.MakeStrict(primary, value, true).Format());
  std::string text = escapeHTML(value);
  return "<a href=\"" + href + "\" title=\"" + text + "\">" + text + "</a>";
}

}  // namespace hitloom::reference::reports
