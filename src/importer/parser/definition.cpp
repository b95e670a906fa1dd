/*
 * Turns an nginx or Apache log format into a list of literals and fields, and reads log lines by
 * that list. CompileDefinition strips the configuration syntax, lets the dialect's compile
 * function feed a Compiler, and refuses a result that lacks a field imports need. Compiler keeps
 * two fields from standing side by side, and Definition::Parse relies on this: it finds the end of
 * most fields by the literal that follows. DefinitionReader offers the finished, unchanging
 * Definition as a Format.
 */
#include "importer/parser/definition.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"
#include "importer/parser/fields.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

// The word must be followed by a blank, so neither "LogFormats" nor a bare "LogFormat" counts.
bool startsWithWord(std::string_view s, std::string_view word) {
  return s.size() > word.size() && s.starts_with(word) && kBlanks.Has(s[word.size()]);
}

std::string_view skipWord(std::string_view s) {
  while (!s.empty() && !kBlanks.Has(s.front())) s.remove_prefix(1);
  while (!s.empty() && kBlanks.Has(s.front())) s.remove_prefix(1);
  return s;
}

// The format string of a definition pasted from a configuration file.
std::string unwrap(std::string_view text, Dialect dialect) {
  // Blank lines around it, and the ";" that ends a statement of the configuration file.
  text = TrimRight(TrimLeft(text, CharSet(" \t\n\r")), CharSet(" \t\n\r;"));
  if (dialect == Dialect::kNginx && startsWithWord(text, "log_format")) {
    // In "log_format main escape=json '...'" this drops the directive and the name, and the next
    // line drops the escape parameter, which leaves the quoted pieces.
    text = skipWord(skipWord(text));
    if (text.starts_with("escape=")) text = skipWord(text);
  }
  if (dialect == Dialect::kApache && startsWithWord(text, "LogFormat")) text = skipWord(text);
  // Unquoted text is taken as the format itself, with its backslashes untouched.
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::string(text);
  // Quoted pieces, joined (nginx writes a long format as several); a backslash escapes the
  // next character.
  std::string out;
  size_t i = 0;
  while (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
    char quote = text[i++];
    for (; i < text.size() && text[i] != quote; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        char next = text[++i];
        // Other escaped characters stand for themselves, so \" gives a quote that does not end the
        // piece.
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        continue;
      }
      out += text[i];
    }
    // Steps over the closing quote. If that is missing, `i` ends up one past the size, which the
    // `<` comparisons that follow still stop at.
    ++i;
    while (i < text.size() && (kBlanks.Has(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
    if (dialect == Dialect::kApache) break;  // a nickname may follow
  }
  return out;
}

struct Named {
  std::string_view name;
  Field field;
};

// Several names may lead to one field. When a format uses two of them, such as $host and
// $http_host, Parse keeps the value that stands later in the line.
constexpr Named kNginxVariables[] = {
    {"remote_addr", Field::kClient},
    {"time_local", Field::kTimeLocal},
    {"time_iso8601", Field::kTimeIso},
    {"msec", Field::kEpochSeconds},
    {"request", Field::kRequest},
    {"request_method", Field::kMethod},
    {"request_uri", Field::kTarget},
    {"uri", Field::kPath},
    {"document_uri", Field::kPath},
    {"args", Field::kQuery},
    {"query_string", Field::kQuery},
    {"server_protocol", Field::kProtocol},
    {"status", Field::kStatus},
    {"body_bytes_sent", Field::kBodyBytes},
    {"bytes_sent", Field::kBytes},
    {"http_referer", Field::kReferer},
    {"http_user_agent", Field::kUserAgent},
    {"host", Field::kHost},
    {"http_host", Field::kHost},
    {"server_name", Field::kServerName},
    {"http_x_forwarded_for", Field::kForwardedFor},
};

Field nginxField(std::string_view name) {
  for (const Named& n : kNginxVariables)
    if (n.name == name) return n.field;
  // An unknown variable is no error: it still takes up its place in the line, but its value is not
  // used.
  return Field::kSkip;
}

Result<Field> apacheField(char letter, std::string_view argument, std::string_view written) {
  switch (letter) {
    case 'a':
    case 'h':
      return Field::kClient;
    case 't': {
      if (argument.empty()) return Field::kTimeBracketed;
      std::string_view unit = argument;
      // "begin:" and "end:" choose which moment of the request is logged, not how it is written,
      // so "begin:msec" is read like "msec".
      if (unit.starts_with("begin:")) unit.remove_prefix(6);
      if (unit.starts_with("end:")) unit.remove_prefix(4);
      if (unit == "sec") return Field::kEpochSeconds;
      if (unit == "msec") return Field::kEpochMillis;
      if (unit == "usec") return Field::kEpochMicros;
      // A fraction alone gives no point in time. It is skipped, so the definition needs another
      // time directive to pass the checks of CompileDefinition.
      if (unit == "msec_frac" || unit == "usec_frac") return Field::kSkip;
      return Fail(fmt::format(
          "the time directive {} writes a time of its own format, which is not read; use %t",
          written));
    }
    case 'r':
      return Field::kRequest;
    case 'm':
      return Field::kMethod;
    case 'U':
      return Field::kPath;
    case 'q':
      // Apache writes %q with its leading "?", or as nothing when there is no query, so it needs a
      // field apart from nginx's $args, which has no "?".
      return Field::kQueryMark;
    case 'H':
      return Field::kProtocol;
    case 's':
      return Field::kStatus;
    case 'b':
    case 'B':
      return Field::kBodyBytes;
    case 'O':
      return Field::kBytes;
    case 'i':
      if (EqualsIgnoringAsciiCase(argument, "Referer")) return Field::kReferer;
      if (EqualsIgnoringAsciiCase(argument, "User-Agent")) return Field::kUserAgent;
      if (EqualsIgnoringAsciiCase(argument, "Host")) return Field::kHost;
      if (EqualsIgnoringAsciiCase(argument, "X-Forwarded-For")) return Field::kForwardedFor;
      return Field::kSkip;
    case 'v':
    case 'V':
      return Field::kServerName;
    default:
      // Directives of modules (%{c}a, %^ti, %L ...) and of later versions alike.
      return Field::kSkip;
  }
}

class Compiler {
 public:
  // Adjacent characters gather in one item, so two literals never follow each other and a literal
  // is never empty. The kSkip in it is a mere filler, as isField is false.
  void literal(char c) {
    if (items_.empty() || items_.back().isField) items_.push_back({Field::kSkip, false, ""});
    items_.back().literal += c;
  }
  Result<void> field(Field f, std::string_view written) {
    // Apache's "%U%q" is the target as sent: the query starts at its "?".
    if (f == Field::kQueryMark && !items_.empty() && items_.back().isField &&
        items_.back().field == Field::kPath) {
      items_.back().field = Field::kTarget;
      // Keeps both directives for the message below: a field right after them is reported as
      // following "%U%q".
      last_ += written;
      return {};
    }
    if (!items_.empty() && items_.back().isField) {
      return Fail(
          fmt::format("{} follows {} with nothing between them, so the two cannot be told apart",
                      written, last_));
    }
    items_.push_back({f, true, ""});
    last_ = std::string(written);
    return {};
  }
  std::vector<Definition::Item> take() { return std::move(items_); }

 private:
  std::vector<Definition::Item> items_;
  std::string last_;
};

Result<void> compileNginx(std::string_view s, Compiler& c) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      c.literal(s[i++]);
      continue;
    }
    size_t start = i++;
    std::string_view name;
    if (i < s.size() && s[i] == '{') {
      size_t close = s.find('}', i);
      if (close == std::string_view::npos) return Fail("a ${ without its }");
      name = s.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t from = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      name = s.substr(from, i - from);
    }
    if (name.empty()) {
      // A "$" that names nothing is plain text. Going back to start + 1 reads what follows it
      // again, so "${}" comes out as these three characters.
      c.literal('$');
      i = start + 1;
      continue;
    }
    if (auto added = c.field(nginxField(name), s.substr(start, i - start)); !added) return added;
  }
  return {};
}

