// The scanner against the line expression: on every line the scanner accepts, both must give the
// same groups at the same places; and the scanner must accept ordinary lines, or every import
// would silently run at the expression's speed.
#include "importer/parser/scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "importer/parser/expression.h"

namespace hitloom::importer::parser {
namespace {

// Compares the two on `line`. Returns whether the scanner accepted it.
bool agree(const Expression& expression, const std::string& line) {
  Groups fast, reference;
  if (!ScanGroups(line, fast)) return false;
  EXPECT_TRUE(expression.Match(line, reference))
      << "scanner accepted, expression did not: " << line;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(fast[i], reference[i]) << "group " << i << " of: " << line;
    if (!fast[i].empty() && fast[i] == reference[i]) {
      EXPECT_EQ(fast[i].data(), reference[i].data()) << "group " << i << " of: " << line;
    }
  }
  return true;
}

std::unique_ptr<Expression> expression() {
  auto e = Expression::New();
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

TEST(ScannerTest, AcceptsOrdinaryLinesWithTheExpressionsGroups) {
  auto re = expression();
  const std::vector<std::string> lines = {
      R"x(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326 "http://www.example.com/start.html" "Mozilla/4.08 [en] (Win98; I ;Nav)")x",
      R"x(2001:db8::1 - - [01/Jan/2024:00:00:00 +0100] "HEAD /a?x=1&y=%20 HTTP/2.0" 304 - "-" "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0")x",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "GET /index.html" 200 5 "-" "ua")x",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "-" 400 0 "-" "-")x",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "" 400 0 "" "")x",
      R"x(10.1.1.1 - a b c [01/Jan/2024:00:00:00 +0000] "GET /a b HTTP/1.0" 200 1 "r" "ua")x",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "GET  /two  blanks " 200 1 "r" "ua \"x\" "y"")x",
      "10.1.1.1\t-\t-\t[01/Jan/2024:00:00:00 "
      "+0000]\t\"GET\t/tab\tHTTP/1.1\"\t200\t1\t\"-\"\t\"ua\"",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "GET /x\y HTTP/1.1" 200 1 "a\b" "ua\")x",
      "10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] \"GET /caf\xc3\xa9\xff HTTP/1.1\" 200 1 \"-\" "
      "\"\xfe\"",
      R"x(10.1.1.1 - - [01/Jan/2024:00:00:00 +0000] "GET / HTTP/1.1" 200 1 "-" "Mozilla/5.0 (iPhone) Mobile/15E148 [FBAN/FBIOS;FBAV/1]")x",
  };
  for (const auto& line : lines) EXPECT_TRUE(agree(*re, line)) << "declined: " << line;
}

// Lines whose leftmost-first match is not the obvious split, or that do not match at all. The
// scanner may decline them; it must never accept them with other groups.
TEST(ScannerTest, NeverDisagreesOnHostileLines) {
  auto re = expression();
  const std::vector<std::string> lines = {
      // a later bracket followed by a request takes the match
      R"x(1.1.1.1 - - [t] "GET /a HTTP/1.1" 200 1 "-" "x [u] "GET /b HTTP/1.1" 200 2 "-" "y")x",
      // a request without blanks whose referer starts with a blank
      R"x(1.1.1.1 - - [t] "-" 200 1 " r" "ua")x",
      R"x(1.1.1.1 - - [t] "-" 200 1 "  200 1 "x" "ua")x",
      // escaped quotes in the request and the referer
      R"x(1.1.1.1 - - [t] "GET /a\" b HTTP/1.1" 200 1 "x\" y" "ua")x",
      R"x(1.1.1.1 - - [t] "GET /a\" 200 1 "r" "ua")x",
      R"x(1.1.1.1 - - [t] "GET /a HTTP/1.1" 200 1 "r\" "ua")x",
      // user field of a bracket word, time inside brackets, missing pieces
      R"x(1.1.1.1 - [u] [t] "GET / HTTP/1.1" 200 1 "r" "ua")x",
      R"x(1.1.1.1 - - [t [u] "GET / HTTP/1.1" 200 1 "r" "ua")x",
      R"x(1.1.1.1 - - [] "GET / HTTP/1.1" 200 1 "r" "ua")x",
      R"x(1.1.1.1 - [t] "GET / HTTP/1.1" 200 1 "r" "ua")x",
      R"x(1.1.1.1  - - [t] "GET / HTTP/1.1" 200 1 "r" "ua")x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1"  200 1 "r" "ua")x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1" 200 "r" "ua")x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1" 200 1 "r" "ua" )x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1" 200 1 "r" "ua"x)x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1" 200 1 "r" ")x",
      R"x(1.1.1.1 - - [t] "GET / HTTP/1.1" 2"0 1 "r" "ua")x",
      "1.1.1.1 - - [t] \"GET / HTTP/1.1\" 200 1 \"r\" \"u\na\"",
      "1.1.1.1 - - [t] \"GET / HTTP/1.1\" 200 1 \"r\" \"ua\"\v",
  };
  for (const auto& line : lines) agree(*re, line);
}

