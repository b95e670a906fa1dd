#pragma once

#include <string>
#include <string_view>

#include "web/handler.h"

namespace hitloom::web {

// The request path cleaned like a file path below the site root, without its leading "/":
// repeated "/" collapsed, "." dropped, ".." resolved and never above the root ("/a/../../b" ->
// "b", "/" -> "").
std::string cleanPath(std::string_view path);

// The Content-Type of a static file, chosen by its extension.
std::string_view staticContentType(std::string_view path);

// Answers 404 with "Page is not found" and a line break.
void handlerNotFound(const httplib::Request& req, httplib::Response& res);

}  // namespace hitloom::web
