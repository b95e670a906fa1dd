#include "web/cors.h"

#include <httplib.h>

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

void CrossOriginHandler::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  const bool hasOrigin = !req.get_header_value("Origin").empty();
  if (!hasOrigin) {
    if (req.method == "OPTIONS") {
      res.status = 200;
      return;
    }
    next_(req, res);
    return;
  }
  if (req.method == "OPTIONS") {
    preflight(req, res);
    return;
  }
  res.set_header("Access-Control-Allow-Origin", "*");
  next_(req, res);
}

void CrossOriginHandler::preflight(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("Access-Control-Request-Method")) {
    res.status = 400;
    return;
  }
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  if (!contains(kAllowedMethods, method)) {
    res.status = 405;
    return;
  }
  std::string accepted;
  const std::string requested = req.get_header_value("Access-Control-Request-Headers");
  std::string_view rest = requested;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string name = CanonicalHeaderKey(trim(item));
    if (name.empty() || contains(kAlwaysAcceptedHeaders, name)) continue;
    if (!contains(kAllowedHeaders, name)) {
      res.status = 403;
      return;
    }
    if (!accepted.empty()) accepted += ',';
    accepted += name;
  }
  if (!accepted.empty()) res.set_header("Access-Control-Allow-Headers", accepted);
  if (method != "GET" && method != "HEAD" && method != "POST")
    res.set_header("Access-Control-Allow-Methods", method);
  res.set_header("Access-Control-Allow-Origin", "*");
  res.status = 200;
}

}  // namespace hitloom::web
