/*
 * Reads the JSON access logs of Caddy, Traefik and Google Cloud, one object per line, into a Line.
 * Parse copies the text into a padded buffer, opens it with simdjson's On-Demand parser and hands
 * the object to the reader for the chosen kind. That reader walks the members once, in whatever
 * order they come, notes which required ones it saw, and builds the request text at the end. A
 * Traefik line that does not start with a brace is instead cut down to its combined fields and
 * given to the LineParser. Buffers and parser are reused from line to line, so a reader handles
 * one line at a time.
 */
#include <simdjson.h>

#include <string>

#include "base/text.h"
#include "importer/parser/fields.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

namespace od = simdjson::ondemand;

// Text of a string value; false when the value is not a string.
bool text(od::value value, std::string_view& out) { return !value.get_string().get(out); }

// The first string of a header's array of values (Caddy logs headers as arrays).
bool firstOf(od::value value, std::string_view& out) {
  od::array values;
  if (value.get_array().get(values)) return false;
  // Returns in the first round: later values are ignored, and an empty array falls through to
  // false.
  for (auto item : values) {
    std::string_view s;
    if (item.get_string().get(s)) return false;
    out = s;
    return true;
  }
  return false;
}

// False for a fraction, a string or a number outside 64 bits.
bool integer(od::value value, int64_t& out) { return !value.get_int64().get(out); }

// A JSON time: a number of epoch seconds (its digits read exactly) or an RFC 3339 text.
std::optional<LogTime> readTime(od::value value) {
  od::json_type type;
  if (value.type().get(type)) return std::nullopt;
  if (type == od::json_type::number) {
    // The number is taken as text because a double near 1.6 billion has steps of about 238 ns, too
    // coarse for a nanosecond count. The token can carry the white space that follows it, which
    // ParseEpoch would refuse, hence the trimming.
    std::string_view raw = value.raw_json_token();
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
      raw.remove_suffix(1);
    // Accepts plain digits with an optional fraction; a negative number or one with an exponent
    // gives nullopt.
    return ParseEpoch(raw, 1);
  }
  std::string_view s;
  if (type != od::json_type::string || value.get_string().get(s)) return std::nullopt;
  return ParseIsoTime(s);
}

// Clears the time when there is none, since the caller may pass the same Line again and the
// previous line's time would otherwise remain.
void setTime(std::optional<LogTime> time, Line& line) {
  if (time) {
    line.Time = time->instant;
    line.TimeOffset = time->offset;
  } else {
    line.Time.reset();
    line.TimeOffset = std::chrono::seconds(0);
  }
}

