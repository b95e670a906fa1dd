/*
 * Provides the lookups, parsing and checks behind the request and response values. Header names
 * compare without regard to ASCII case, and each lookup goes through that one comparison. A
 * request is built from its raw target, which is split at the first "?" into a decoded path and a
 * query left as sent. An absolute-form target can first be reduced to its authority and
 * origin-form target, and a host value can be checked before it is used.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "base/percent.h"
#include "base/text.h"

namespace hitloom::web {
namespace {

// The result views into `headers`, so it dies when the list changes. A header with an empty value
// looks the same as a missing one; HasHeader tells them apart.
std::string_view find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (HeaderNameEquals(k, name)) return v;
  return {};
}

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

std::optional<AbsoluteTarget> SplitAbsoluteForm(std::string_view target) {
  size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string scheme = ToAsciiLower(target.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(schemeEnd + 3);
  const size_t end = rest.find_first_of("/?#");
  AbsoluteTarget out{std::string(rest.substr(0, end)), "/"};
  if (end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(end);
  if (tail.front() == '/')
    out.target = std::string(tail);
  else if (tail.front() == '?')
    out.target += tail;
  return out;
}

bool IsValidHost(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  std::string_view name = host, port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    // At least two characters must stand between the brackets: "[::]" has `close` 3 and passes,
    // "[:]" has 2 and fails.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1))
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    name = {};
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" has an empty name, and "fe80::1" leaves
    // ":1" as the port.
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (name.empty()) return false;
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
        return false;
  }
  // Checked before the loop so that `number` stays at most 99999 and cannot overflow. No port at
  // all leaves it 0, which passes.
  if (port.size() > 5) return false;
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number <= 65535;  // a TCP port
}

std::string_view Request::Header(std::string_view name) const { return find(headers, name); }

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return HeaderNameEquals(h.first, name); });
}

Request Request::Make(std::string method, std::string target, HeaderList headers) {
  Request req;
  req.method = std::move(method);
  const size_t q = target.find('?');
  // "+" stays "+"; an escape that is not two hexadecimal digits stays as it is.
  PercentDecodeLenient(std::string_view(target).substr(0, q), req.path);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  // Moved only now, since the path and query above are read from `target`.
  req.target = std::move(target);
  req.headers = std::move(headers);
  return req;
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return HeaderNameEquals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const { return find(headers, name); }

Response Response::Text(int status, std::string body) {
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

std::optional<std::string> WholeBody(const Response& res) {
  if (!res.stream) return res.body;
  std::string body;
  for (;;) {
    // A promise serves once, so each piece gets its own. The wait blocks this thread, which
    // therefore must not be the one the stream needs to deliver.
    std::promise<std::optional<std::string>> piece;
    auto next = piece.get_future();
    res.stream->Next([&piece](std::optional<std::string> p) { piece.set_value(std::move(p)); });
    std::optional<std::string> got = next.get();
    if (!got) return std::nullopt;
    if (got->empty()) return body;
    body += *got;
  }
}

}  // namespace hitloom::web