// Lines assembled at random from pieces that stress every branch of the expression.
TEST(ScannerTest, AgreesOnGeneratedLines) {
  auto re = expression();
  const std::vector<std::string> clients = {"1.2.3.4", "::1", "host", "", "a\"b", "[x]"};
  const std::vector<std::string> blanks = {" ", " ", " ", "  ", "\t", "", "\r"};
  const std::vector<std::string> users = {"-", "-", "frank", "a b", "[u]", "- -", "\"q\""};
  const std::vector<std::string> times = {
      "[10/Oct/2000:13:55:36 -0700]", "[t]", "[]", "[a [b]", "[a]b]", "[x\"y]"};
  const std::vector<std::string> words = {"/a",     "GET",    "get", "",  "-",  "/a",
                                          "/a?b=c", "\\\"",   "\"",  " ", "\t", "HTTP/1.1",
                                          "\\",     "x\\\"y", "[z]", "]"};
  const std::vector<std::string> numbers = {"200", "-", "", "2 0", "\"", "+5", "404"};
  const std::vector<std::string> referers = {"-",  "",   " x",    "http://a/", "a\\\"b",
                                             "\\", "\"", "x \"y", "[r] \""};
  const std::vector<std::string> agents = {"Mozilla/5.0 (X11)",
                                           "",
                                           "\"",
                                           "a\" \"b",
                                           " [x] \"GET / HTTP/1.1\" 200 1 \"-\" \"",
                                           "\\",
                                           "u\na",
                                           "[en]"};
  const std::vector<std::string> endings = {"", "", "", " ", "\"", " \"x\"", "x"};

  std::mt19937 random(20240101);
  // The first piece of each list is the ordinary one and comes up most of the time.
  auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    if (random() % 3 == 0) return from[0];
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto blank = [&]() -> const std::string& { return random() % 4 ? blanks[0] : pick(blanks); };
  int accepted = 0;
  const int total = 200000;
  for (int i = 0; i < total; ++i) {
    std::string request;
    for (int w = random() % 4; w >= 0; --w) {
      if (!request.empty() && random() % 3) request += " ";
      request += pick(words);
    }
    std::string line = pick(clients) + blank() + "-" + blank() + pick(users) + blank() +
                       pick(times) + blank() + "\"" + request + "\"" + blank() + pick(numbers) +
                       blank() + pick(numbers) + blank() + "\"" + pick(referers) + "\"" + blank() +
                       "\"" + pick(agents) + "\"" + pick(endings);
    if (agree(*re, line)) ++accepted;
    if (::testing::Test::HasFailure()) break;
  }
  // The mix is hostile on purpose, yet a fair share must take the fast path for the comparison
  // to mean something.
  EXPECT_GT(accepted, total / 20);
}

}  // namespace
}  // namespace hitloom::importer::parser
