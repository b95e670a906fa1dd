// Fuzz target of the URL reference parser (paths, queries and referrers from logs). What must
// hold besides "no crash", wherever the parser accepts the input:
// - the scheme is lower case, and neither host nor query holds what ends them;
// - the parts, put back together with escapes where a decoded part needs them, parse to the
//   same parts;
// - where nothing was decoded or dropped (no "%", "@" or "#", no opaque part, no lone final
//   "?"), the parts put back together are the input itself, the scheme's letter case aside.
// A refused input gets the documented `parse "<url>": <reason>` error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using hitloom::ParseURL;
using hitloom::URLReference;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "url %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

std::string escapeByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// A decoded path as a reference can carry it: what would end the path or start a scheme, the
// escape sign and control bytes escaped; a leading "//" (without a host) kept from reading as one.
std::string pathText(std::string_view path, bool hasHost) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    const bool leadingSlash = i == 1 && !hasHost && path.starts_with("//");
    if (c == '%' || c == '?' || c == '#' || c == ':' || c < 0x20 || c == 0x7f || leadingSlash)
      out += escapeByte(c);
    else
      out += char(c);
  }
  return out;
}

std::string hostText(std::string_view host) {
  std::string out;
  for (char c : host) out += c == '%' ? "%25" : std::string(1, c);
  return out;
}

std::string joined(const URLReference& url) {
  if (url.Path == "*" && url.Host.empty() && url.Scheme.empty() && url.RawQuery.empty()) return "*";
  std::string out;
  if (!url.Scheme.empty()) out += url.Scheme + ":";
  if (!url.Host.empty()) out += "//" + hostText(url.Host);
  out += pathText(url.Path, !url.Host.empty());
  if (!url.RawQuery.empty()) out += "?" + url.RawQuery;
  return out;
}

bool same(const URLReference& a, const URLReference& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Path == b.Path && a.RawQuery == b.RawQuery;
}

std::string lowerScheme(std::string_view input, size_t length) {
  std::string out(input);
  for (size_t i = 0; i < length; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
  return out;
}

// The input itself from the parts, for an input of which nothing was decoded or dropped.
void checkPlain(std::string_view input, const URLReference& url) {
  if (input.find_first_of("%@#") != std::string_view::npos || input.ends_with('?') || input == "*")
    return;
  const size_t schemeLength = url.Scheme.empty() ? 0 : url.Scheme.size() + 1;
  const std::string_view rest = input.substr(schemeLength);
  if (!url.Scheme.empty() && !rest.empty() && rest[0] != '/') return;  // opaque
  const bool authority =
      rest.starts_with("//") && (!url.Scheme.empty() || !rest.starts_with("///"));
  std::string out = url.Scheme.empty() ? "" : url.Scheme + ":";
  if (authority) out += "//" + url.Host;
  out += url.Path;
  if (!url.RawQuery.empty()) out += "?" + url.RawQuery;
  if (out != lowerScheme(input, schemeLength)) fail("parts put back together give " + out, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = ParseURL(input);
  if (!url) {
    if (!url.error().message().starts_with("parse \""))
      fail("error without its prefix: " + url.error().message(), input);
    return 0;
  }
  if (url->Scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos)
    fail("scheme " + url->Scheme, input);
  if (url->Host.find_first_of("/?#") != std::string::npos) fail("host " + url->Host, input);
  if (url->RawQuery.find('#') != std::string::npos) fail("query " + url->RawQuery, input);

  const std::string text = joined(*url);
  auto again = ParseURL(text);
  if (!again) fail("parts put back together are refused: " + again.error().message(), input);
  if (!same(*url, *again)) fail("parts put back together parse differently: " + text, input);
  checkPlain(input, *url);
  return 0;
}
