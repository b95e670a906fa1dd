#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/http.h"

namespace re2 {
class RE2;
}

namespace hitloom::web {

// The values of a matched route's variables, by name.
using RouteVars = std::map<std::string, std::string, std::less<>>;

// Answers a routed request through `respond`, now or later.
using RouteHandler = std::function<void(const Request&, const RouteVars&, Respond)>;

// A route handler that answers at once with the response `handler` returns.
RouteHandler Answer(std::function<Response(const Request&, const RouteVars&)> handler);

// A first-match router over the request's decoded path. Routes are added before serving starts
// and only read afterwards, so Serve may run on many threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for GET requests whose whole path matches `pathTemplate`. In the template a name
  // in braces is a variable for part of one path segment: "{name}" matches any non-empty text
  // without "/", "{name:regex}" text that the regular expression matches in full. Everything
  // else is literal. Fails when the template or one of its expressions is malformed.
  Result<void> Get(std::string_view pathTemplate, RouteHandler handler);

  // Adds a route for every method and every path that starts with `prefix`.
  void PathPrefix(std::string_view prefix, RouteHandler handler);

  // Serves the request with the first route that takes it. Returns false when none does
  // (`respond` is then not called).
  bool Serve(const Request& req, const Respond& respond) const;

 private:
  struct route;
  std::vector<std::unique_ptr<route>> routes_;
};

}  // namespace hitloom::web
