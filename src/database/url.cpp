#include "database/url.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/mask.h"
#include "base/percent.h"
#include "database/connection.h"

namespace hitloom::database {
namespace {

constexpr std::string_view kUrlFormError =
    "Invalid 'url' parameter, needs to be in 'dialect://params' form";

// The text with its "%XX" escapes decoded, or nullopt when one is malformed.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  if (PercentDecode(s, out) != std::string_view::npos) return std::nullopt;
  return out;
}

// The pieces of a URL that a PostgreSQL connection needs.
struct ServerUrl {
  std::string host;
  std::optional<std::string> port;
  std::string user;
  std::optional<std::string> password;
  std::string path;
};

Result<ServerUrl> parseServerUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse \"{}\": {}", MaskPassword(url), why));
  };
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return fail("missing \"://\"");
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ServerUrl out;
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) return fail("invalid userinfo");
    out.user = *user;
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(colon + 1));
      if (!password) return fail("invalid userinfo");
      out.password = *password;
    }
  }

  std::string_view hostPort = authority;
  std::string_view portText;
  bool hasPort = false;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(fmt::format("invalid port \"{}\" after host", after));
      portText = after.substr(1), hasPort = true;
    }
  } else {
    size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1), hasPort = true;
    auto host = percentDecode(hostPort.substr(0, colon));
    if (!host) return fail("invalid URL escape in host");
    out.host = *host;
  }
  if (hasPort) {
    for (char c : portText)
      if (c < '0' || c > '9') return fail(fmt::format("invalid port \":{}\" after host", portText));
    if (!portText.empty()) out.port = std::string(portText);
  }
  return out;
}

// Quotes a connection-string value when it holds what would otherwise end or split it. Both
// libpq and SOCI's MySQL backend split unquoted values at every byte that isspace() takes in the
// C locale, vertical tab and form feed included.
std::string quoteIfNeeded(std::string_view value, bool quoteEmpty) {
  bool needs = quoteEmpty && value.empty();
  for (char c : value)
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '\'' || c == '\\') needs = true;
  if (!needs) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

// user[:password]@protocol(address)/dbname?setting=value&... read into SOCI's MySQL settings.
Result<std::string> MysqlConnectString(std::string_view dsn) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos)
    return Fail("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  std::vector<std::string> settings;
  auto add = [&](std::string_view key, std::string_view value) {
    settings.push_back(fmt::format("{}={}", key, quoteIfNeeded(value, true)));
  };

  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    head = head.substr(at + 1);
    size_t colon = userinfo.find(':');
    if (!userinfo.substr(0, colon).empty()) add("user", userinfo.substr(0, colon));
    if (colon != std::string_view::npos) add("password", userinfo.substr(colon + 1));
  }
  if (!head.empty()) {
    size_t open = head.find('(');
    std::string_view protocol = head.substr(0, open);
    std::string_view address;
    if (open != std::string_view::npos) {
      if (!head.ends_with(')'))
        return Fail("invalid DSN: network address not terminated (missing closing brace)");
      address = head.substr(open + 1, head.size() - open - 2);
    }
    if (protocol == "unix") {
      if (!address.empty()) add("unix_socket", address);
    } else if (protocol == "tcp" || protocol.empty()) {
      size_t colon = address.rfind(':');
      std::string_view host = address.substr(0, colon);
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      if (!host.empty()) add("host", host);
      if (colon != std::string_view::npos) add("port", address.substr(colon + 1));
    } else {
      return Fail(fmt::format("invalid DSN: unknown network {}", protocol));
    }
  }
  size_t question = tail.find('?');
  std::string_view dbname = tail.substr(0, question);
  if (!dbname.empty()) add("dbname", dbname);
  bool timeoutGiven = false;
  if (question != std::string_view::npos) {
    std::string_view query = tail.substr(question + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        return Fail(fmt::format("invalid DSN: invalid setting {}", pair));
      std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
      auto decoded = percentDecode(value);
      if (!decoded) return Fail(fmt::format("invalid DSN: invalid value of setting {}", key));
      // Durations such as "5s" become whole seconds; the client has no finer unit.
      std::string seconds = *decoded;
      if (seconds.ends_with('s')) seconds.pop_back();
      if (key == "charset")
        add("charset", *decoded);
      else if (key == "timeout")
        add("connect_timeout", seconds), timeoutGiven = true;
      else if (key == "readTimeout")
        add("read_timeout", seconds);
      else if (key == "writeTimeout")
        add("write_timeout", seconds);
      // Other settings tune the Go driver's own behaviour and have no counterpart here.
    }
  }
  if (!timeoutGiven) add("connect_timeout", std::to_string(kConnectTimeoutSeconds));
  std::string out;
  for (const auto& s : settings) out += (out.empty() ? "" : " ") + s;
  return out;
}

Result<std::string> FormatParamsForPostgres(std::string_view url) {
  auto parsed = parseServerUrl(url);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> pieces;
  if (!parsed->host.empty()) pieces.push_back("host=" + quoteIfNeeded(parsed->host, false));
  if (parsed->port) pieces.push_back("port=" + quoteIfNeeded(*parsed->port, false));
  if (!parsed->user.empty()) pieces.push_back("user=" + quoteIfNeeded(parsed->user, false));
  std::string_view dbname = parsed->path;
  while (dbname.starts_with('/')) dbname.remove_prefix(1);
  if (!dbname.empty()) pieces.push_back("dbname=" + quoteIfNeeded(dbname, false));
  if (parsed->password) pieces.push_back("password=" + quoteIfNeeded(*parsed->password, false));
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
  return out;
}

Result<Target> ParseUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.find("://", sep + 1) != std::string_view::npos)
    return Fail(std::string(kUrlFormError));
  std::string_view name = url.substr(0, sep), params = url.substr(sep + 3);
  const Engine* engine = EngineNamed(name);
  if (!engine) return Fail(fmt::format("unsupported database dialect: {}", name));
  auto connectString = engine->ConnectString(url, params);
  if (!connectString) return Fail(connectString.error());
  return Target{engine, std::move(*connectString)};
}

}  // namespace hitloom::database
