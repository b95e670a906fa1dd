#pragma once

#include <string>
#include <string_view>

namespace hitloom::aggregator {

// Where a visit came from, by the host of its referrer: "Direct" for an empty host, "Organic"
// for a search engine, "Social" for a social network, otherwise "Referral". Patterns are
// case-sensitive and unanchored unless they say otherwise.
std::string_view channelType(std::string_view host);

// The short name of a well-known source ("google", "facebook", ...), or the host itself.
std::string_view sourceSimplified(std::string_view host);

// Campaign fields taken from a page's query string.
struct Utm {
  std::string source;
  std::string medium;
  std::string campaign;
};

// Reads utm_source, utm_medium and utm_campaign (first value, trimmed) from a raw query string.
// A query with any malformed pair (a bad escape or a ';' anywhere) yields nothing at all.
// Empty fields mean "leave the session's value as it is".
Utm updateUtm(std::string_view rawQuery);

}  // namespace hitloom::aggregator
