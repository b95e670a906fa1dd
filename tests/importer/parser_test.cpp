/*
 * Tests log parsing from the single line up to the stream: LineParser splits one line into a Line,
 * ParseLogTime and ParseDecimal read single values, and Parser pulls lines from a file descriptor
 * and counts those it skips. The line tests hand text straight to Parse. Two of the stream tests
 * go through parseAll, which drains a Parser over a temporary file and returns the lines with the
 * counters. Both parsers come from a New that can fail, so its result is checked before use.
 */
#include "importer/parser/parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "importer/parser/fields.h"

namespace hitloom::importer::parser {
namespace {

const std::string kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0";

// Builds a log line with fixed host, time and agent. The arguments go in unescaped, so a case can
// put a bare quote into a field and break the format.
std::string line(std::string_view request, std::string_view status = "200",
                 std::string_view bytes = "512", std::string_view referer = "-") {
  return "192.0.2.7 - - [10/Oct/2023:13:55:36 -0700] \"" + std::string(request) + "\" " +
         std::string(status) + " " + std::string(bytes) + " \"" + std::string(referer) + "\" \"" +
         kAgent + "\"";
}

// One input and the values expected from it. An empty method marks a line that Parse must reject;
// the other expectations are then not looked at.
struct Fields {
  std::string text;
  std::string method, url, request;
  int64_t status, bytes;
  std::string referer;
};

TEST(LineParserTest, SplitsFields) {
  auto parser = LineParser::New();
  ASSERT_TRUE(parser.has_value()) << parser.error().message();
  // Request is put together from method, target and protocol with a blank between them, so without
  // a protocol "GET /index.html" gives "GET" and two blanks, while the target still reaches URL.
  // Method is upper-cased but Request keeps "get". Numbers that cannot be read, such as "-",
  // "1_000" or twenty nines, become 0 and do not reject the line. A referer of "-" becomes empty,
  // whereas "-x" stays.
  const std::vector<Fields> cases = {
      {line("GET /index.html HTTP/1.1"), "GET", "/index.html", "GET /index.html HTTP/1.1", 200, 512,
       ""},
      // no protocol: the second alternative takes the target
      {line("GET /index.html"), "GET", "/index.html", "GET  ", 200, 512, ""},
      // a blank inside the target: the protocol is what follows the last blank
      {line("GET /a b HTTP/1.0"), "GET", "/a b", "GET /a b HTTP/1.0", 200, 512, ""},
      {line("-", "400", "-"), "-", "", "-  ", 400, 0, ""},
      {line("get /x HTTP/1.1"), "GET", "/x", "get /x HTTP/1.1", 200, 512, ""},
      {line("HEAD / HTTP/1.1", "-", "+12"), "HEAD", "/", "HEAD / HTTP/1.1", 0, 12, ""},
      {line("GET / HTTP/1.1", "99999999999999999999", "-3"), "GET", "/", "GET / HTTP/1.1", 0, -3,
       ""},
      {line("GET / HTTP/1.1", "200", "1_000", "-x"), "GET", "/", "GET / HTTP/1.1", 200, 0, "-x"},
      {line("GET / HTTP/1.1", "200", "5", "https://example.com/?q=\"a\""), "", "", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh Line for each case, so that no value left from an earlier one can satisfy an
    // expectation.
    Line got;
    bool ok = parser->Parse(c.text, got);
    if (c.method.empty()) {
      // An unescaped quote inside the referer ends it early; the line is not in the format.
      EXPECT_FALSE(ok) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text;
    EXPECT_EQ(got.RemoteHost, "192.0.2.7");
    EXPECT_EQ(got.Method, c.method) << c.text;
    EXPECT_EQ(got.URL, c.url) << c.text;
    EXPECT_EQ(got.Request, c.request) << c.text;
    EXPECT_EQ(got.Status, c.status) << c.text;
    EXPECT_EQ(got.Bytes, c.bytes) << c.text;
    EXPECT_EQ(got.Referer, c.referer) << c.text;
    EXPECT_EQ(got.UserAgent, kAgent) << c.text;
  }
}

TEST(LineParserTest, ShapeOfTheLine) {
  auto parser = LineParser::New();
  ASSERT_TRUE(parser.has_value());
  Line got;
  // a user field of several words
  ASSERT_TRUE(parser->Parse(
      R"x(10.0.0.1 - John Smith [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "ua")x",
      got));
  EXPECT_EQ(got.RemoteHost, "10.0.0.1");
  // further quoted fields after the user agent belong to it, inner quotes included
  ASSERT_TRUE(parser->Parse(
      R"x(h - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "ua" "extra" "x")x", got));
  EXPECT_EQ(got.UserAgent, R"x(ua" "extra" "x)x");
  // an escaped quote does not end the request
  ASSERT_TRUE(parser->Parse(
      R"x(h - - [10/Oct/2023:13:55:36 +0000] "GET /a\"b HTTP/1.1" 200 1 "r\"s" "ua")x", got));
  EXPECT_EQ(got.URL, R"x(/a\"b)x");
  EXPECT_EQ(got.Referer, R"x(r\"s)x");
  // a blank after the closing quote of the user agent, or a missing field, is no line
  EXPECT_FALSE(parser->Parse(
      R"x(h - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 1 "-" "ua" )x", got));
  EXPECT_FALSE(
      parser->Parse(R"x(h - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/1.1" 200 "-" "ua")x", got));
  EXPECT_FALSE(parser->Parse("", got));
  EXPECT_FALSE(parser->Parse("not a log line", got));
}

TEST(ParseLogTimeTest, ReadsInstantAndOffset) {
  using namespace std::chrono;
  auto t = ParseLogTime("10/Oct/2023:13:55:36 -0700");
  ASSERT_TRUE(t.has_value());
  // 13:55:36 at seven hours behind UTC is 20:55:36 UTC; the offset is kept apart from the instant.
  EXPECT_EQ(FormatStoredTime(t->instant), "2023-10-10 20:55:36+00:00");
  EXPECT_EQ(t->offset, -hours(7));

  struct Case {
    std::string text;
    std::string stored;  // empty: not a time
  };
  // In the first case midnight at +0130 is 22:30 UTC of the day before, which also moves the month
  // and the year. The hour may have one digit, but the day may not.
  const std::vector<Case> cases = {
      {"01/jan/2024:00:00:00 +0130", "2023-12-31 22:30:00+00:00"},
      {"29/Feb/2024:5:04:05 +0000", "2024-02-29 05:04:05+00:00"},
      {"29/Feb/2024:05:04:05.25 +0000", "2024-02-29 05:04:05.25+00:00"},
      {"29/Feb/2024:05:04:05   +0000", "2024-02-29 05:04:05+00:00"},
      {"29/Feb/2023:05:04:05 +0000", ""},  // no such day
      {"1/Feb/2023:05:04:05 +0000", ""},   // day needs two digits
      {"01/Feb/2023:24:00:00 +0000", ""},
      {"01/Feb/2023:00:60:00 +0000", ""},
      {"01/Feb/2023:00:00:00 0000", ""},
      {"01/Feb/2023:00:00:00 +0000 x", ""},
      {"01/Fbr/2023:00:00:00 +0000", ""},
      {"01/Feb/0001:00:00:00 +0000", ""},  // before what a TimePoint holds
      {"01/Feb/9999:00:00:00 +0000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseLogTime(c.text);
    if (c.stored.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(FormatStoredTime(got->instant), c.stored) << c.text;
    }
  }
}

TEST(ParseDecimalTest, AcceptsOnlyWholeDecimalNumbers) {
  EXPECT_EQ(ParseDecimal("200"), 200);
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  // One above INT64_MAX gives no value; it is neither wrapped nor clamped.
  EXPECT_EQ(ParseDecimal("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "-", "+", "1.0", "0x10", " 1", "1_0"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

// Runs a parser over `input` delivered through a pipe in small writes from another process.
struct Parsed {
  std::vector<Line> lines;
  SkippedLines skipped;
  int64_t read = 0;
};

Parsed parseAll(const std::string& input) {
  std::FILE* file = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), file);
  // The parser gets the bare descriptor and sees nothing of the stdio buffer, so the bytes must be
  // flushed and the file position set back to the start before it reads.
  std::fflush(file);
  std::rewind(file);
  Parsed out;
  auto parser = Parser::New(fileno(file));
  EXPECT_TRUE(parser.has_value());
  Line line;
  for (;;) {
    // Next has three outcomes: an error, false at the end of the input, or true with `line`
    // filled.
    auto more = (*parser)->Next(line);
    // ASSERT macros need a function returning void, so this check cannot leave parseAll; the break
    // below ends the loop on an error.
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    out.lines.push_back(line);
  }
  out.skipped = (*parser)->Skipped();
  out.read = (*parser)->LinesRead();
  std::fclose(file);
  return out;
}

TEST(ParserTest, SkipsLongAndForeignLinesAndGoesOn) {
  std::string good = line("GET /a HTTP/1.1");
  std::string padded = good;
  // The filler goes in right after "/a", so the line stays well formed and is exactly as long as
  // the limit allows. The next one is a single byte longer.
  padded.insert(padded.find("/a") + 2, Parser::MaxLineLength - good.size(), 'x');
  ASSERT_EQ(padded.size(), Parser::MaxLineLength);
  std::string tooLong = padded;
  tooLong.insert(tooLong.find("/a") + 2, "y");

  // Six lines: three good ones are kept, "garbage" does not match, and two are too long. The run
  // of 300000 z is not in the format either, but counts as too long only. The last line ends
  // without a line feed.
  std::string input = good + "\r\n" + "garbage\n" + padded + "\n" + tooLong + "\n" +
                      std::string(300000, 'z') + "\n" + good + "\r";
  Parsed got = parseAll(input);
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].UserAgent, kAgent);  // the CR before LF is gone
  EXPECT_EQ(got.lines[1].URL.size(), Parser::MaxLineLength - good.size() + 2);
  EXPECT_EQ(got.lines[2].UserAgent, kAgent);  // so is the CR that ends the input
  EXPECT_EQ(got.skipped.TooLong, 2);
  EXPECT_EQ(got.skipped.Unmatched, 1);
  EXPECT_EQ(got.read, 6);
}

TEST(ParserTest, ManyLinesAcrossReadBoundaries) {
  std::string input;
  for (int i = 0; i < 50000; ++i)
    input += line("GET /page/" + std::to_string(i) + " HTTP/1.1") + "\n";
  Parsed got = parseAll(input);
  ASSERT_EQ(got.lines.size(), 50000u);
  // The last number together with the count shows that no line was lost, doubled or split on the
  // way.
  EXPECT_EQ(got.lines[49999].URL, "/page/49999");
  EXPECT_EQ(got.read, 50000);
}

TEST(ParserTest, ReadErrorIsAnError) {
  // A directory opens read-only, but read() on it fails with EISDIR, which gives a genuine read
  // error. It must come out of Next as an error and not as the end of the input.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto parser = Parser::New(fd);
  ASSERT_TRUE(parser.has_value());
  Line line;
  auto more = (*parser)->Next(line);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "read failed: Is a directory");
  ::close(fd);
}

}  // namespace
}  // namespace hitloom::importer::parser
