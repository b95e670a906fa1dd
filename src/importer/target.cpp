#include "importer/target.h"

#include "base/url.h"

namespace hitloom::importer {

bool SplitTarget(std::string_view url, std::string& decodedPath, std::string& rawQuery,
                 std::string_view& path, std::string_view& query) {
  constexpr size_t npos = std::string_view::npos;
  bool simple = !url.empty() && url[0] == '/' && !(url.size() > 1 && url[1] == '/');
  size_t question = npos;
  for (size_t i = 0; simple && i < url.size(); ++i) {
    unsigned char c = url[i];
    if (c < 0x20 || c == 0x7f || c == '#') simple = false;
    if (c == '%' && question == npos) simple = false;
    if (c == '?' && question == npos) question = i;
  }
  if (simple) {
    path = url.substr(0, question);
    query = question == npos ? std::string_view() : url.substr(question + 1);
    return true;
  }
  auto parsed = ParseURL(url);
  if (!parsed) return false;
  decodedPath = std::move(parsed->Path);
  rawQuery = std::move(parsed->RawQuery);
  path = decodedPath;
  query = rawQuery;
  return true;
}

}  // namespace hitloom::importer
