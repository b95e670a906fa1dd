/*
 * Reads combined-format lines through LineParser, either directly or after cutting a leading host
 * and port off each line. Without the prefix, a matched line is also checked for signs that it was
 * written in another format, and the findings add up in counters that Lookalike returns.
 * SetRequest, which splits a request into method, target and protocol, also serves the readers of
 * load balancer logs and of custom definitions.
 */
#include <cstring>

#include "importer/parser/readers.h"
#include "importer/parser/scanner.h"

namespace hitloom::importer::parser {
namespace {

// "host:port", split at the last colon (a host may be an IPv6 address).
bool splitHostPort(std::string_view field, std::string_view& host) {
  size_t colon = field.rfind(':');
  // The host is set only on success: "example.com:80" gives "example.com", while ":80" has no host
  // and fails.
  if (colon == std::string_view::npos || colon == 0 || !AllAsciiDigits(field.substr(colon + 1)))
    return false;
  host = field.substr(0, colon);
  return true;
}

// An IPv4 or IPv6 address as logged: hex digits, dots and colons, with a dot or a colon.
bool looksLikeAddress(std::string_view s) {
  bool separator = false;
  for (char c : s) {
    if (c == '.' || c == ':') {
      separator = true;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return separator;
}

class CombinedReader : public Format {
 public:
  CombinedReader(LineParser parser, bool vhostPrefix)
      : parser_(std::move(parser)), vhostPrefix_(vhostPrefix) {}

  Parsed Parse(std::string_view text, Line& line) override {
    if (vhostPrefix_) return parseVhost(text, line);
    if (!parser_.Parse(text, line)) return Parsed::kUnmatched;
    line.Host.clear();
    noteLookalikes(text, line);
    return Parsed::kLine;
  }

  Lookalikes Lookalike() const override { return lookalikes_; }

 private:
  Parsed parseVhost(std::string_view text, Line& line) {
    size_t blank = text.find(' ');
    std::string_view host;
    if (blank == std::string_view::npos || !splitHostPort(text.substr(0, blank), host))
      return Parsed::kUnmatched;
    if (!parser_.Parse(text.substr(blank + 1), line)) return Parsed::kUnmatched;
    line.Host.assign(host);
    return Parsed::kLine;
  }

  // A "host:port" client followed by an address where the identity belongs is a virtual-host
  // prefix; a quote and a blank inside the user agent end one quoted field and start another.
  void noteLookalikes(std::string_view text, const Line& line) {
    std::string_view client = line.RemoteHost;
    if (std::memchr(client.data(), ':', client.size()) != nullptr) {
      std::string_view host;
      // Takes the client to start the text with one separator behind it, so the next field begins
      // at its size plus one.
      size_t from = client.size() + 1, to = from;
      while (to < text.size() && !kFieldBlanks.Has(text[to])) ++to;
      // An IPv6 client such as "::1" also splits as host and port; the address test on the next
      // field keeps it from counting when the identity is "-".
      if (splitHostPort(client, host) && looksLikeAddress(text.substr(from, to - from)))
        ++lookalikes_.VhostPrefixed;
    }
    const std::string& agent = line.UserAgent;
    for (const char* p = agent.data();
         (p = static_cast<const char*>(std::memchr(p, '"', agent.data() + agent.size() - p))) !=
         nullptr;
         ++p) {
      if (p + 1 < agent.data() + agent.size() && kFieldBlanks.Has(p[1])) {
        ++lookalikes_.QuotedAfterAgent;
        // A line counts once, however many such quotes its agent has.
        break;
      }
    }
  }

  LineParser parser_;
  bool vhostPrefix_;
  Lookalikes lookalikes_;
};

}  // namespace

Result<std::unique_ptr<Format>> NewCombinedReader(bool vhostPrefix) {
  auto parser = LineParser::New();
  if (!parser) return Fail(parser.error());
  return std::unique_ptr<Format>(new CombinedReader(std::move(*parser), vhostPrefix));
}

// The request must not point into the Line, whose strings are overwritten while the parts are
// still being read.
void SetRequest(std::string_view request, Line& line) {
  size_t first = std::string_view::npos, last = std::string_view::npos;
  for (size_t i = 0; i < request.size(); ++i) {
    if (kFieldBlanks.Has(request[i])) {
      if (first == std::string_view::npos) first = i;
      last = i;
    }
  }
  std::string_view method, target, protocol;
  if (first == std::string_view::npos) {
    method = request;
  } else if (first == last) {
    method = request.substr(0, first);
    target = request.substr(first + 1);
  } else {
    method = request.substr(0, first);
    // Cutting at the first and the last blank keeps blanks inside the target: "GET /a b HTTP/1.1"
    // gives "/a b".
    target = request.substr(first + 1, last - first - 1);
    protocol = request.substr(last + 1);
  }
  line.Method.assign(method);
  for (char& c : line.Method)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  line.Request.assign(method);
  line.Request += ' ';
  // The positions are also equal when there is just one blank: "get /a" sets URL to "/a", but
  // Request to "get" and two blanks, with the method in its logged case.
  line.Request += first == last ? std::string_view() : target;
  line.Request += ' ';
  line.Request += protocol;
  line.URL.assign(target);
}

}  // namespace hitloom::importer::parser
