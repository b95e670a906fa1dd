#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hitloom::uaspecs {

// What a user-agent string says about the client. Each field is "Unknown" unless the string
// decides it; values are never shortened to fit a storage column.
struct UserAgentSpecs {
  // "Android", "Windows", "Mac OS", "iOS", "iPad OS", "Linux", "BSD", "Chrome OS" or "Unknown".
  std::string OperatingSystem = "Unknown";
  // Digits and dots from the string, trailing ".0" groups removed ("10.0" -> "10").
  std::string OperatingSystemVersion = "Unknown";
  // "Vivo", "Huawei", "Yandex", "Opera", "Edge", "Firefox", "Chrome", "Safari",
  // "Internet Explorer" or "Unknown".
  std::string BrowserName = "Unknown";
  // Digits and dots from the string, kept as written ("116.0.0.0").
  std::string BrowserVersion = "Unknown";
  // "Desktop", "Mobile", "Tablet" or "Unknown".
  std::string DeviceType = "Unknown";
  // "Intel", "ARM", "Power PC" or "Unknown".
  std::string DeviceArch = "Unknown";
  // "64", "32" or "Unknown".
  std::string DeviceBits = "Unknown";

  bool operator==(const UserAgentSpecs&) const = default;
};

// True when requests of this agent must not be counted: bots, crawlers, feed readers, scripts,
// command-line tools and the like, recognised by a fixed list of case-insensitive substrings.
// An empty string is not ignored. Pure and thread-safe.
bool IsIgnored(std::string_view userAgent);

// Classifies a user-agent string. Fails with "invalid user agent format" when the string has no
// "(" or its first ")" comes before its first "("; callers that still need a record use
// AllUnknownUserAgentSpecs(). Pure and thread-safe: the pattern tables are built on first use and
// only read afterwards.
Result<UserAgentSpecs> ParseUserAgent(std::string_view userAgent);

// A record whose seven fields are all "Unknown".
UserAgentSpecs AllUnknownUserAgentSpecs();

}  // namespace hitloom::uaspecs
