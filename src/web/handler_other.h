#pragma once

#include <string>
#include <string_view>

#include "web/files.h"
#include "web/http.h"

namespace hitloom::web {

// The request path cleaned like a file path below the site root, without its leading "/":
// repeated "/" collapsed, "." dropped, ".." resolved and never above the root ("/a/../../b" ->
// "b", "/" -> "").
std::string cleanPath(std::string_view path);

// The Content-Type of a static file, chosen by its extension; unknown ones are binary.
std::string_view staticContentType(std::string_view path);

// 404 with "Page is not found" and a line break.
Response handlerNotFound();

// A regular file of `folder` at the request's cleaned path, with its content type; anything else
// (folders, missing files, paths that would leave the folder) is handlerNotFound.
Response fileServerWithCustom404(const FileTree& folder, const Request& req);

}  // namespace hitloom::web
