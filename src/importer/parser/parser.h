#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hitloom::importer::parser {

class Expression;
class Format;
class LogFormat;
class LineReader;
struct Lookalikes;

// One access-log line, split into its fields. Every format yields this record.
struct Line {
  std::string RemoteHost;  // the client field as written
  // The bracketed time ("10/Oct/2000:13:55:36 -0700") as an instant, with the log's zone offset
  // beside it. nullopt when the text is not such a time or lies outside the years a TimePoint
  // holds (1678 to 2261).
  std::optional<TimePoint> Time;
  std::chrono::seconds TimeOffset{0};
  std::string Request;  // method as written, target and protocol, joined by single spaces
  std::string Method;   // the method upper-cased (ASCII letters only)
  int64_t Status = 0;   // 0 when the field is not a decimal integer
  int64_t Bytes = 0;    // 0 when the field is not a decimal integer ("-" included)
  std::string Referer;  // empty when the log had "-"
  std::string UserAgent;
  std::string URL;  // the request target
  // The virtual host, in formats that log one ("example.com", maybe with ":port"); else empty.
  std::string Host;
  // The X-Forwarded-For header, in formats that log it ("203.0.113.7, 198.51.100.2"); else empty.
  std::string ForwardedFor;
};

// Splits single lines. Immutable once made; Parse may run on several threads at once.
class LineParser {
 public:
  // Builds the line expression. Fails with "Error creating parser regexp: ..." if it does not
  // compile.
  static Result<LineParser> New();

  LineParser(LineParser&&) noexcept;
  LineParser& operator=(LineParser&&) noexcept;
  ~LineParser();

  // Fills `line` from `text` (one line without its line end) and returns true, or returns false
  // and leaves `line` in an unspecified state when `text` is not in the combined log format.
  bool Parse(std::string_view text, Line& line) const;

 private:
  explicit LineParser(std::unique_ptr<Expression> expression);
  std::unique_ptr<Expression> expression_;
};

// Why lines of the input were passed over.
struct SkippedLines {
  int64_t TooLong = 0;    // longer than MaxLineLength
  int64_t Unmatched = 0;  // not in the log format
  int64_t Blank = 0;      // empty: neither a request nor a line of another format
  int64_t BadStatus = 0;  // in the format, but with a status outside 100-599
  int64_t OutOfRange = 0;  // in the format, but dated outside InReportableRange
};

// The times a report can show: 1970-01-01 00:00:00 to 2199-12-31 23:59:59 UTC. Lines dated
// outside them are skipped (SkippedLines::OutOfRange), as no report could ever count them.
bool InReportableRange(TimePoint time);

// Reads an access log line by line and hands out the lines in its format (combined unless
// told otherwise). One per input stream, used by one thread.
class Parser {
 public:
  // Longest line accepted, counting a carriage return before the line feed but not the line feed.
  static constexpr size_t MaxLineLength = 65535;

  // Lines kept for telling the format: auto decides on them, and they name the format of a log
  // that the chosen one does not read.
  static constexpr size_t SampleLines = 100;

  // Reads from the file descriptor `fd`, which stays open and owned by the caller, in the
  // combined format or the one `format` names. With auto, the first Next reads up to
  // SampleLines non-blank lines ahead and decides; when it cannot, that Next fails with
  // Detect's error.
  static Result<std::unique_ptr<Parser>> New(int fd);
  static Result<std::unique_ptr<Parser>> New(int fd, const LogFormat& format);
  ~Parser();

  // Fills `line` with the next line in the chosen format and returns true; returns false
  // at the end of the input. Lines split at line feeds (at carriage returns in an input whose
  // first line ends with one alone); a carriage return right before a line feed, or ending the
  // input, is dropped. Lines that are too long, not in the format, with a status outside
  // 100-599 or a time outside InReportableRange are skipped and counted in Skipped(). A failed read
  // is an error, after which the parser must not be used again.
  Result<bool> Next(Line& line);

  // Bytes of the input up to the end of the line Next handed out last (and of any passed over
  // before it), line end included: where reading would resume after that line.
  int64_t Consumed() const { return consumed_; }
  // Lines seen so far, skipped ones included.
  int64_t LinesRead() const { return linesRead_ + skipped_.TooLong; }
  const SkippedLines& Skipped() const { return skipped_; }
  // Header and comment lines of the format (W3C's "#" lines), neither requests nor skipped.
  int64_t Directives() const { return directives_; }
  // The format read (after auto, the one chosen).
  const LogFormat& ChosenFormat() const { return *chosen_; }
  // The first SampleLines non-blank lines.
  const std::vector<std::string>& Sample() const { return sample_; }
  Lookalikes Lookalike() const;

 private:
  Parser(std::unique_ptr<LogFormat> chosen, std::unique_ptr<LineReader> reader);
  // Reads ahead for auto and makes the reader it chooses.
  Result<void> detect();
  // The next line, from the read-ahead first.
  Result<std::optional<std::string_view>> nextText();

  std::unique_ptr<LogFormat> chosen_;
  std::unique_ptr<Format> format_;
  std::unique_ptr<LineReader> reader_;
  std::vector<std::string> sample_, ahead_;
  std::vector<int64_t> aheadEnds_;  // Consumed after each line of ahead_
  size_t aheadTaken_ = 0;
  int64_t linesRead_ = 0, directives_ = 0, consumed_ = 0;
  SkippedLines skipped_;
};

}  // namespace hitloom::importer::parser
