/*
 * Looks up a MIME type by the last extension of a path in a fixed table, with the caller's
 * fallback for anything else.
 */
#include "web/content_type.h"

#include <array>
#include <utility>

namespace hitloom::web {
namespace {

// The one table of the types the site serves.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".map", "application/json"},
    {".json", "application/json"},
    {".ico", "image/vnd.microsoft.icon"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

std::string_view ContentTypeOf(std::string_view path, std::string_view fallback) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/v1.2/readme" has no extension. A bare
  // ".js" does count as one, which guessContentType relies on.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return fallback;
  const std::string_view extension = path.substr(dot);
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return fallback;
}

}  // namespace hitloom::web
