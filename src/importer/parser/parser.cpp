/*
 * Turns an input stream into access-log records and counts the lines it passes over. Parser::Next
 * takes text from nextText, gives it to format_ and then checks status and time before returning a
 * record. With auto, format_ is null until the first Next runs detect, which reads lines ahead and
 * picks a format; nextText replays those lines before it goes back to the reader. LineParser
 * stands apart from that loop and splits a single combined-format line.
 */
#include "importer/parser/parser.h"

#include "importer/parser/expression.h"
#include "importer/parser/fields.h"
#include "importer/parser/format.h"
#include "importer/parser/line_reader.h"
#include "importer/parser/scanner.h"

namespace hitloom::importer::parser {

Result<LineParser> LineParser::New() {
  auto expression = Expression::New();
  if (!expression) return Fail(expression.error().Wrap("Error creating parser regexp"));
  return LineParser(std::move(*expression));
}

LineParser::LineParser(std::unique_ptr<Expression> expression)
    : expression_(std::move(expression)) {}
// Defined here because the header only forward-declares Expression, and destroying a unique_ptr
// needs the complete type.
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;
LineParser::~LineParser() = default;

bool LineParser::Parse(std::string_view text, Line& line) const {
  Groups g;
  // A false from ScanGroups is no verdict: it also declines lines that the expression may still
  // match, so the slower expression decides those.
  if (!ScanGroups(text, g) && !expression_->Match(text, g)) return false;

  line.RemoteHost.assign(g[1]);
  if (auto time = ParseLogTime(g[2])) {
    line.Time = time->instant;
    line.TimeOffset = time->offset;
  } else {
    // An unreadable time does not reject the line. The reset matters because callers may reuse
    // `line`, which would otherwise keep the previous line's time.
    line.Time.reset();
    line.TimeOffset = std::chrono::seconds(0);
  }
  line.Method.assign(g[3]);
  for (char& c : line.Method) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  line.Request.assign(g[3]);
  line.Request += ' ';
  line.Request += g[4];
  line.Request += ' ';
  line.Request += g[5];
  line.Status = ParseDecimal(g[7]).value_or(0);
  line.Bytes = ParseDecimal(g[8]).value_or(0);
  if (g[9] == "-") {
    line.Referer.clear();
  } else {
    line.Referer.assign(g[9]);
  }
  line.UserAgent.assign(g[10]);
  // Group 4 holds the target only when the request has two or more blanks. "GET /a HTTP/1.1" takes
  // "/a" from group 4, while "GET /a" leaves it empty and has "/a" in group 6.
  line.URL.assign(g[4].empty() ? g[6] : g[4]);
  line.ForwardedFor.clear();
  return true;
}

bool InReportableRange(TimePoint time) {
  using namespace std::chrono;
  static constexpr sys_days kFirst = year{1970} / January / 1;
  static constexpr sys_days kEnd = year{2200} / January / 1;
  // The end is exclusive, so fractions of the last second of 2199 still pass and 2200-01-01
  // 00:00:00 does not.
  return time >= TimePoint(kFirst) && time < TimePoint(kEnd);
}

Result<std::unique_ptr<Parser>> Parser::New(int fd) { return New(fd, LogFormat()); }

Result<std::unique_ptr<Parser>> Parser::New(int fd, const LogFormat& format) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Parser> parser(new Parser(std::make_unique<LogFormat>(format),
                                            std::make_unique<LineReader>(fd, MaxLineLength)));
  // For auto, format_ stays null, which tells Next to run detect.
  if (format.kind() != LogFormat::Kind::kAuto) {
    auto made = format.Make();
    if (!made) return Fail(made.error());
    parser->format_ = std::move(*made);
  }
  return parser;
}

Parser::Parser(std::unique_ptr<LogFormat> chosen, std::unique_ptr<LineReader> reader)
    : chosen_(std::move(chosen)), reader_(std::move(reader)) {}
Parser::~Parser() = default;

Lookalikes Parser::Lookalike() const { return format_ ? format_->Lookalike() : Lookalikes{}; }

Result<std::optional<std::string_view>> Parser::nextText() {
  if (aheadTaken_ < ahead_.size()) {
    // The reader is already past the read-ahead, so the position must come from the one stored
    // with this line.
    consumed_ = aheadEnds_[aheadTaken_];
    return std::string_view(ahead_[aheadTaken_++]);
  }
  // Cleared only on the call after the last replayed line, since that line's view points into
  // ahead_. aheadTaken_ keeps its value, which is never below the size of the emptied vector, so
  // later calls go straight to the reader.
  if (!ahead_.empty()) {
    ahead_.clear();
    ahead_.shrink_to_fit();
    aheadEnds_.clear();
  }
  auto text = reader_->Next();
  consumed_ = reader_->Consumed();
  return text;
}

Result<void> Parser::detect() {
  while (sample_.size() < SampleLines) {
    auto text = reader_->Next();
    if (!text) return Fail(text.error());
    if (!*text) break;
    // Copied because the reader's view is valid only until its next call. Blank lines are kept
    // here too, so that replay counts them, but they stay out of the sample; ahead_ can therefore
    // outgrow SampleLines.
    ahead_.emplace_back(**text);
    aheadEnds_.push_back(reader_->Consumed());
    if (!(*text)->empty()) sample_.emplace_back(**text);
  }
  // A quiet day's log, empty or only a W3C header, has no line to judge and none to store:
  // any format reads it alike.
  bool nothingToJudge = true;
  // front() needs a non-empty string, which holds because blank lines never enter sample_.
  for (const std::string& text : sample_) nothingToJudge &= text.front() == '#';
  if (nothingToJudge) {
    *chosen_ = LogFormat::Of(sample_.empty() ? LogFormat::Kind::kCombined : LogFormat::Kind::kW3c);
  } else {
    auto found = Detect(sample_);
    if (!found) return Fail(found.error());
    *chosen_ = LogFormat::Of(found->kind);
  }
  auto made = chosen_->Make();
  if (!made) return Fail(made.error());
  format_ = std::move(*made);
  return {};
}

Result<bool> Parser::Next(Line& line) {
  if (!format_) {
    if (auto detected = detect(); !detected) return Fail(detected.error());
  }
  for (;;) {
    auto text = nextText();
    // After a read-ahead this can already include long lines that lie beyond the one being
    // returned.
    skipped_.TooLong = reader_->TooLong();
    if (!text) return Fail(text.error());
    if (!*text) return false;
    ++linesRead_;
    std::string_view t = **text;
    if (t.empty()) {
      ++skipped_.Blank;
      continue;
    }
    // Gathers the sample when the format was given. During replay ahead_ is not empty, which keeps
    // detect's lines from being added twice.
    if (sample_.size() < SampleLines && ahead_.empty()) sample_.emplace_back(t);
    switch (format_->Parse(t, line)) {
      case Parsed::kLine:
        // A status no server sends is a line mangled or forged; a time no report can show would
        // lie in the database for ever, counted nowhere.
        if (line.Status < 100 || line.Status > 599) {
          ++skipped_.BadStatus;
          break;
        }
        // A record without a time passes; only a known time is checked against the range.
        if (line.Time && !InReportableRange(*line.Time)) {
          ++skipped_.OutOfRange;
          break;
        }
        return true;
      case Parsed::kDirective:
        // Directives count in linesRead_ but in none of the skipped counts.
        ++directives_;
        break;
      case Parsed::kUnmatched:
        ++skipped_.Unmatched;
        break;
    }
  }
}

}  // namespace hitloom::importer::parser
