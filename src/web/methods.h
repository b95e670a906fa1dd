#pragma once

#include <optional>

#include "web/http.h"

namespace hitloom::web {

// The methods the site takes: GET, HEAD (answered as GET, without the body) and OPTIONS (the
// cross-origin layer). A method HTTP does not define answers 501; one it defines that the site
// does not take answers 405 with Allow. nullopt for a method the site takes.
std::optional<Response> RefuseMethod(const Request& req);

}  // namespace hitloom::web
