#include "web/handler_other.h"

#include <httplib.h>

#include <vector>

#include "web/server.h"

namespace hitloom::web {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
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
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string_view ext =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
          ? std::string_view()
          : path.substr(dot);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".map" || ext == ".json") return "application/json";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void handlerNotFound(const httplib::Request&, httplib::Response& res) {
  res.status = 404;
  res.set_content("Page is not found\n", "text/plain; charset=utf-8");
}

void WebServer::Impl::fileServerWithCustom404(const httplib::Request& req,
                                              httplib::Response& res) const {
  std::string path = cleanPath(req.path);
  // Only regular files are served: no folder listings, nothing outside the folder.
  if (path.empty() || path.find('\0') != std::string::npos || !public_->IsFile(path)) {
    handlerNotFound(req, res);
    return;
  }
  auto content = public_->ReadFile(path);
  if (!content) {
    handlerNotFound(req, res);
    return;
  }
  res.set_content(std::move(*content), std::string(staticContentType(path)));
}

}  // namespace hitloom::web
