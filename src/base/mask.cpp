/*
 * Replaces what stands between the first colon after the scheme and the last '@' before any query;
 * a URL without both comes back unchanged.
 */
#include "base/mask.h"

namespace hitloom {

std::string MaskPassword(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Without a '?', the count is huge and substr stops at the end.
  std::string_view rest = url.substr(start, url.find('?', start) - start);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += kPasswordMask;
  masked += url.substr(start + at);
  return masked;
}

}  // namespace hitloom
