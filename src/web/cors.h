#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace hitloom::web {

// The cross-origin layer: any origin, the methods GET, HEAD, POST, PUT and OPTIONS, and the
// request headers Accept, Accept-Language, Content-Language, Origin, X-Requested-With and
// Content-Type; no credentials.

// The layer's own answer to an OPTIONS request (a preflight when it names an origin: 400 without
// a requested method, 405 for a method not allowed, 403 for a header not allowed, else 200 with
// the allow headers); nullopt for every other request, which goes on to the site.
std::optional<Response> CrossOriginPreflight(const Request& req);

// Adds "Access-Control-Allow-Origin: *" to the answer of a request that names an origin.
void AllowOrigin(const Request& req, Response& res);

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the others lower case ("x-custom" -> "X-Custom"). A name holding a byte that a header name
// cannot carry comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hitloom::web
