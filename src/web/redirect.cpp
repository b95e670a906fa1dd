#include "web/redirect.h"

namespace hitloom::web {
namespace {

void appendHeaderSafe(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

}  // namespace

std::string HttpsLocation(std::string_view host, std::string_view target) {
  std::string_view path = target, query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string location = "https://";
  appendHeaderSafe(location, host);
  appendHeaderSafe(location, path);
  if (!query.empty()) {
    location += '?';
    appendHeaderSafe(location, query);
  }
  return location;
}

std::optional<Response> RedirectToHttps(const Request& req) {
  if (req.Header("X-Forwarded-Proto") != "http") return std::nullopt;
  // Anything else would let the request choose where the redirect leads: "GET @evil.example/"
  // would make "https://good.example@evil.example/".
  if (!req.target.starts_with('/') || !IsValidHost(req.Header("Host")))
    return Response::Text(400, "Bad Request");
  Response res;
  res.status = 301;
  res.SetHeader("Location", HttpsLocation(req.Header("Host"), req.target));
  return res;
}

}  // namespace hitloom::web
