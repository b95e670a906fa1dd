#pragma once

// A site over a SQLite file holding the property "example.com", with helpers that store visitors
// and sessions straight through the storage layer, and a blocking GET.

#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <memory>
#include <string>

#include "test_databases.h"
#include "web/site.h"

namespace hitloom::web {

class SeededSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::New("sqlite3://" + dir_.path() + "/site.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->AddProperty("example.com"));
    auto site = Site::New(*db_, EmbeddedTree(), {.version = "test", .workers = 2});
    ASSERT_TRUE(site.has_value()) << site.error().message();
    site_ = std::move(*site);
  }

  // A visitor of the browser `browser`, first seen at `seen`.
  int64_t visitor(const std::string& ip, const std::string& browser, TimePoint seen) {
    auto agent = db_->FindOrMakeUserAgent(browser + "/1", [&](std::string_view s) {
      database::UserAgent u;
      u.Value = std::string(s);
      u.OperatingSystem = u.OperatingSystemVersion = u.DeviceArch = u.DeviceBits = "Unknown";
      u.Browser = browser;
      u.BrowserVersion = "1";
      u.DeviceType = "Desktop";
      return u;
    });
    EXPECT_TRUE(agent.has_value());
    return db_->FindOrMakeVisitor(ip, agent->id, 1, seen)->id;
  }

  // One session: the pages 20 seconds apart from `start`.
  void visit(int64_t v, TimePoint start, std::initializer_list<std::string> paths) {
    TimePoint t = start;
    for (const std::string& path : paths) {
      database::RawLogEntry e;
      e.PropertyID = 1;
      e.VisitorID = v;
      e.Time = t;
      e.Status = 200;
      e.Method = "GET";
      e.PageID = db_->FindOrMakePage(path)->id;
      ASSERT_TRUE(db_->AddRawLogEntry(e));
      t += std::chrono::seconds(20);
    }
  }

  Response get(const std::string& target) {
    auto answer = std::make_shared<std::promise<Response>>();
    auto got = answer->get_future();
    site_->Serve(Request::Make("GET", target),
                 [answer](Response res) { answer->set_value(std::move(res)); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Response res = got.get();
    // A streamed body (an export) read whole, as a client reads it.
    if (res.stream) {
      auto body = WholeBody(res);
      EXPECT_TRUE(body.has_value()) << "the stream was cut";
      res.body = body.value_or("");
      res.stream.reset();
    }
    return res;
  }

  testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Site> site_;
};

}  // namespace hitloom::web
