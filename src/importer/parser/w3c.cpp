#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/percent.h"
#include "base/text.h"
#include "importer/parser/fields.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

enum class Column : uint8_t {
  kSkip,
  kDate,
  kTime,
  kClient,
  kMethod,
  kStem,
  kQuery,
  kUri,
  kStatus,
  kBytes,
  kReferer,
  kUserAgent,
  kHost,
  kHostHeader,
  kProtocol,
  kForwardedFor,
  kCount
};

struct Named {
  std::string_view name;
  Column column;
};

constexpr Named kColumns[] = {
    {"date", Column::kDate},
    {"time", Column::kTime},
    {"c-ip", Column::kClient},
    {"cs-method", Column::kMethod},
    {"cs-uri-stem", Column::kStem},
    {"cs-uri-query", Column::kQuery},
    {"cs-uri", Column::kUri},
    {"sc-status", Column::kStatus},
    {"sc-bytes", Column::kBytes},
    {"cs(referer)", Column::kReferer},
    {"cs(referrer)", Column::kReferer},
    {"cs(user-agent)", Column::kUserAgent},
    {"cs-host", Column::kHost},
    {"cs(host)", Column::kHost},
    {"x-host-header", Column::kHostHeader},
    {"cs-version", Column::kProtocol},
    {"cs-protocol-version", Column::kProtocol},
    {"x-forwarded-for", Column::kForwardedFor},
    {"cs(x-forwarded-for)", Column::kForwardedFor},
};

// CloudFront's standard log fields, for lines that come without their header.
constexpr std::string_view kCloudFrontFields =
    "date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem sc-status "
    "cs(Referer) cs(User-Agent) cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id "
    "x-host-header cs-protocol cs-bytes time-taken x-forwarded-for ssl-protocol ssl-cipher "
    "x-edge-response-result-type cs-protocol-version fle-status fle-encrypted-fields c-port "
    "time-to-first-byte x-edge-detailed-result-type sc-content-type sc-content-len "
    "sc-range-start sc-range-end";

Column columnOf(std::string_view name) {
  const std::string lower = ToAsciiLower(name);
  for (const Named& n : kColumns)
    if (n.name == lower) return n.column;
  // An unknown name still takes its place in the layout; dropping it would shift the fields behind
  // it.
  return Column::kSkip;
}

// W3C extended log files (IIS and others): "#" directives, and lines of fields in the order of
// the latest "#Fields:" directive, separated by blanks; a field may be quoted. CloudFront's
// files are the same with tabs alone between fields and URL-encoded user agents.
class W3cReader : public Format {
 public:
  explicit W3cReader(bool cloudFront) : cloudFront_(cloudFront) {
    if (cloudFront_) setFields(kCloudFrontFields);
  }

  Parsed Parse(std::string_view text, Line& line) override {
    if (!text.empty() && text.front() == '#') {
      std::string_view directive = text.substr(1);
      if (directive.starts_with("Fields:")) setFields(directive.substr(7));
      return Parsed::kDirective;
    }
    if (!usable_) return Parsed::kUnmatched;
    std::array<std::string_view, size_t(Column::kCount)> v{};
    size_t index = 0, pos = 0;
    const size_t n = text.size();
    while (pos < n) {
      size_t end;
      std::string_view value;
      if (cloudFront_) {
        const void* tab = std::memchr(text.data() + pos, '\t', n - pos);
        end = tab ? static_cast<const char*>(tab) - text.data() : n;
        value = text.substr(pos, end - pos);
      } else if (text[pos] == '"') {
        end = text.find('"', pos + 1);
        if (end == std::string_view::npos) return Parsed::kUnmatched;
        value = text.substr(pos + 1, end - pos - 1);
        ++end;
        if (end < n && !separator(text[end])) return Parsed::kUnmatched;
      } else {
        end = pos;
        while (end < n && !separator(text[end])) ++end;
        value = text.substr(pos, end - pos);
      }
      if (index < columns_.size()) v[size_t(columns_[index])] = value;
      ++index;
      // CloudFront's fields after the last one read need no splitting.
      if (cloudFront_ && index > lastRead_) break;
      pos = end;
      if (pos < n) {
        ++pos;  // one separator
        if (!cloudFront_)
          while (pos < n && separator(text[pos])) ++pos;
      }
    }
    // CloudFront has added fields over the years; older lines may stop early.
    if (cloudFront_ ? index <= lastNeeded_ : index != columns_.size()) return Parsed::kUnmatched;
    return fill(v, line) ? Parsed::kLine : Parsed::kUnmatched;
  }