Result<void> compileApache(std::string_view s, Compiler& c) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      c.literal(s[i++]);
      continue;
    }
    size_t start = i++;
    if (i < s.size() && s[i] == '%') {
      c.literal('%');
      ++i;
      continue;
    }
    // Modifiers: a status list ("!200,304"), "<" or ">", and an argument in braces.
    std::string_view argument;
    // Modifiers may come in any order and number. In "%!200,304{Referer}i" the loop passes
    // "!200,304", takes "Referer" as the argument and stops at the "i".
    while (i < s.size()) {
      char m = s[i];
      if (m == '<' || m == '>' || m == '!' || m == ',' || (m >= '0' && m <= '9')) {
        ++i;
      } else if (m == '{') {
        size_t close = s.find('}', i);
        if (close == std::string_view::npos) return Fail("a %{ without its }");
        argument = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        break;
      }
    }
    if (i >= s.size())
      return Fail(fmt::format("the definition ends inside the directive {}", s.substr(start)));
    char letter = s[i++];
    // For "%{name}^ti" the letter is "^" and "ti" is passed over too, otherwise it would become
    // literal text. The field stays kSkip.
    if (letter == '^' && i + 1 < s.size()) i += 2;  // %{name}^ti, ^to: trailers
    std::string_view written = s.substr(start, i - start);
    Field f = Field::kSkip;
    if (letter != '^') {
      auto found = apacheField(letter, argument, written);
      if (!found) return Fail(found.error());
      f = *found;
    }
    if (auto added = c.field(f, written); !added) return added;
  }
  return {};
}

