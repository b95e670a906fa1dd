#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace hitloom::web {

// Sends plain-HTTP visitors that a TLS-terminating proxy forwarded (X-Forwarded-Proto exactly
// "http") to the same address over HTTPS: a 301 to HttpsLocation of the Host header and the
// target. A target that does not begin with "/" or a Host that is not a valid host[:port]
// (IsValidHost) answers 400 instead. nullopt for every other request, which goes on.
std::optional<Response> RedirectToHttps(const Request& req);

// The target of the HTTPS redirect: "https://", `host`, the path and the query exactly as the
// request line carried them ("?" only before a non-empty query). Bytes that may not stand in a
// header (control characters, blanks, non-ASCII) are percent-encoded, so nothing from the
// request can end or bend the Location header.
std::string HttpsLocation(std::string_view host, std::string_view target);

}  // namespace hitloom::web
