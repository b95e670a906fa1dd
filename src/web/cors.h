#pragma once

#include <string>
#include <string_view>

#include "web/handler.h"

namespace hitloom::web {

// The cross-origin layer: any origin, the methods GET, HEAD, POST, PUT and OPTIONS, and the
// request headers Accept, Accept-Language, Content-Language, Origin, X-Requested-With and
// Content-Type; no credentials. Answers preflights itself (they never reach `next`) and adds
// "Access-Control-Allow-Origin: *" to every other request that names an origin.
class CrossOriginHandler {
 public:
  explicit CrossOriginHandler(Handler next) : next_(std::move(next)) {}

  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;

 private:
  void preflight(const httplib::Request& req, httplib::Response& res) const;

  Handler next_;
};

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// the others lower case ("x-custom" -> "X-Custom"). A name holding a byte that a header name
// cannot carry comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace hitloom::web
