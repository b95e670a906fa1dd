// The report verb as cron runs it: a static copy of a range's reports that stands on its own,
// and failures that say why, end with status 1 and leave the previous copy as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "generated_log.h"
#include "process.h"
#include "reports/report.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The addresses a page links to or loads: anchors, scripts, style sheets, icons, the options of
// selects and the addresses the page's script reads from data attributes.
std::vector<std::string> addressesOf(const std::string& html) {
  static const std::regex address(R"re(<(\w+)\b[^>]*?\s(href|src|data-[\w-]+|value)="([^"]*)")re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), address);
       it != std::sregex_iterator(); ++it) {
    const std::string tag = (*it)[1], attribute = (*it)[2];
    if (attribute == "value" && tag != "option") continue;
    found.push_back((*it)[3]);
  }
  return found;
}

constexpr std::string_view kAttribution = "https://lite.ip2location.com";

class ReportVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = {.cwd = dir_.path(), .env = {{"DATABASE_URL", "sqlite3://" + dir_.path() + "/db"}}};
    ASSERT_EQ(RunHitloom({"ap", "site"}, options_).status, 0);
    RunOptions import = options_;
    import.input = GeneratedLog(3000);
    RunResult imported = RunHitloom({"import", "site"}, import);
    ASSERT_EQ(imported.status, 0) << imported.err;
  }

  RunResult report(std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    return RunHitloom(args, options_);
  }

  // The names in the folder the copies are written to, hidden ones included.
  std::set<std::string> namesBeside() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir_;
  RunOptions options_;
};

TEST_F(ReportVerb, WritesEveryReportWithItsExportsAndAssetsLinkedRelatively) {
  const fs::path out = fs::path(dir_.path()) / "published";
  RunResult r = report({"site", "20231001-20231031", "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string index = readFile(out / "index.html");
  EXPECT_NE(index.find("url=summary/index.html"), std::string::npos) << index;
  for (const reports::ReportInfo& info : reports::Registry()) {
    SCOPED_TRACE(info.Id);
    const fs::path page = out / info.Id / "index.html";
    const std::string html = readFile(page);
    ASSERT_FALSE(html.empty());
    const std::string title = std::regex_replace(info.Name, std::regex("&"), "&amp;");
    EXPECT_NE(html.find("<h2>" + title + "</h2>"), std::string::npos);
    EXPECT_NE(html.find("id=\"daily-chart-config\""), std::string::npos);
    EXPECT_NE(html.find("<span id=\"range-name\">1 Oct 2023 - 31 Oct 2023</span>"),
              std::string::npos);
    // The controls that need the server are gone, not left as broken addresses.
    for (const char* control : {"intervalSelector", "propertySelector", "report-pager", "compare"})
      EXPECT_EQ(html.find(std::string("id=\"") + control + "\""), std::string::npos) << control;
    bool linksStyles = false, linksScript = false;
    for (const std::string& address : addressesOf(html)) {
      SCOPED_TRACE(address);
      // The one address outside: the attribution the geolocation data's licence asks for.
      if (address.empty() || address.starts_with('#') || address == kAttribution) continue;
      EXPECT_FALSE(address.starts_with('/'));
      EXPECT_FALSE(address.starts_with('?'));
      EXPECT_EQ(address.find("://"), std::string::npos);
      if (!address.starts_with("../")) {  // an option of the chart's series, not an address
        EXPECT_EQ(address.find('/'), std::string::npos);
        continue;
      }
      const fs::path target = fs::weakly_canonical(page.parent_path() / address);
      EXPECT_TRUE(target.string().starts_with(fs::weakly_canonical(out).string() + "/"));
      EXPECT_TRUE(fs::is_regular_file(target));
      linksStyles |= address.ends_with(".css");
      linksScript |= address.ends_with(".js");
    }
    EXPECT_TRUE(linksStyles);
    EXPECT_TRUE(linksScript);
    // Each table comes with every row of its default view as files.
    if (html.find("id=\"report-export\"") != std::string::npos) {
      const std::string csv = readFile(out / info.Id / "export.csv");
      const std::string json = readFile(out / info.Id / "export.json");
      EXPECT_TRUE(csv.ends_with('\n')) << csv;
      EXPECT_NE(csv.find(','), std::string::npos) << csv;
      EXPECT_TRUE(json.starts_with('[') || json.starts_with('{')) << json.substr(0, 80);
    }
  }
  EXPECT_TRUE(fs::exists(out / "all-pages" / "export.csv"));
  const std::string pages = readFile(out / "all-pages" / "export.csv");
  EXPECT_TRUE(pages.starts_with("Page,")) << pages;
  EXPECT_GT(std::count(pages.begin(), pages.end(), '\n'), 3) << pages;
  EXPECT_EQ(namesBeside().count("published"), 1u);
}

TEST_F(ReportVerb, ReplacesAnEarlierCopyWhole) {
  const fs::path out = fs::path(dir_.path()) / "published";
  ASSERT_EQ(report({"site", "last-7", "--output", out.string()}).status, 0);
  std::ofstream(out / "stale.html") << "left from before";
  RunResult again = report({"site", "20231001-20231031", "-o", out.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(out / "stale.html"));
  EXPECT_TRUE(fs::exists(out / "summary" / "index.html"));
  const std::set<std::string> want = {"db", "published"};
  EXPECT_EQ(namesBeside(), want);
}

TEST_F(ReportVerb, FailuresEndWithStatusOneAndLeaveWhatWasThere) {
  const fs::path out = fs::path(dir_.path()) / "published";
  ASSERT_EQ(report({"site", "last-7", "--output", out.string()}).status, 0);
  const std::string before = readFile(out / "summary" / "index.html");
  const fs::path foreign = fs::path(dir_.path()) / "home";
  fs::create_directory(foreign);
  std::ofstream(foreign / "notes.txt") << "mine";

  struct Case {
    std::vector<std::string> args;
    std::string err;  // a part of the error
  } cases[] = {
      {{"nobody", "last-7", "--output", out.string()}, "no property is named nobody"},
      {{"site", "last-forever", "--output", out.string()}, "404"},
      {{"site", "last-7"}, "--output DIR"},
      {{"site", "--output", out.string()}, "--output DIR"},
      {{"site", "last-7", "--output", foreign.string()}, "holds files of its own"},
      {{"site", "last-7", "--output", (foreign / "notes.txt").string()}, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = report(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(readFile(out / "summary" / "index.html"), before);
  EXPECT_EQ(readFile(foreign / "notes.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(foreign), fs::directory_iterator()), 1);
  // No half-written copy is left beside the folders.
  const std::set<std::string> want = {"db", "home", "published"};
  EXPECT_EQ(namesBeside(), want);
}

}  // namespace
}  // namespace hitloom::testing
