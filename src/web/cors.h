#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/http.h"

namespace hitloom::web {

// The cross-origin layer: which other sites' pages may read the answers, the methods GET, HEAD,
// POST, PUT and OPTIONS, and the request headers Accept, Accept-Language, Content-Language,
// Origin, X-Requested-With and Content-Type; no credentials.
//
// The report site shows every figure it holds to whoever can reach it; a browser shows them to
// another site's script only when the answer allows that site's origin. So no origin is allowed
// unless the operator names it.
class CorsPolicy {
 public:
  // `origins` as ParseCorsOrigins returns them: empty allows none, "*" any, else exactly these.
  explicit CorsPolicy(std::vector<std::string> origins = {});

  // The Access-Control-Allow-Origin value for a request from `origin`: "*" when any origin is
  // allowed, `origin` itself when it is one of the list (case-insensitive), else "".
  std::string AllowFor(std::string_view origin) const;

  // True for a list of origins: answers then depend on the request's Origin and must say so
  // (Vary: Origin), every answer, so that a shared cache never hands one origin's to another.
  bool VariesByOrigin() const { return !any_ && !origins_.empty(); }

 private:
  bool any_ = false;
  std::vector<std::string> origins_;  // lower case
};

// The allowed origins of the setting's text: entries separated by commas and/or blanks, each "*"
// or an origin "scheme://host[:port]" (no path, no trailing "/"). Empty text gives an empty list.
Result<std::vector<std::string>> ParseCorsOrigins(std::string_view text);

// The layer's own answer to an OPTIONS request (a preflight when it names an origin). From an
// origin the policy does not allow: 200 without any allow header. Otherwise 400 without a
// requested method, 405 for a method not allowed, 403 for a header not allowed, else 200 with the
// allow headers. nullopt for every other request, which goes on to the site.
std::optional<Response> CrossOriginPreflight(const Request& req, const CorsPolicy& policy);

// Adds Access-Control-Allow-Origin to the answer of a request from `origin` (the request's
// Origin header, "" for none) when the policy allows it, and Vary: Origin to every answer when
// the policy is a list.
void AllowOrigin(std::string_view origin, const CorsPolicy& policy, Response& res);

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the others lower case ("x-custom" -> "X-Custom"). A name holding a byte that a header name
// cannot carry comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hitloom::web
