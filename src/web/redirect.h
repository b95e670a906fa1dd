#pragma once

#include <string>

#include "web/handler.h"

namespace hitloom::web {

// Sends plain-HTTP visitors that a TLS-terminating proxy forwarded (X-Forwarded-Proto "http") to
// the same address over HTTPS; every other request goes to `prev`.
class RedirectHandler {
 public:
  explicit RedirectHandler(Handler prev) : prev_(std::move(prev)) {}

  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  Handler prev_;
};

// The target of the HTTPS redirect: "https://", `host`, the path and the query exactly as the
// request line carried them ("?" only before a non-empty query). Bytes that may not stand in a
// header (control characters, blanks, non-ASCII) are percent-encoded, so nothing from the
// request can end or bend the Location header.
std::string HttpsLocation(std::string_view host, std::string_view target);

}  // namespace hitloom::web