// The position of `literal` in `s` from `from`; a quote behind an odd number of backslashes is
// an escaped one inside the field and does not count.
size_t findLiteral(std::string_view s, size_t from, std::string_view literal) {
  // Looking for a quote and a blank in a\" b" 200, the first hit has one backslash before it and
  // is passed over; the one after the b has none and is returned. Two backslashes are an escaped
  // backslash, so a quote after them does end the field.
  for (;;) {
    size_t at = s.find(literal, from);
    if (at == std::string_view::npos || literal.front() != '"') return at;
    size_t backslashes = 0;
    while (at - backslashes > from && s[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
    from = at + 1;
  }
}

// The first kind of time the definition has decides alone: when its text cannot be read, no other
// time field is tried. For epochs, the second argument is how many units make a second.
std::optional<LogTime> readTime(const std::array<std::string_view, size_t(Field::kCount)>& v,
                                const Definition& d) {
  if (d.has(Field::kTimeLocal)) return ParseLogTime(v[size_t(Field::kTimeLocal)]);
  if (d.has(Field::kTimeBracketed)) return ParseLogTime(v[size_t(Field::kTimeBracketed)]);
  if (d.has(Field::kTimeIso)) return ParseIsoTime(v[size_t(Field::kTimeIso)]);
  if (d.has(Field::kEpochSeconds)) return ParseEpoch(v[size_t(Field::kEpochSeconds)], 1);
  if (d.has(Field::kEpochMillis)) return ParseEpoch(v[size_t(Field::kEpochMillis)], 1000);
  if (d.has(Field::kEpochMicros)) return ParseEpoch(v[size_t(Field::kEpochMicros)], 1'000'000);
  return std::nullopt;
}

}  // namespace

Definition::Definition(std::vector<Item> items) : items_(std::move(items)) {
  // Goes through items_, since the parameter has been moved from. Literals are left out because
  // their field value means nothing.
  for (const Item& item : items_)
    if (item.isField) present_[size_t(item.field)] = true;
}

// `line` is written to only after all items have matched, so a line that does not match leaves it
// unchanged. `pos` never passes the end of `s`, which compare and substr require.
bool Definition::Parse(std::string_view s, Line& line) const {
  std::array<std::string_view, size_t(Field::kCount)> v{};
  size_t pos = 0;
  const size_t n = s.size();
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (!item.isField) {
      if (s.compare(pos, item.literal.size(), item.literal) != 0) return false;
      pos += item.literal.size();
      continue;
    }
    // The brackets belong to the field and mark its end. In "[10/Oct/2000:13:55:36 -0700] " a
    // search for the literal after it, a blank, would stop before the zone.
    if (item.field == Field::kTimeBracketed) {
      if (pos >= n || s[pos] != '[') return false;
      size_t close = s.find(']', pos);
      if (close == std::string_view::npos) return false;
      v[size_t(item.field)] = s.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      continue;
    }
    size_t end;
    if (i + 1 == items_.size()) {
      end = n;
    } else {
      const std::string& next = items_[i + 1].literal;
      // A last field closed by a literal is measured from the end of the line, so a stray quote
      // inside a user agent does not cut it short. The length test keeps that literal from
      // overlapping text already read.
      if (i + 2 == items_.size()) {
        if (n < pos + next.size() || !s.ends_with(next)) return false;
        end = n - next.size();
      } else {
        end = findLiteral(s, pos, next);
        if (end == std::string_view::npos) return false;
      }
    }
    v[size_t(item.field)] = s.substr(pos, end - pos);
    // The literal itself is not skipped here; the next round compares it and moves past it.
    pos = end;
  }
  // Text can be left over when a bracketed time, or a literal after it, ends the definition.
  if (pos != n) return false;

  // A field the definition lacks reads as empty, since `v` starts out with empty views.
  auto get = [&v](Field f) { return v[size_t(f)]; };
  line.RemoteHost.assign(get(Field::kClient));
  if (auto time = readTime(v, *this)) {
    line.Time = time->instant;
    line.TimeOffset = time->offset;
  } else {
    // An unreadable time does not make the line unmatched. The time is cleared so that no value
    // from an earlier use of `line` remains.
    line.Time.reset();
    line.TimeOffset = std::chrono::seconds(0);
  }
  if (has(Field::kRequest)) {
    SetRequest(get(Field::kRequest), line);
  } else {
    line.Method.assign(get(Field::kMethod));
    for (char& c : line.Method)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (has(Field::kTarget)) {
      line.URL.assign(get(Field::kTarget));
    } else {
      line.URL.assign(get(Field::kPath));
      // The path "/a" with the query "x=1" gives "/a?x=1", and with "-" just "/a". A kQueryMark
      // value brings its own "?" and is appended as it is.
      std::string_view query = Dash(get(Field::kQuery));
      if (!query.empty()) {
        line.URL += '?';
        line.URL += query;
      }
      line.URL += get(Field::kQueryMark);
    }
    // Puts together a request line such as "GET /a?x=1 HTTP/1.1" from its parts, with the method
    // as logged rather than in upper case.
    line.Request.assign(get(Field::kMethod));
    line.Request += ' ';
    line.Request += line.URL;
    line.Request += ' ';
    line.Request += get(Field::kProtocol);
  }
  line.Status = ParseDecimal(get(Field::kStatus)).value_or(0);
  line.Bytes =
      ParseDecimal(get(has(Field::kBodyBytes) ? Field::kBodyBytes : Field::kBytes)).value_or(0);
  line.Referer.assign(Dash(get(Field::kReferer)));
  line.UserAgent.assign(get(Field::kUserAgent));
  line.Host.assign(Dash(get(has(Field::kHost) ? Field::kHost : Field::kServerName)));
  line.ForwardedFor.assign(Dash(get(Field::kForwardedFor)));
  return true;
}

