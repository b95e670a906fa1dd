#pragma once

#include <string>
#include <string_view>

namespace hitloom {

// What a masked password reads as.
inline constexpr std::string_view kPasswordMask = "xxxxx";

// Returns `url` ("dialect://user:password@rest") with the password of its user information (the
// text between the colon after the user name and the last '@' before any '?') replaced by
// kPasswordMask. A URL without a password comes back unchanged.
std::string MaskPassword(std::string_view url);

}  // namespace hitloom
