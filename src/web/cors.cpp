#include "web/cors.h"

#include <algorithm>
#include <array>
#include <cctype>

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenByte(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c)))
              : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::optional<Response> CrossOriginPreflight(const Request& req) {
  if (req.method != "OPTIONS") return std::nullopt;
  Response res;
  res.status = 200;
  if (req.Header("Origin").empty()) return res;
  if (!req.HasHeader("Access-Control-Request-Method")) {
    res.status = 400;
    return res;
  }
  const std::string_view method = req.Header("Access-Control-Request-Method");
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
    std::string name = CanonicalHeaderKey(trim(item));
    if (name.empty() || contains(kAlwaysAcceptedHeaders, name)) continue;
    if (!contains(kAllowedHeaders, name)) {
      res.status = 403;
      return res;
    }
    if (!accepted.empty()) accepted += ',';
    accepted += name;
  }
  if (!accepted.empty()) res.SetHeader("Access-Control-Allow-Headers", accepted);
  if (method != "GET" && method != "HEAD" && method != "POST")
    res.SetHeader("Access-Control-Allow-Methods", std::string(method));
  res.SetHeader("Access-Control-Allow-Origin", "*");
  return res;
}

void AllowOrigin(const Request& req, Response& res) {
  if (!req.Header("Origin").empty()) res.SetHeader("Access-Control-Allow-Origin", "*");
}

}  // namespace hitloom::web
