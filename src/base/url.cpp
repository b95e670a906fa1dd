/*
 * Parses URL references and form data by cutting the raw text at its delimiters first and decoding
 * percent escapes in the pieces afterwards, so an escaped delimiter cannot move a boundary.
 * ParseURL takes off the fragment, and parseReference then separates scheme, query, authority and
 * path in that order. The first failure travels up as a Result, and ParseURL puts the quoted input
 * in front of it. ParseForm uses the same decoder but carries on after a bad pair.
 */
#include "base/url.h"

#include <fmt/format.h>

#include "base/percent.h"
#include "base/text.h"

namespace hitloom {
namespace {

// Which part of a URL a text is decoded for; the rules for escapes differ per part.
enum class Part { Host, Path, Fragment, Query };

// A double-quoted, escaped text as the messages show values.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up do not look like control characters; they are copied
  // as they are and UTF-8 stays readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold without escaping.
bool hostCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// `at` is the position of the percent sign. substr stops at the end of the text, so an escape that
// is cut short is shown as far as it goes: "%4".
Result<std::string> invalidEscape(std::string_view s, size_t at) {
  return Fail(fmt::format("invalid URL escape {}", quote(s.substr(at, 3))));
}

// Decodes one piece that has already been cut out. A host is checked against its own stricter
// rules before decoding; the other parts are refused only for malformed escapes. A plus sign turns
// into a space in a query and stays a plus elsewhere.
Result<std::string> unescape(std::string_view s, Part part) {
  if (part == Part::Host) {
    // Checked in order, so the first fault is the one named.
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '%') {
        if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
          return invalidEscape(s, i);
        // A host may escape only non-ASCII bytes (and the percent sign itself).
        if (HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return invalidEscape(s, i);
        // Together with the loop's own step this passes the whole escape, so its digits are not
        // looked at as host characters.
        i += 2;
      } else if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
        return Fail(fmt::format("invalid character {} in host name", quote(s.substr(i, 1))));
      }
    }
  }
  std::string out;
  const PlusSign plus = part == Part::Query ? PlusSign::kSpace : PlusSign::kKeep;
  if (size_t bad = PercentDecode(s, out, plus); bad != std::string_view::npos)
    return invalidEscape(s, bad);
  return out;
}

// Expects the colon as part of `port`. Both "" and a lone ":" pass, since the digits after the
// colon may be missing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port's form but returns host and port together, decoded as one text.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In a bracketed host the colons belong to the address, so the port is looked for only after
    // the last ']': "[::1]:80" leaves ":80" to check.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(std::string("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", quote(colonPort)));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", quote(colonPort)));
    }
  }
  return unescape(host, Part::Host);
}

// Lets '%' through because unescape checks the escapes afterwards, and '@' because the authority
// is split at its last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseAuthority(std::string_view authority) {
  // The last '@' ends the userinfo: "a@b@host" has userinfo "a@b" and host "host".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority);
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(std::string("net/url: invalid userinfo"));
  // Decoded only to find malformed escapes; the text is dropped and does not reach the
  // URLReference.
  auto decoded = unescape(userinfo, Part::Path);
  if (!decoded) return Fail(decoded.error());
  return parseHost(authority.substr(at + 1));
}

// Splits off a scheme ("http:"); a leading ':' is an error, anything else without one is a
// scheme-less reference.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or one of these signs, so "1a:b" counts as having no
      // scheme, and parseReference then refuses it for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(std::string("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other byte, such as the slash in "/a:b", ends the search: a colon further on does not
    // mark a scheme.
    break;
  }
  return std::pair{std::string_view(), raw};
}

Result<URLReference> parseReference(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f)
      return Fail(std::string("net/url: invalid control character in URL"));
  }
  URLReference url;
  // A lone asterisk is taken whole as the path, with no scheme or host.
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  auto scheme = splitScheme(raw);
  if (!scheme) return Fail(scheme.error());
  auto [schemeText, rest] = *scheme;
  url.Scheme = ToAsciiLower(schemeText);

  if (rest.size() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is cut off before slashes and colons are looked for, so "a?t=1:2" is not refused
    // for its colon. It stays undecoded, because splitting it into pairs has to come before
    // decoding.
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A rootless path after a scheme is opaque data: no host, no path.
    if (!url.Scheme.empty()) return url;
    // Only the part before the first slash matters: "a_b:c" is refused, "./a_b:c" is not.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(std::string("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    // Cleared first, so "//host" ends up with an empty path; when there is a slash, the path
    // begins with it.
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto host = parseAuthority(authority);
    if (!host) return Fail(host.error());
    url.Host = std::move(*host);
  }
  auto path = unescape(rest, Part::Path);
  if (!path) return Fail(path.error());
  url.Path = std::move(*path);
  return url;
}

}  // namespace

Result<URLReference> ParseURL(std::string_view raw) {
  std::string_view withoutFragment = raw;
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    withoutFragment = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
    hasFragment = true;
  }
  auto url = parseReference(withoutFragment);
  // The fragment is checked for malformed escapes but not kept in the result.
  if (url && hasFragment) {
    if (auto f = unescape(fragment, Part::Fragment); !f) url = Fail(f.error());
  }
  if (!url) return Fail(fmt::format("parse {}: {}", quote(raw), url.error().message()));
  return url;
}

FormValues ParseForm(std::string_view query, std::string* error) {
  FormValues values;
  auto note = [&](std::string message) {
    // Only the first problem is kept; later ones find the text already filled.
    if (error && error->empty()) *error = std::move(message);
  };
  // Text left from an earlier call would keep note() from recording anything.
  if (error) error->clear();
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Steps over the pair and its "&". The last pair has none, so the length is capped: "a=1"
    // removes 3 bytes, not 4.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", `eq` is npos and the whole pair is the name; its value is then empty.
    auto name = unescape(pair.substr(0, eq), Part::Query);
    if (!name) {
      note(name.error().message());
      continue;
    }
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Part::Query);
    if (!value) {
      note(value.error().message());
      continue;
    }
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so the shift below gives an index from 0 to 15: byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (isAlnum(char(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace hitloom
