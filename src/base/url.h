#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hitloom {

// The parts of a URL reference that the program reads. Host and Path are decoded.
struct URLReference {
  std::string Scheme;  // lower case; empty for a relative reference
  std::string Host;    // with its port when one is given; empty without "//"
  std::string Path;
  std::string RawQuery;
};

// Parses an absolute URL or a relative reference with the rules browsers' referrers need: control
// bytes, a leading ':', a colon in a scheme-less first segment, bad userinfo, bad ports, bad host
// characters and malformed percent escapes are refused. The error reads
// `parse "<url>": <reason>`.
Result<URLReference> ParseURL(std::string_view raw);

// Form-encoded pairs: name to values in order of appearance.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes "a=1&b=2+3&c=%41": pairs split at "&", name and value at the first "=", "+" is a space,
// percent escapes decoded. A pair holding ";" or a malformed escape is left out and the first such
// problem is returned in `error` (empty when there was none); every other pair is kept.
FormValues ParseForm(std::string_view query, std::string* error = nullptr);

// Form encoding of one name or value: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX" with upper-case hex digits.
std::string FormEscape(std::string_view text);

}  // namespace hitloom
