/*
 * Decides which origins may read the answers and sets the headers that tell a browser so.
 * ParseCorsOrigins checks the setting's text and yields the list that CorsPolicy keeps in lower
 * case. CrossOriginPreflight and AllowOrigin both ask that policy, the first to answer OPTIONS
 * requests, the second to complete an existing answer. Requested header names go through
 * CanonicalHeaderKey first, since the tables of names are matched exactly.
 */
#include "web/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace hitloom::web {
namespace {

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "HEAD", "POST", "PUT",
                                                             "OPTIONS"};
constexpr std::array<std::string_view, 4> kAlwaysAcceptedHeaders = {"Accept", "Accept-Language",
                                                                    "Content-Language", "Origin"};
constexpr std::array<std::string_view, 2> kAllowedHeaders = {"X-Requested-With", "Content-Type"};

bool isTokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "scheme://host[:port]" with a host that may stand in a Host header.
bool isOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : text.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return IsValidHost(text.substr(sep + 3));
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

CorsPolicy::CorsPolicy(std::vector<std::string> origins) {
  for (std::string& origin : origins) {
    // One "*" anywhere in the list opens the policy to any origin and makes the other entries
    // irrelevant.
    if (origin == "*") any_ = true;
    origins_.push_back(ToAsciiLower(origin));
  }
}

std::string CorsPolicy::AllowFor(std::string_view origin) const {
  if (origin.empty()) return "";
  if (any_) return "*";
  // The comparison ignores case, but the reply repeats the request's own spelling, because
  // browsers compare this header with their origin exactly.
  return contains(origins_, ToAsciiLower(origin)) ? std::string(origin) : "";
}

Result<std::vector<std::string>> ParseCorsOrigins(std::string_view text) {
  std::vector<std::string> origins;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(", \t", at), text.size());
    std::string_view item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    if (item != "*" && !isOrigin(item))
      return Fail(fmt::format(
          "cors origin \"{}\" is neither \"*\" nor an origin such as https://example.com:8443 "
          "(scheme, host, optional port, no path)",
          item));
    origins.emplace_back(item);
  }
  return origins;
}

std::optional<Response> CrossOriginPreflight(const Request& req, const CorsPolicy& policy) {
  if (req.method != "OPTIONS") return std::nullopt;
  Response res;
  res.status = 200;
  // Set ahead of the refusals below, so that they too are marked as depending on the origin.
  if (policy.VariesByOrigin()) res.SetHeader("Vary", "Origin");
  const std::string allowOrigin = policy.AllowFor(req.Header("Origin"));
  if (allowOrigin.empty()) return res;
  if (!req.HasHeader("Access-Control-Request-Method")) {
    res.status = 400;
    return res;
  }
  const std::string_view method = req.Header("Access-Control-Request-Method");
  // The match is case-sensitive: "get" is answered with 405.
  if (!contains(kAllowedMethods, method)) {
    res.status = 405;
    return res;
  }
  std::string accepted;
  std::string_view rest = req.Header("Access-Control-Request-Headers");
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string name = CanonicalHeaderKey(Trim(item, kBlanks));
    // Names that are always accepted are not repeated in the answer: "accept, content-type" yields
    // just "Content-Type".
    if (name.empty() || contains(kAlwaysAcceptedHeaders, name)) continue;
    if (!contains(kAllowedHeaders, name)) {
      // The allow headers are set only after the loop, so one refused name leaves an answer that
      // grants nothing.
      res.status = 403;
      return res;
    }
    if (!accepted.empty()) accepted += ',';
    accepted += name;
  }
  if (!accepted.empty()) res.SetHeader("Access-Control-Allow-Headers", accepted);
  // CORS lets browsers use these three methods without a grant, so in effect just PUT and OPTIONS
  // are named.
  if (method != "GET" && method != "HEAD" && method != "POST")
    res.SetHeader("Access-Control-Allow-Methods", std::string(method));
  res.SetHeader("Access-Control-Allow-Origin", allowOrigin);
  return res;
}

void AllowOrigin(std::string_view origin, const CorsPolicy& policy, Response& res) {
  if (policy.VariesByOrigin()) res.SetHeader("Vary", "Origin");
  if (std::string allow = policy.AllowFor(origin); !allow.empty())
    res.SetHeader("Access-Control-Allow-Origin", std::move(allow));
}

}  // namespace hitloom::web
