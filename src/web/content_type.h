#pragma once

#include <string_view>

namespace hitloom::web {

// The Content-Type of a file by the extension of its last path segment (".js", ".css", ...,
// compared exactly); `fallback` for an extension the site does not serve on purpose.
std::string_view ContentTypeOf(std::string_view path, std::string_view fallback);

}  // namespace hitloom::web
