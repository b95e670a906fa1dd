/*
 * Checks two decisions of Importer with tables of cases: whether a path names a resource, and
 * whether a parsed log line is to be ignored. The lines are filled in by hand with just a method
 * and an agent, so no log text is parsed here.
 */
#include "importer/importer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hitloom::importer {
namespace {

TEST(ImporterTest, ResourcesAreLastSegmentsWithAnExtension) {
  Importer importer;
  struct Case {
    std::string path;
    bool resource;
  };
  // Only what follows the last slash counts: "/v1.2/docs" has its dot in an earlier segment and
  // "/a.b/" ends in an empty one, so both are false.
  const std::vector<Case> cases = {
      {"/", false},          {"", false},
      {"/about", false},     {"/blog/2023/", false},
      {"/v1.2/docs", false}, {"/index.html", true},
      {"/app.js", true},     {"/favicon.ico", true},
      {"/IMG.PNG", true},    {"/.well-known", true},
      {"/a.b/", false},      {"/archive.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(importer.isResource(c.path), c.resource) << c.path;
}

TEST(ImporterTest, OnlyBrowserRequestsWithGetOrHeadPass) {
  const std::string browser =
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0";
  struct Case {
    std::string method, agent;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"GET", browser, false},
      {"HEAD", browser, false},
      {"POST", browser, true},
      {"OPTIONS", browser, true},
      {"GET", "-", true},
      {"GET", "", true},
      {"GET", "Wget/1.21.3", true},                // no "("
      {"GET", "Mozilla (X11) 5.0/x", true},        // "(" before "/"
      {"GET", "Mozilla/5.0(X11; Linux) x", true},  // "(" before the blank
      {"GET", "1Mozilla/5.0 (X11)", true},         // not a letter first
      {"GET", "(Mozilla/5.0 (X11)", true},
      {"GET", "\xc3\xa9toile/1.0 (X11; Linux)", false},  // a letter outside ASCII
      {"GET", "\xe2\x82\xac/1.0 (X11; Linux)", true},    // a currency sign is none
      {"GET", "\xff/1.0 (X11; Linux)", true},            // nor is an invalid byte
      {"GET", "Mozilla/5.0 (compatible; ExampleBot/1.0)", true},
      {"GET", "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/116.0", true},
  };
  // One Importer serves all cases. The browser agent passes under GET and HEAD first and must
  // still be ignored under POST, so a remembered agent verdict must not replace the check of the
  // method.
  Importer importer;
  for (const auto& c : cases) {
    parser::Line line;
    line.Method = c.method;
    line.UserAgent = c.agent;
    EXPECT_EQ(importer.isNeedToBeIgnored(line, "/"), c.ignored) << c.method << " " << c.agent;
    // The verdict on an agent is remembered; asking again must give the same answer.
    EXPECT_EQ(importer.isNeedToBeIgnored(line, "/"), c.ignored) << c.method << " " << c.agent;
  }
}

}  // namespace
}  // namespace hitloom::importer
