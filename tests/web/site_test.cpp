// The site's answers as request and response values, without sockets: routes, the report address
// rules with their bounds, the layers in front of the routes, and the build cache under them.
#include "web/site.h"

#include <gtest/gtest.h>

#include <future>

#include "test_databases.h"

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::New("sqlite3://" + dir_.path() + "/site.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  void startSite() {
    auto site = Site::New(*db_, EmbeddedTree(), SiteOptions{.version = "test", .workers = 2});
    ASSERT_TRUE(site.has_value()) << site.error().message();
    site_ = std::move(*site);
  }

  // The answer, from whichever thread gives it.
  Response serve(std::string method, std::string target, HeaderList headers = {}) {
    auto answer = std::make_shared<std::promise<Response>>();
    auto got = answer->get_future();
    site_->Serve(Request::Make(std::move(method), std::move(target), std::move(headers)),
                 [answer](Response res) { answer->set_value(std::move(res)); });
    EXPECT_EQ(got.wait_for(30s), std::future_status::ready) << "no answer";
    return got.get();
  }

  testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Site> site_;
};

TEST_F(SiteTest, RequestsToAnswers) {
  startSite();
  EXPECT_EQ(serve("GET", "/").body, "No properties found, create one first");
  ASSERT_TRUE(db_->AddProperty("site"));

  constexpr const char* kPage = "*";  // an HTML page
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;
    HeaderList want;  // headers the answer must carry
  } cases[] = {
      {"GET", "/", {}, 303, "", {{"Location", "/1/last-7/summary/"}}},
      {"GET", "/1/last-7/summary/", {}, 200, kPage, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/1/20231001-20231007/all-pages/?rc=25", {}, 200, kPage, {}},
      // A reversed range inside the bounds is the empty range.
      {"GET", "/1/20231007-20231001/summary/", {}, 200, kPage, {}},
      // Dates from 1900-01-01 to 2199-12-31, at most 3660 days.
      {"GET", "/1/19000101-19000101/summary/", {}, 200, kPage, {}},
      {"GET", "/1/21991231-21991231/summary/", {}, 200, kPage, {}},
      {"GET", "/1/20200101-20300107/summary/", {}, 200, kPage, {}},
      {"GET", "/1/20200101-20300108/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/18991231-19000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/21991231-22000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/99990101-99991231/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/20261231-16790101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/17000101-19891231/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/00000101-00000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/LAST-7/summary/", {}, 404, "Page not found", {}},
      {"GET", "/99999999999999999999/last-7/summary/", {}, 404, "Page not found", {}},
      {"GET", "/2/last-7/summary/", {}, 404, "Server error", {}},
      {"GET", "/1/last-7/summary", {}, 404, "Page is not found\n", {}},
      {"POST", "/1/last-7/summary/", {}, 404, "Page is not found\n", {}},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 404, "Page is not found\n", {}},
      {"GET", "/favicon.ico", {}, 200, "", {{"Content-Type", "image/vnd.microsoft.icon"}}},
      {"GET",
       "/1/last-7/summary/?rc=25",
       {{"Host", "stats.example"}, {"X-Forwarded-Proto", "http"}},
       301,
       "",
       {{"Location", "https://stats.example/1/last-7/summary/?rc=25"}}},
      {"GET",
       "/favicon.ico",
       {{"Origin", "https://o.example"}},
       200,
       "",
       {{"Access-Control-Allow-Origin", "*"}}},
      {"GET",
       "/1/last-7/summary/",
       {{"Origin", "o"}},
       200,
       kPage,
       {{"Access-Control-Allow-Origin", "*"}}},
      {"OPTIONS",
       "/1/last-7/summary/",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       200,
       "",
       {{"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Origin", "*"}}},
  };
  for (const auto& c : cases) {
    Response res = serve(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.body == kPage) {
      EXPECT_TRUE(res.body.starts_with("<!DOCTYPE html>")) << c.target;
    } else if (c.status != 200 || !c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
    for (const auto& [name, value] : c.want) EXPECT_EQ(res.Header(name), value) << c.target;
  }
}

// Requests of one range, in flight together, share one build; other views of it never rebuild.
TEST_F(SiteTest, OneBuildPerRange) {
  ASSERT_TRUE(db_->AddProperty("site"));
  startSite();
  std::vector<std::future<Response>> answers;
  for (const char* target : {"/1/last-30/summary/", "/1/last-30/all-pages/",
                             "/1/last-30/exit-pages/?rc=25", "/1/last-30/summary/?d1=browser"}) {
    auto answer = std::make_shared<std::promise<Response>>();
    answers.push_back(answer->get_future());
    site_->Serve(Request::Make("GET", target),
                 [answer](Response res) { answer->set_value(std::move(res)); });
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(a.get().status, 200);
  }
  EXPECT_EQ(site_->CacheStats().buildsStarted, 1u);
  EXPECT_EQ(serve("GET", "/1/last-7/summary/").status, 200);
  EXPECT_EQ(site_->CacheStats().buildsStarted, 2u);
  site_->Cleanup(TimePoint(std::chrono::system_clock::now()) + 16min);
  EXPECT_EQ(site_->CacheStats().stored, 0u);
}

}  // namespace
}  // namespace hitloom::web
