/*
 * Holds SplitTarget against ParseURL, which serves as the reference: both must accept or reject
 * the same targets and yield the same path and query. No expected values are written down, so a
 * target can be added without working out its result. A fixed list covers chosen forms, and random
 * targets cover combinations of them.
 */
#include "importer/target.h"

#include <gtest/gtest.h>

#include <random>

#include "base/url.h"

namespace hitloom::importer {
namespace {

// The fast split must answer exactly as the full parser does, for every target.
void expectSameAsParser(std::string_view target) {
  std::string decodedPath, rawQuery;
  std::string_view path, query;
  bool split = SplitTarget(target, decodedPath, rawQuery, path, query);
  auto parsed = ParseURL(target);
  // This leaves only the helper, not the calling test. When both reject the target there is
  // nothing further to compare.
  ASSERT_EQ(split, parsed.has_value()) << testing::PrintToString(std::string(target));
  if (!split) return;
  EXPECT_EQ(path, parsed->Path) << testing::PrintToString(std::string(target));
  EXPECT_EQ(query, parsed->RawQuery) << testing::PrintToString(std::string(target));
}

TEST(SplitTarget, AgreesWithTheFullParser) {
  const std::string_view targets[] = {
      "/",
      "/a/b.html",
      "/a?b=c",
      "/a?",
      "/?",
      "/a?b?c",
      "/a?b#c",
      "/a#b?c",
      "/a%20b?c=%zz",
      "/a?c=%zz",
      "/%zz",
      "//host/path?x",
      "//",
      "/a\tb",
      "/a?\x01",
      "/a\x7f",
      "*",
      "",
      "http://h/p?q",
      "HTTP://h:8080/%41",
      "a:b",
      "1a:b",
      "/1a:b",
      "?x=1",
      "#x",
      "/a+b?c+d",
      "/\xc3\xa9?\xff",
      "/a%3Fb?c%3Fd",
      "/a?b%",
      "http://[::1]/x?y",
  };
  for (std::string_view target : targets) expectSameAsParser(target);
}

// Targets assembled from the characters that steer either path, so that every branch of the
// fast split meets the parser many times over.
TEST(SplitTarget, AgreesOnGeneratedTargets) {
  static constexpr std::string_view kPieces[] = {
      "/", "//", "?",    "#",    "%",        "%2", "%41", "%zz", "a",     "Z", ":", "@", "+",
      " ", "\t", "\x01", "\x7f", "\xc3\xa9", "[",  "]",   "*",   "http:", "=", "&", ";", ".",
  };
  // The fixed seed brings the same targets back on a rerun, so a failure can be repeated.
  std::mt19937 random(42);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  for (int round = 0; round < 20000; ++round) {
    // Odd rounds start with a slash; even ones may begin with any piece or stay empty.
    std::string target = round % 2 ? "/" : "";
    for (int n = length(random); n > 0; --n) target += kPieces[piece(random)];
    expectSameAsParser(target);
    // Stops at the first disagreement, which could otherwise be reported thousands of times.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
}  // namespace hitloom::importer