Result<std::shared_ptr<const Definition>> CompileDefinition(std::string_view text,
                                                            Dialect dialect) {
  // `format` lives until this function returns. The compiled items hold their literals as strings
  // of their own, so the definition does not depend on it.
  std::string format = unwrap(text, dialect);
  if (format.empty()) return Fail("the definition is empty");
  Compiler compiler;
  auto compiled =
      dialect == Dialect::kNginx ? compileNginx(format, compiler) : compileApache(format, compiler);
  if (!compiled) return Fail(compiled.error());
  auto definition = std::make_shared<Definition>(compiler.take());
  const bool nginx = dialect == Dialect::kNginx;
  auto need = [&](bool present, std::string_view what, std::string_view nginxName,
                  std::string_view apacheName) -> Result<void> {
    if (present) return {};
    return Fail(fmt::format("the definition has no {} ({})", what, nginx ? nginxName : apacheName));
  };
  const Definition& d = *definition;
  // All checks are evaluated before the loop starts, and the first that failed, in this order, is
  // reported with the directive the dialect would use.
  for (auto check : {
           need(d.has(Field::kClient), "client address", "$remote_addr", "%h"),
           need(d.has(Field::kTimeLocal) || d.has(Field::kTimeBracketed) ||
                    d.has(Field::kTimeIso) || d.has(Field::kEpochSeconds) ||
                    d.has(Field::kEpochMillis) || d.has(Field::kEpochMicros),
                "time", "$time_local", "%t"),
           need(d.has(Field::kRequest) ||
                    (d.has(Field::kMethod) && (d.has(Field::kTarget) || d.has(Field::kPath))),
                "request", "$request", "%r"),
           need(d.has(Field::kStatus), "status", "$status", "%>s"),
           need(d.has(Field::kUserAgent), "user agent", "$http_user_agent", "%{User-Agent}i"),
       }) {
    if (!check) return Fail(check.error());
  }
  return std::shared_ptr<const Definition>(std::move(definition));
}

namespace {

// Holds no state between lines. Several readers can share one definition, which lives as long as
// the last of them.
class DefinitionReader : public Format {
 public:
  explicit DefinitionReader(std::shared_ptr<const Definition> d) : definition_(std::move(d)) {}
  Parsed Parse(std::string_view text, Line& line) override {
    return definition_->Parse(text, line) ? Parsed::kLine : Parsed::kUnmatched;
  }

 private:
  std::shared_ptr<const Definition> definition_;
};

}  // namespace

std::unique_ptr<Format> NewDefinitionReader(std::shared_ptr<const Definition> definition) {
  return std::make_unique<DefinitionReader>(std::move(definition));
}

}  // namespace hitloom::importer::parser