 private:
  bool separator(char c) const { return c == '\t' || (!cloudFront_ && c == ' '); }

  void setFields(std::string_view list) {
    columns_.clear();
    lastNeeded_ = lastRead_ = 0;
    std::array<bool, size_t(Column::kCount)> seen{};
    size_t pos = 0;
    while (pos < list.size()) {
      while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t')) ++pos;
      size_t end = pos;
      while (end < list.size() && list[end] != ' ' && list[end] != '\t') ++end;
      if (end > pos) {
        Column c = columnOf(list.substr(pos, end - pos));
        if (c != Column::kSkip) lastRead_ = columns_.size();
        // A line may end before the fields it need not have, which CloudFront added later.
        if (c != Column::kSkip && c != Column::kForwardedFor && c != Column::kProtocol)
          lastNeeded_ = columns_.size();
        columns_.push_back(c);
        seen[size_t(c)] = true;
      }
      pos = end;
    }
    auto has = [&seen](Column c) { return seen[size_t(c)]; };
    usable_ = has(Column::kDate) && has(Column::kTime) && has(Column::kClient) &&
              has(Column::kMethod) && (has(Column::kStem) || has(Column::kUri)) &&
              has(Column::kStatus);
    hasHostHeader_ = has(Column::kHostHeader);
    hasUri_ = has(Column::kUri) && !has(Column::kStem);
  }

  // A field's text as the request had it.
  void assignField(std::string_view value, std::string& out) const {
    if (cloudFront_) {
      PercentDecodeLenient(value, out);
    } else {
      out.assign(value);
    }
  }

  bool fill(const std::array<std::string_view, size_t(Column::kCount)>& v, Line& line) {
    auto get = [&v](Column c) { return v[size_t(c)]; };
    auto time = ParseDateAndTime(get(Column::kDate), get(Column::kTime));
    if (!time && get(Column::kDate).empty()) return false;
    if (time) {
      line.Time = time->instant;
    } else {
      line.Time.reset();
    }
    line.TimeOffset = std::chrono::seconds(0);
    line.RemoteHost.assign(get(Column::kClient));
    if (line.RemoteHost.empty()) return false;
    std::string_view method = get(Column::kMethod);
    line.Method.assign(method);
    for (char& c : line.Method)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (hasUri_) {
      line.URL.assign(get(Column::kUri));
    } else {
      // CloudFront escapes its fields once more than the request had them ("%" as "%25"):
      // undone, they are the target and referrer as sent, as other servers log them.
      assignField(get(Column::kStem), line.URL);
      std::string_view query = Dash(get(Column::kQuery));
      if (!query.empty()) {
        line.URL += '?';
        assignField(query, scratch_);
        line.URL += scratch_;
      }
    }
    line.Request.assign(method);
    line.Request += ' ';
    line.Request += line.URL;
    line.Request += ' ';
    line.Request += get(Column::kProtocol);
    auto status = ParseDecimal(get(Column::kStatus));
    if (!status) return false;
    line.Status = *status;
    line.Bytes = ParseDecimal(get(Column::kBytes)).value_or(0);
    assignField(Dash(get(Column::kReferer)), line.Referer);
    std::string_view agent = Dash(get(Column::kUserAgent));
    if (cloudFront_) {
      // Often encoded twice ("%2520" for a blank).
      PercentDecodeLenient(agent, scratch_);
      if (scratch_.find('%') != std::string::npos) {
        std::string once = scratch_;
        PercentDecodeLenient(once, scratch_);
      }
      line.UserAgent = scratch_;
    } else {
      line.UserAgent.assign(agent);
      for (char& c : line.UserAgent)
        if (c == '+') c = ' ';  // IIS writes blanks as "+"
    }
    line.Host.assign(Dash(get(hasHostHeader_ ? Column::kHostHeader : Column::kHost)));
    line.ForwardedFor.assign(Dash(get(Column::kForwardedFor)));
    return true;
  }

  bool cloudFront_;
  bool usable_ = false, hasHostHeader_ = false, hasUri_ = false;
  std::vector<Column> columns_;
  size_t lastNeeded_ = 0;  // the last column a line must have
  size_t lastRead_ = 0;    // the last column read
  std::string scratch_;
};

}  // namespace

std::unique_ptr<Format> NewW3cReader(bool cloudFront) {
  return std::make_unique<W3cReader>(cloudFront);
}

}  // namespace hitloom::importer::parser
