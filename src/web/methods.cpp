#include "web/methods.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace hitloom::web {
namespace {

constexpr std::array<std::string_view, 9> kDefinedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::array<std::string_view, 3> kTakenMethods = {"GET", "HEAD", "OPTIONS"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<Response> RefuseMethod(const Request& req) {
  if (contains(kTakenMethods, req.method)) return std::nullopt;
  if (!contains(kDefinedMethods, req.method)) return Response::Text(501, "Not Implemented");
  Response res = Response::Text(405, "Method Not Allowed");
  res.SetHeader("Allow", "GET, HEAD, OPTIONS");
  return res;
}

}  // namespace hitloom::web