// Changes ASCII letters only, so "get" becomes "GET" and other bytes are kept.
void upperMethod(std::string_view method, Line& line) {
  line.Method.assign(method);
  for (char& c : line.Method)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

// Rebuilds a request line such as "GET /a HTTP/1.1". line.URL must be set before the call, which
// is why the readers call this after their loops.
void setRequestText(std::string_view method, std::string_view protocol, Line& line) {
  line.Request.assign(method);
  line.Request += ' ';
  line.Request += line.URL;
  line.Request += ' ';
  line.Request += protocol;
}

// Reads lines of JSON objects with the On-Demand parser, one object per line; a line is copied
// into a buffer with the padding the parser reads past its end.
class JsonReader : public Format {
 public:
  JsonReader(LogFormat::Kind kind, LineParser clf)
      : traefik_(kind == LogFormat::Kind::kTraefik),
        gcp_(kind == LogFormat::Kind::kGcp),
        clf_(std::move(clf)) {}

  Parsed Parse(std::string_view text, Line& line) override {
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
    // Only Traefik has a form that is not JSON; for the other kinds such a line is unmatched.
    if (first == text.size() || text[first] != '{') {
      return traefik_ && parseTraefikClf(text, line) ? Parsed::kLine : Parsed::kUnmatched;
    }
    buffer_.assign(text);
    // The parser is told the length of the text and, separately, the size with padding, so it may
    // read into the padding without treating it as JSON. buffer_ must stay unchanged while the
    // document is in use.
    buffer_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    od::document doc;
    // On-Demand parsing is lazy: success here does not mean that the whole line is valid. Errors
    // further in surface while members are walked, so a line can be refused after part of the Line
    // has been filled.
    if (parser_.iterate(buffer_.data(), text.size(), buffer_.size()).get(doc))
      return Parsed::kUnmatched;
    od::object object;
    if (doc.get_object().get(object)) return Parsed::kUnmatched;
    // With neither flag set the kind is Caddy.
    bool read = traefik_ ? readTraefik(object, line)
                : gcp_   ? readGcp(object, line)
                         : readCaddy(object, line);
    return read ? Parsed::kLine : Parsed::kUnmatched;
  }

 private:
  // {"ts":1646861401.52,"request":{"client_ip":..,"remote_ip":..,"method":..,"host":..,
  //  "uri":..,"proto":..,"headers":{"User-Agent":[..],"Referer":[..]}},"size":..,"status":..}
  bool readCaddy(od::object object, Line& line) {
    // Separate flags are needed because a Status or Time left from an earlier line looks the same
    // as one just read.
    bool haveRequest = false, haveStatus = false, haveTime = false;
    // A missing size counts as 0 and does not refuse the line.
    line.Bytes = 0;
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field)) return false;
      // Keys are compared as written: servers write these without escapes.
      const od::raw_json_string key = field.key();
      od::value value = field.value();
      if (key == "ts") {
        // A time that cannot be read leaves Time unset but does not refuse the line.
        setTime(readTime(value), line);
        haveTime = true;
      } else if (key == "request") {
        if (!readCaddyRequest(value, line)) return false;
        haveRequest = true;
      } else if (key == "status") {
        if (!integer(value, line.Status)) return false;
        haveStatus = true;
      } else if (key == "size") {
        if (!integer(value, line.Bytes)) return false;
      }
    }
    if (!haveTime) setTime(std::nullopt, line);
    return haveRequest && haveStatus;
  }

  bool readCaddyRequest(od::value value, Line& line) {
    od::object request;
    if (value.get_object().get(request)) return false;
    std::string_view s, method, protocol;
    bool haveUri = false, haveClient = false;
    // These members may be absent from the object, so values from the previous line are cleared
    // first.
    line.RemoteHost.clear();
    line.Host.clear();
    line.Referer.clear();
    line.UserAgent.clear();
    line.ForwardedFor.clear();
    for (auto member : request) {
      od::field field;
      if (std::move(member).get(field)) return false;
      // Keys are compared as written: servers write these without escapes.
      const od::raw_json_string key = field.key();
      od::value v = field.value();
      if (key == "client_ip") {
        if (!text(v, s)) return false;
        line.RemoteHost.assign(s);
        // Makes client_ip win in either order: coming first, it blocks remote_ip; coming second,
        // it overwrites it.
        haveClient = true;
      } else if (key == "remote_ip") {
        if (!text(v, s)) return false;
        if (!haveClient) line.RemoteHost.assign(s);  // older Caddy logs only this
      } else if (key == "method") {
        if (!text(v, method)) return false;
        upperMethod(method, line);
        // Points at the upper-case copy, so the request text built after the loop agrees with
        // line.Method.
        method = line.Method;
      } else if (key == "host") {
        if (!text(v, s)) return false;
        line.Host.assign(s);
      } else if (key == "uri") {
        if (!text(v, s)) return false;
        line.URL.assign(s);
        haveUri = true;
      } else if (key == "proto") {
        if (!text(v, protocol)) return false;
      } else if (key == "headers") {
        if (!readCaddyHeaders(v, line)) return false;
      }
    }
    // The views into the parser's string buffer stay valid for this document.
    setRequestText(method, protocol, line);
    return haveUri && !line.RemoteHost.empty() && !line.Method.empty();
  }

  // A header whose first value is missing or not a string is skipped and leaves its field empty,
  // whereas a malformed object refuses the line. Names are matched with exact letter case. firstOf
  // may leave an array half read; the parser skips the rest when the loop moves on.
  bool readCaddyHeaders(od::value value, Line& line) {
    od::object headers;
    if (value.get_object().get(headers)) return false;
    for (auto member : headers) {
      od::field field;
      std::string_view s;
      if (std::move(member).get(field)) return false;
      // Keys are compared as written: servers write these without escapes.
      const od::raw_json_string key = field.key();
      if (key == "User-Agent") {
        if (firstOf(field.value(), s)) line.UserAgent.assign(s);
      } else if (key == "Referer") {
        if (firstOf(field.value(), s)) line.Referer.assign(s);
      } else if (key == "X-Forwarded-For") {
        if (firstOf(field.value(), s)) line.ForwardedFor.assign(s);
      }
    }
    return true;
  }

  // {"ClientHost":..,"RequestMethod":..,"RequestPath":..,"RequestProtocol":..,"RequestHost":..,
  //  "DownstreamStatus":..,"DownstreamContentSize":..,"StartUTC":..,"request_User-Agent":..,
  //  "request_Referer":..}
  bool readTraefik(od::object object, Line& line) {
    std::string_view s, method, protocol;
    // Both times are kept until the loop ends, because the order of the members is not fixed.
    std::optional<LogTime> start, local;
    bool haveStatus = false, havePath = false;
    line.RemoteHost.clear();
    line.Host.clear();
    line.Referer.clear();
    line.UserAgent.clear();
    line.Method.clear();
    line.ForwardedFor.clear();
    // The protocol is copied into a member string that outlives the line, so it has to be emptied
    // for lines without one.
    protocolText_.clear();
    line.Bytes = 0;
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field)) return false;
      // Keys are compared as written: servers write these without escapes.
      const od::raw_json_string key = field.key();
      od::value v = field.value();
      if (key == "ClientHost") {
        if (!text(v, s)) return false;
        line.RemoteHost.assign(s);
      } else if (key == "RequestMethod") {
        if (!text(v, method)) return false;
        upperMethod(method, line);
      } else if (key == "RequestPath") {
        if (!text(v, s)) return false;
        line.URL.assign(s);
        havePath = true;
      } else if (key == "RequestProtocol") {
        if (!text(v, s)) return false;
        protocolText_.assign(s);
      } else if (key == "RequestHost") {
        if (!text(v, s)) return false;
        line.Host.assign(s);
      } else if (key == "DownstreamStatus") {
        if (!integer(v, line.Status)) return false;
        haveStatus = true;
      } else if (key == "DownstreamContentSize") {
        if (!integer(v, line.Bytes)) return false;
      } else if (key == "StartUTC") {
        start = readTime(v);
      } else if (key == "StartLocal") {
        local = readTime(v);
      } else if (key == "request_User-Agent") {
        if (!text(v, s)) return false;
        line.UserAgent.assign(s);
      } else if (key == "request_Referer") {
        if (!text(v, s)) return false;
        line.Referer.assign(s);
      } else if (key == "request_X-Forwarded-For") {
        if (!text(v, s)) return false;
        line.ForwardedFor.assign(s);
      }
    }
    // StartUTC is preferred; StartLocal is used when the former is absent or unreadable, and then
    // brings its own offset.
    setTime(start ? start : local, line);
    setRequestText(line.Method, protocolText_, line);
    if (!haveStatus || !havePath || line.RemoteHost.empty() || line.Method.empty()) return false;
    // Adds 1 for an accepted line without a user agent. It comes after the check above so that
    // refused lines are not counted.
    lookalikes_.WithoutAgent += line.UserAgent.empty();
    return true;
  }

  // {"httpRequest":{"requestMethod":..,"requestUrl":"https://host/p?q","status":200,
  //  "responseSize":"123","userAgent":..,"remoteIp":..,"referer":..,"protocol":..},
  //  "timestamp":"2023-10-12T08:15:30.123456Z","resource":{"type":"http_load_balancer",..},..}
  bool readGcp(od::object object, Line& line) {
    bool haveRequest = false, haveTime = false;
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field)) return false;
      // Keys are compared as written: the log writes these without escapes.
      const od::raw_json_string key = field.key();
      od::value value = field.value();
      if (key == "httpRequest") {
        if (!readGcpRequest(value, line)) return false;
        haveRequest = true;
      } else if (key == "timestamp") {
        setTime(readTime(value), line);
        haveTime = true;
      }
    }
    if (!haveTime) setTime(std::nullopt, line);
    return haveRequest;
  }

  bool readGcpRequest(od::value value, Line& line) {
    od::object request;
    if (value.get_object().get(request)) return false;
    std::string_view s;
    bool haveUrl = false, haveStatus = false;
    line.RemoteHost.clear();
    line.Referer.clear();
    line.UserAgent.clear();
    line.ForwardedFor.clear();
    line.Method.clear();
    protocolText_.clear();
    line.Bytes = 0;
    for (auto member : request) {
      od::field field;
      if (std::move(member).get(field)) return false;
      const od::raw_json_string key = field.key();
      od::value v = field.value();
      if (key == "requestMethod") {
        if (!text(v, s)) return false;
        upperMethod(s, line);
      } else if (key == "requestUrl") {
        if (!text(v, s)) return false;
        line.URL.assign(s);
        haveUrl = true;
      } else if (key == "status") {
        if (!integer(v, line.Status)) return false;
        haveStatus = true;
      } else if (key == "responseSize") {
        // A 64-bit count, which the log writes as a string.
        if (text(v, s)) {
          // Text that is not a 64-bit integer counts as 0 and does not refuse the line. A plain
          // JSON number is taken by the branch below.
          line.Bytes = ParseDecimal(s).value_or(0);
        } else if (!integer(v, line.Bytes)) {
          return false;
        }
      } else if (key == "userAgent") {
        if (!text(v, s)) return false;
        line.UserAgent.assign(s);
      } else if (key == "remoteIp") {
        if (!text(v, s)) return false;
        line.RemoteHost.assign(s);
      } else if (key == "referer") {
        if (!text(v, s)) return false;
        line.Referer.assign(s);
      } else if (key == "protocol") {
        if (!text(v, s)) return false;
        protocolText_.assign(s);
      }
    }
    if (!haveUrl || !haveStatus || line.RemoteHost.empty() || line.Method.empty()) return false;
    // Has to come before setRequestText, which copies line.URL into the request text.
    SplitAbsoluteTarget(line);
    setRequestText(line.Method, protocolText_, line);
    return true;
  }

  // Traefik's CLF: the combined fields, then the request count, "router", "server URL" and
  // "<n>ms". Traefik 1.x writes a referer of none as a bare -.
  bool parseTraefikClf(std::string_view text, Line& line) {
    // The extra fields are peeled off from the right, as their shapes are strict while the user
    // agent before them is free text. From `"agent" 7 "my router" "server" 3ms` go 3ms, "server",
    // "my router" and 7, which leaves a line ending in `"agent"`.
    std::string_view rest = text;
    // Cuts the last blank-separated word, and that blank, if accept agrees; otherwise rest is
    // unchanged.
    auto dropLast = [&rest](auto accept) {
      size_t blank = rest.rfind(' ');
      if (blank == std::string_view::npos || !accept(rest.substr(blank + 1))) return false;
      rest = rest.substr(0, blank);
      return true;
    };
    auto duration = [](std::string_view t) {
      // The length test demands at least one character before "ms", so a bare "ms" is refused.
      return t.size() > 2 && t.ends_with("ms") && AllAsciiDigits(t.substr(0, t.size() - 2));
    };
    if (!dropLast(duration)) return false;
    // The two quoted fields hold no quotes: a router name (which may hold blanks, "backend not
    // found") and a URL.
    auto dropQuoted = [&rest] {
      // Three characters are the least that can hold a blank and two quotes; the test also keeps
      // size() - 2 from wrapping around.
      if (rest.size() < 3 || rest.back() != '"') return false;
      // Starts just before the closing quote, so it finds the nearest quote to the left. Blanks
      // inside the field therefore do no harm.
      size_t open = rest.rfind('"', rest.size() - 2);
      // open == 0 is tested before open - 1 is used as an index.
      if (open == std::string_view::npos || open == 0 || rest[open - 1] != ' ') return false;
      rest = rest.substr(0, open - 1);
      return true;
    };
    // The order mirrors the line read from its end: server URL, router, then request count.
    // Short-circuiting stops at the first field that does not fit.
    if (!dropQuoted() || !dropQuoted() || !dropLast(AllAsciiDigits)) return false;
    // Tried unchanged first, so a line with a quoted referer needs no rewriting.
    if (clf_.Parse(rest, line)) {
      line.Host.clear();
      return true;
    }
    // `... "GET / HTTP/1.1" 200 5 - "agent"`: quote the bare referer.
    size_t dash = rest.find(" - \"");
    // The same four characters can also occur elsewhere in the line, so each place is tried from
    // the left until the combined parser accepts the result. `200 5 - "agent"` becomes `200 5 "-"
    // "agent"`; dash + 4 skips the blank, dash, blank and quote, which the inserted text puts
    // back.
    while (dash != std::string_view::npos) {
      scratch_.assign(rest.substr(0, dash));
      scratch_ += " \"-\" \"";
      scratch_ += rest.substr(dash + 4);
      if (clf_.Parse(scratch_, line)) {
        line.Host.clear();
        return true;
      }
      dash = rest.find(" - \"", dash + 1);
    }
    return false;
  }

  // Totals since this reader was made; they are not reset between lines.
  Lookalikes Lookalike() const override { return lookalikes_; }

  bool traefik_, gcp_;
  Lookalikes lookalikes_;
  LineParser clf_;
  od::parser parser_;
  // Kept as members so that their storage is reused from line to line.
  std::string buffer_, protocolText_, scratch_;
};

}  // namespace

Result<std::unique_ptr<Format>> NewJsonReader(LogFormat::Kind kind) {
  // The combined parser serves parseTraefikClf but is made for each kind, so its failure fails the
  // whole call.
  auto clf = LineParser::New();
  if (!clf) return Fail(clf.error());
  return std::unique_ptr<Format>(new JsonReader(kind, std::move(*clf)));
}

}  // namespace hitloom::importer::parser
