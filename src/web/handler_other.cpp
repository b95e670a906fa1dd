/*
 * Answers static file requests from a FileTree. The request path is first reduced to a plain
 * relative path, and only that form reaches the tree; whatever does not end in a readable regular
 * file gets the same 404.
 */
#include "web/handler_other.h"

#include <vector>

#include "web/content_type.h"

namespace hitloom::web {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The "<=" admits one last, empty segment after a trailing "/", which is then dropped: "/a/./b/"
  // splits into "", "a", ".", "b", "" and leaves "a/b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += segment;
  }
  return cleaned;
}

std::string_view staticContentType(std::string_view path) {
  return ContentTypeOf(path, "application/octet-stream");
}

Response handlerNotFound() { return Response::Text(404, "Page is not found\n"); }

Response fileServerWithCustom404(const FileTree& folder, const Request& req) {
  std::string path = cleanPath(req.path);
  // Only regular files are served: no folder listings, nothing outside the folder.
  if (path.empty() || path.find('\0') != std::string::npos || !folder.IsFile(path))
    return handlerNotFound();
  // A file can disappear between IsFile and this read, so a failed read is also answered as not
  // found.
  auto content = folder.ReadFile(path);
  if (!content) return handlerNotFound();
  Response res;
  res.SetHeader("Content-Type", std::string(staticContentType(path)));
  res.body = std::move(*content);
  return res;
}

}  // namespace hitloom::web
