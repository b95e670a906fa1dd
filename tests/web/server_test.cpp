// The report site as a user meets it: `hitloom server` on a loopback port over a temporary SQLite
// database, driven over HTTP.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "database/database.h"
#include "http_client.h"
#include "process.h"
#include "server_process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

using namespace std::chrono_literals;

// Would run as a script if a page showed it raw. It holds angle brackets and double quotes, so it
// tests escaping in text as well as in attributes.
constexpr const char* kPayload = "<script>alert(\"xss\")</script>";

// Writes stored traffic straight through the storage layer.
class Seeder {
 public:
  // Opens the database in the test process, while the server opens the same file in its own. Tests
  // can therefore add traffic behind the back of a running server.
  explicit Seeder(const std::string& url) {
    auto db = database::Database::New(url);
    EXPECT_TRUE(db.has_value());
    db_ = std::move(*db);
  }

  int64_t Property(const std::string& name) { return db_->AddProperty(name)->ID; }

  // `label` goes into both the operating system and the browser, so that one hostile text reaches
  // the reports on either. The record is filled in by hand instead of being derived from `ua`.
  int64_t Visitor(const std::string& ip, const std::string& ua, TimePoint seen,
                  const std::string& label = "Chrome") {
    auto agent = db_->FindOrMakeUserAgent(ua, [&](std::string_view s) {
      database::UserAgent u;
      u.Value = std::string(s);
      u.OperatingSystem = label;
      u.OperatingSystemVersion = "10";
      u.Browser = label;
      u.BrowserVersion = "1";
      u.DeviceType = "Desktop";
      u.DeviceArch = "Intel";
      u.DeviceBits = "64";
      return u;
    });
    auto visitor = db_->FindOrMakeVisitor(ip, agent->id, 3, seen);
    return visitor->id;
  }

  void Geo(int64_t visitor, const std::string& text) {
    EXPECT_TRUE(db_->SetVisitorGeolocation(visitor, text, "ZZ", text, text));
  }

  // Stores one successful page view. The page is looked up or created first because the entry
  // refers to it by id; a failure to store it fails the test with the storage layer's message.
  void Hit(int64_t property, int64_t visitor, const std::string& path, TimePoint t,
           const std::string& query = "", const std::string& referrer = "") {
    database::RawLogEntry e;
    e.PropertyID = property;
    e.VisitorID = visitor;
    e.Time = t;
    e.Status = 200;
    e.Method = "GET";
    e.PageID = db_->FindOrMakePage(path)->id;
    e.Query = query;
    e.Referrer = referrer;
    auto added = db_->AddRawLogEntry(e);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message());
  }

 private:
  std::unique_ptr<database::Database> db_;
};

// Cut to whole seconds, so times derived from it, such as now() - 24h, carry no fraction unless a
// test adds one.
TimePoint now() {
  return TimePoint(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// "YYYYMMDD" of a UTC day.
std::string utcDate(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Sends `request` as it stands and returns everything the server answers before closing.
std::string rawExchange(int port, const std::string& request) {
  // Reads until the server closes the connection or reading fails. A request therefore has to
  // bring that about, with "Connection: close", with HTTP/1.0 or by drawing an error that closes;
  // on a connection kept alive the loop would go on waiting.
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  ::close(fd);
  return answer;
}

// Resident memory of a process, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line looks like "VmRSS:    5120 kB". Cutting six characters removes the label, and stol
  // skips the blanks and stops before the unit. The result is -1 when there is no such line, for
  // instance after the process has ended.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Counts the lines of `log` that contain `text`.
int countLines(const std::string& log, const std::string& text) {
  int n = 0;
  // Each search starts one character after the last match, so a text that occurs twice in one line
  // adds 2. The log messages and status lines counted in these tests come once per line.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Each test has its own folder with its own database file. Servers started one after the other
// within a test share that file, so what one Seeder stores is there for all of them.
class ServerTest : public ::testing::Test {
 protected:
  std::string dbUrl() const { return "sqlite3://" + dir_.path() + "/hitloom.db"; }

  std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> env = {},
                                       std::vector<std::string> args = {}) {
    // emplace does not replace an existing entry, so a test may pass a DATABASE_URL of its own.
    env.emplace("DATABASE_URL", dbUrl());
    auto server = std::make_unique<ServerProcess>(dir_.path(), FreePort(), env, args);
    // A failed start is reported together with the server's log, which usually names the reason.
    // The object is returned in either case and its destructor clears the process away.
    EXPECT_TRUE(server->WaitReady()) << server->Log();
    return server;
  }

  // Opens a new connection for each call. Tests that want several requests on one client keep an
  // HttpClient themselves.
  static std::optional<HttpReply> get(const ServerProcess& s, const std::string& path,
                                      const Headers& headers = {}) {
    return HttpClient(s.port()).Get(path, headers);
  }

  TempDir dir_;
};

TEST_F(ServerTest, SettingsAreValidatedBeforeAnythingStarts) {
  // The first row breaks three rules at once and expects the complaint about the host, so the host
  // is checked before port and row count. The other rows stand on both sides of each limit, such
  // as 99 and 100.
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;  // empty: accepted
  } cases[] = {
      {{{"WEB_HOST", "   "}, {"WEB_PORT", "0"}, {"DATABASE_ROWS_FETCHED_AT_ONCE", "1"}},
       "unable to start server with an empty host"},
      {{{"WEB_PORT", "0"}}, "server port parameter should be in [1; 65535], it is 0 instead"},
      {{{"WEB_PORT", "65536"}},
       "server port parameter should be in [1; 65535], it is 65536 instead"},
      {{{"DATABASE_ROWS_FETCHED_AT_ONCE", "99"}},
       "rows fetched at once parameter should be in [100; 100000], it is 99 instead"},
      {{{"DATABASE_ROWS_FETCHED_AT_ONCE", "100001"}},
       "rows fetched at once parameter should be in [100; 100000], it is 100001 instead"},
      {{{"DATABASE_ROWS_FETCHED_AT_ONCE", "100"}}, ""},
      {{{"DATABASE_ROWS_FETCHED_AT_ONCE", "100000"}}, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = {{"DATABASE_URL", dbUrl()},
                                              {"WEB_HOST", "127.0.0.1"},
                                              {"WEB_PORT", std::to_string(FreePort())}};
    for (const auto& [k, v] : c.env) env[k] = v;
    // The port is read back from `env` so that WaitReady tries the same one the server was told to
    // use, also in the rows that replace WEB_PORT.
    ServerProcess server(dir_.path(), std::stoi(env["WEB_PORT"]), env);
    if (c.message.empty()) {
      EXPECT_TRUE(server.WaitReady()) << server.Log();
      EXPECT_EQ(server.Stop(), 0);
    } else {
      // A server that refuses its settings has to end by itself, without a signal, and with status
      // 1.
      EXPECT_EQ(server.Wait(10000), 1);
      EXPECT_NE(server.Log().find("error configuring web server: " + c.message), std::string::npos)
          << server.Log();
    }
  }
  // Port 65535 passes validation: the server either listens or reports the listening failure.
  ServerProcess edge(dir_.path(), 65535, {{"DATABASE_URL", dbUrl()}});
  // Neither outcome can be waited for, as it depends on whether the port is free. The pause gives
  // the validation time to run, and the destructor ends the process if it is still there.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(edge.Log().find("error configuring web server"), std::string::npos);
}

TEST_F(ServerTest, ArgumentsAreRefused) {
  // "s" is the short form of the mode. The extra word must lead to status 1 and the usage text,
  // not to a running server.
  auto r = RunHitloom({"s", "x"}, {.cwd = dir_.path(), .env = {{"DATABASE_URL", dbUrl()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("Error: no arguments are accepted in this mode\nUsage:\n\thitloom <server|s>"),
      std::string::npos);
}

TEST_F(ServerTest, AnswersOfTheUrlScheme) {
  {
    auto empty = start();
    auto root = get(*empty, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 404);
    EXPECT_EQ(root->body, "No properties found, create one first");
    EXPECT_EQ(empty->Stop(), 0);
  }
  Seeder seed(dbUrl());
  int64_t pid = seed.Property("site");
  auto server = start();
  const std::string id = std::to_string(pid);

  struct Case {
    std::string method, path;
    int status;
    std::string body;  // exact body; "*" for an HTML page
  } cases[] = {
      {"GET", "/1/last-7/summary/", 200, "*"},
      {"GET", "/1/20231001-20231007/summary/", 200, "*"},
      {"GET", "/1/last-7/exit-pages/?rc=25&q=x", 200, "*"},
      {"GET", "/1/last-7/summary", 301, ""},
      {"GET", "/1/LAST-7/summary/", 404, "Page not found"},
      {"GET", "/1/last-8/summary/", 404, "Page not found"},
      {"GET", "/1/20231340-20231350/summary/", 404, "Page not found"},
      {"GET", "/1/2023100-20231007/summary/", 404, "Page not found"},
      {"GET", "/99999999999999999999/last-7/summary/", 404, "Page not found"},
      {"GET", "/1/99990101-99991231/summary/", 404, "Page not found"},
      {"GET", "/1/20261231-16790101/summary/", 404, "Page not found"},
      {"GET", "/1/17000101-19891231/summary/", 404, "Page not found"},
      {"GET", "/1/20231007-20231001/summary/", 200, "*"},
      {"GET", "/2/last-7/summary/", 404, "Server error"},
      {"GET", "/1/last-7/no-such-report/", 404, "Page is not found\n"},
      {"POST", "/1/last-7/summary/", 405, "Method Not Allowed"},
      {"GET", "/nothing.txt", 404, "Page is not found\n"},
      {"GET", "/../templates/main.html", 404, "Page is not found\n"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404, "Page is not found\n"},
  };
  HttpClient client(server->port());
  for (const auto& c : cases) {
    auto res = c.method == "GET" ? client.Get(c.path) : client.Post(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.body == "*") {
      EXPECT_NE(res->body.find("<!DOCTYPE html>"), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    }
  }
  // HEAD is GET without the body: same status, same length.
  auto head = client.Head("/1/last-7/summary/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Type"), "text/html; charset=utf-8");
  auto headIcon = client.Head("/favicon.ico");
  ASSERT_TRUE(headIcon);
  EXPECT_EQ(headIcon->status, 200);
  EXPECT_EQ(headIcon->Header("Content-Length"),
            std::to_string(client.Get("/favicon.ico")->body.size()));

  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 303);
  EXPECT_EQ(root->Header("Location"), "/" + id + "/last-7/summary/");

  auto icon = client.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body.substr(0, 4), std::string("\0\0\1\0", 4));

  EXPECT_NE(server->Log().find("Error getting aggregator: Error getting property by id"),
            std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerTest, RedirectAndCrossOriginLayers) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start({{"CORS_ORIGINS", "*"}});
  HttpClient client(server->port());
  // Property 3 does not exist, and the answer is still a redirect and not a 404: the redirect is
  // decided before the address is looked at as a report.
  auto redirected = client.Get("/3/last-7/summary/?rc=25", {{"X-Forwarded-Proto", "http"}});
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 301);
  // Host and port come from the request's Host header, so the port of the test server reappears
  // behind https.
  EXPECT_EQ(redirected->Header("Location"),
            fmt::format("https://127.0.0.1:{}/3/last-7/summary/?rc=25", server->port()));
  // The path as sent: an encoded line break stays encoded. (Read raw: the client library would
  // decode the Location value.)
  const std::string raw =
      rawExchange(server->port(),
                  "GET /a%0D%0ASet-Cookie:%20x=1 HTTP/1.1\r\nHost: h.example\r\n"
                  "X-Forwarded-Proto: http\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 301")) << raw;
  EXPECT_NE(raw.find("\r\nLocation: https://h.example/a%0D%0ASet-Cookie:%20x=1\r\n"),
            std::string::npos)
      << raw;
  // Had the line break been decoded, the rest of the path would have become a header line of its
  // own.
  EXPECT_EQ(raw.find("\r\nSet-Cookie"), std::string::npos);
  // Only the exact lower-case "http" redirects. Any other value, "HTTP" included, is served as
  // usual.
  for (const char* proto : {"https", "HTTP"}) {
    auto served = client.Get("/1/last-7/summary/", {{"X-Forwarded-Proto", proto}});
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << proto;
  }

  auto withOrigin = client.Get("/1/last-7/summary/", {{"Origin", "https://other.example"}});
  ASSERT_TRUE(withOrigin);
  EXPECT_EQ(withOrigin->Header("Access-Control-Allow-Origin"), "*");
  auto without = client.Get("/1/last-7/summary/");
  ASSERT_TRUE(without);
  // With "*" configured, the header still appears only in answers to requests that name an origin.
  EXPECT_FALSE(without->HasHeader("Access-Control-Allow-Origin"));

  // The same rules as for the layer on its own, here through the running server: a method not
  // taken gives 405, a header not taken gives 403, and content-type with PUT is granted.
  struct Case {
    Headers headers;
    int status;
  } preflights[] = {
      {{{"Origin", "o"}, {"Access-Control-Request-Method", "DELETE"}}, 405},
      {{{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type,x-custom"}},
       403},
      {{{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       200},
  };
  for (const auto& c : preflights) {
    auto res = client.Send("OPTIONS", "/1/last-7/summary/", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // What is allowed is spelled out only in the granted answer, with the header name in its
    // canonical spelling.
    if (c.status == 200) {
      EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "PUT");
      EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
    }
  }
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerTest, FingerprintedAssets) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start();
  HttpClient client(server->port());
  auto page = client.Get("/1/last-7/summary/");
  ASSERT_TRUE(page);
  // Group 1 is the whole address as the page links it and group 2 the six hex digits inside it.
  // The matches point into page->body, so `page` has to stay alive while they are used.
  std::smatch css, js;
  ASSERT_TRUE(
      std::regex_search(page->body, css, std::regex("href=\"(/styles-([0-9a-f]{6})\\.css)\"")));
  ASSERT_TRUE(std::regex_search(page->body, js, std::regex("src=\"(/main-([0-9a-f]{6})\\.js)\"")));
  struct Asset {
    std::string fingerprinted, digest, plain, type;
  } assets[] = {{css[1], css[2], "/styles.css", "text/css; charset=utf-8"},
                {js[1], js[2], "/main.js", "text/javascript; charset=utf-8"}};
  for (const auto& a : assets) {
    auto res = client.Get(a.fingerprinted);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Type"), a.type);
    // Fingerprinted files may be read from any origin although no origin is configured for this
    // server. The same file under its plain name carries no such header.
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(res->body.data()), res->body.size(), digest);
    // The fingerprint is the first three bytes of the content's SHA-1 in hex: bytes 0a, ff and 03
    // would give "0aff03". New content thus gets a new address, and a stale copy in a browser
    // cache is not asked for any more.
    EXPECT_EQ(fmt::format("{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2]), a.digest);
    auto plain = client.Get(a.plain);
    ASSERT_TRUE(plain);
    // Both names deliver the same bytes, so a page may link either one.
    EXPECT_EQ(plain->body, res->body);
    EXPECT_FALSE(plain->HasHeader("Access-Control-Allow-Origin"));
    auto post = client.Post(a.fingerprinted);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
  }
  auto map = client.Get("/main.js.map");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->status, 200);
  EXPECT_NE(page->body.find("\n"), std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerTest, EverySignalEndsTheServerInOrder) {
  // A new server for each signal, over the same database file. Status 0 shows that the signal was
  // handled, since a process killed by it would make Stop return -1. The log lines then show that
  // the shutdown went through the web server and the cron service.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    auto server = start();
    EXPECT_EQ(server->Stop(sig), 0) << sig;
    const std::string log = server->Log();
    for (const char* line : {"cron service started", "starting web server...",
                             "Shutdown signal received...", "cron service stopped", "finished"})
      EXPECT_NE(log.find(line), std::string::npos) << sig << ": " << line << "\n" << log;
  }
}

// Days are half-open: a page view in the last second of a day, after 23:59:59, is in that day
// (formats with fractions of seconds make this common), and the next midnight is not.
TEST_F(ServerTest, TheLastSecondOfADayIsInItsDay) {
  Seeder seed(dbUrl());
  const int64_t pid = seed.Property("site");
  // Midnight UTC at the start of a day that is over, as is the day after it except for its last
  // hours at most. Explicit dates in an address are UTC days, so the test needs no zone of its
  // own.
  const TimePoint day(std::chrono::floor<std::chrono::days>(now() - 48h));
  const int64_t v = seed.Visitor("10.0.0.9", "UA late", day);
  // Half a second before midnight. A range that ended at 23:59:59 would lose this page view, one
  // that included the next midnight would also show the other.
  seed.Hit(pid, v, "/late-page", day + 23h + 59min + 59s + 500ms);
  seed.Hit(pid, v, "/next-midnight", day + 24h);
  auto server = start();
  struct Case {
    TimePoint day;
    std::string shown, hidden;
  } cases[] = {{day, "/late-page", "/next-midnight"}, {day + 24h, "/next-midnight", "/late-page"}};
  // The same two page views are asked for day by day, and each has to appear on its own day and be
  // missing from the other.
  for (const auto& c : cases) {
    const std::string date = utcDate(c.day);
    // The same date twice asks for a single day: the range runs to the midnight after its last
    // date.
    auto page = get(*server, fmt::format("/{}/{}-{}/all-pages/", pid, date, date));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(c.shown), std::string::npos) << date;
    EXPECT_EQ(page->body.find(c.hidden), std::string::npos) << date;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// Builds read the copy of page requests kept next to the SQLite file: made by the first server,
// brought up to date by the next after an import; a folder that cannot be made leaves the copy
// unused, with one warning, and the pages as they are.
TEST_F(ServerTest, BuildsReadTheStoreNextToTheSqliteFile) {
  Seeder seed(dbUrl());
  const int64_t pid = seed.Property("site");
  const TimePoint day(std::chrono::floor<std::chrono::days>(now() - 48h));
  seed.Hit(pid, seed.Visitor("10.0.0.1", "UA one", day), "/first-page", day + 10h);
  const std::string path = fmt::format("/{}/{}-{}/all-pages/", pid, utcDate(day), utcDate(day));
  const std::string store = dir_.path() + "/hitloom.db.cache";
  auto monthFiles = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store, ec))
      if (e.path().extension() == ".month") names.push_back(e.path().filename().string());
    return names;
  };

  auto server = start();
  auto first = get(*server, path);
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("/first-page"), std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
  const std::string month = utcDate(day).substr(0, 6) + ".month";
  EXPECT_EQ(monthFiles(), std::vector<std::string>{month});

  seed.Hit(pid, seed.Visitor("10.0.0.2", "UA two", day), "/second-page", day + 11h);
  server = start();
  auto again = get(*server, path);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("/first-page"), std::string::npos);
  EXPECT_NE(again->body.find("/second-page"), std::string::npos);
  EXPECT_EQ(server->Stop(), 0);

  server = start({{"CACHE_DIRECTORY", store + "/1/" + month + "/below"}});
  auto unused = get(*server, path);
  ASSERT_TRUE(unused);
  auto withoutFooter = [](const std::string& body) {
    return body.substr(0, body.find("<div id=\"footer\">"));
  };
  EXPECT_EQ(withoutFooter(unused->body), withoutFooter(again->body));
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(countLines(server->Log(), "page-request store"), 1) << server->Log();
}

// A server that cannot listen has failed to start: status 1, so that a supervisor restarts it.
TEST_F(ServerTest, AListeningFailureEndsWithAFailureStatus) {
  // Holds its port for as long as the second server tries to take it.
  auto first = start();
  ServerProcess taken(dir_.path(), first->port(),
                      {{"DATABASE_URL", dbUrl()}, {"WEB_PORT", std::to_string(first->port())}});
  // Valid settings, so the process gets as far as listening. It has to end by itself with status 1
  // instead of staying up without a port.
  EXPECT_EQ(taken.Wait(20000), 1);
  EXPECT_NE(taken.Log().find("web server error: "), std::string::npos) << taken.Log();
  EXPECT_NE(taken.Log().find("Address already in use"), std::string::npos) << taken.Log();
  EXPECT_EQ(first->Stop(), 0);
  // An address of no local interface (a documentation network).
  ServerProcess foreign(dir_.path(), FreePort(),
                        {{"DATABASE_URL", dbUrl()}, {"WEB_HOST", "192.0.2.1"}});
  EXPECT_EQ(foreign.Wait(20000), 1);
  EXPECT_NE(foreign.Log().find("web server error: listen tcp 192.0.2.1:"), std::string::npos)
      << foreign.Log();
}

TEST_F(ServerTest, OneBuildPerPropertyAndRange) {
  Seeder seed(dbUrl());
  int64_t pid = seed.Property("site");
  // A day ago lies inside the last seven days whatever the local zone, so the test does not depend
  // on the hour it runs at.
  const TimePoint day = now() - 24h;
  seed.Hit(pid, seed.Visitor("10.0.0.1", "UA one", day), "/first-page", day);
  auto server = start();
  const std::string base = fmt::format("/{}/last-7/", pid);
  // This request makes the server build the data for the property and the range last-7. What is
  // stored afterwards cannot be part of that build.
  auto first = get(*server, base + "all-pages/");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("/first-page"), std::string::npos);

  // Stored after the build: invisible to every report of the cached range, whatever the view.
  seed.Hit(pid, seed.Visitor("10.0.0.2", "UA two", day + 1h), "/second-page", day + 1h);
  // The three addresses differ in report, row count, search text and sorting but share property
  // and range. If one of them led to a new build, the second page would show up.
  for (const std::string& path : {base + "all-pages/?rc=25", base + "landing-pages/",
                                  base + "exit-pages/?q=page&sc=Pageviews"}) {
    auto res = get(*server, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.find("/second-page"), std::string::npos) << path;
  }
  // The same days as explicit dates are another cache entry, built now.
  auto dates = get(
      *server, fmt::format("/{}/{}-{}/all-pages/", pid, utcDate(day - 72h), utcDate(now() + 24h)));
  ASSERT_TRUE(dates);
  // The page is in the database and visible to a new build, which proves that the cache and not a
  // failed write kept it out above.
  EXPECT_NE(dates->body.find("/second-page"), std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerTest, LogTextIsShownAsTextOnEveryPage) {
  Seeder seed(dbUrl());
  int64_t pid = seed.Property(std::string("site ") + kPayload);
  const TimePoint day = now() - 24h;
  // Adds both kinds of quotes and an ampersand to the payload, so an escape that covers only some
  // of these characters is noticed.
  const std::string hostile = std::string(kPayload) + " 'single' \"double\" & more";
  int64_t visitor = seed.Visitor("10.0.0.3", "Mozilla " + hostile, day, hostile);
  seed.Geo(visitor, hostile);
  // One value carries the payload raw, one a percent-encoded quote and one a percent-encoded
  // script. The last two become markup only after decoding, so escaping has to come after it.
  const std::string query =
      "utm_source=" + std::string(kPayload) +
      "&utm_medium=a%22b&utm_campaign=%3Cscript%3Ealert(%22xss%22)%3C/script%3E";
  seed.Hit(pid, visitor, "/p" + hostile, day, query,
           "https://evil.example/" + std::string(kPayload) + "?a=1&b=\"2\"");
  // A second page ten seconds later belongs to the same visit. The landing page and the exit page
  // then differ, and both carry the hostile text.
  seed.Hit(pid, visitor, "/next" + hostile, day + 10s, "", "https://evil.example/x");

  auto server = start();
  // Each report draws on other columns: places, browsers, referrers, campaigns or pages. The
  // hostile text was stored in all of these so that no list is tested with harmless values only.
  const char* reports[] = {"summary",      "location",  "new-vs-returning", "browser-os",
                           "device-types", "channels",  "source-medium",    "referrals",
                           "campaigns",    "all-pages", "landing-pages",    "exit-pages"};
  for (const char* report : reports) {
    // The last two views also send script text as the search, which a page may show again in its
    // own form.
    for (const char* view : {"", "?q=%3Cscript%3E&d2=browser", "?q=%3Cscript%3Ealert&s=1"}) {
      const std::string path = fmt::format("/{}/last-7/{}/{}", pid, report, view);
      auto res = get(*server, path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path;
      // Two marks of raw output: the first finds an unescaped beginning, the second an unescaped
      // end with its quotes, as could be left over when only part of the text is handled.
      EXPECT_EQ(res->body.find("<script>alert"), std::string::npos) << path;
      EXPECT_EQ(res->body.find("\"xss\")</script>"), std::string::npos) << path;
    }
  }
  // Shown, escaped, where the report lists it.
  auto pages = get(*server, fmt::format("/{}/last-7/all-pages/", pid));
  ASSERT_TRUE(pages);
  // The absence of raw text alone would also hold for an empty report. This line proves that the
  // path is listed, with < turned into &lt;.
  EXPECT_NE(pages->body.find("/p&lt;script&gt;alert("), std::string::npos);
  EXPECT_EQ(pages->body.find("'single'"), std::string::npos);
  EXPECT_EQ(pages->body.find("\"double\""), std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerTest, DemonstrationDataIsGeneratedAndStable) {
  Seeder seed(dbUrl());
  seed.Property("real name");
  std::string first;
  // Two separate processes have to generate the same numbers, so the data cannot depend on
  // anything that lives in one process, such as a random start value.
  for (int run = 0; run < 2; ++run) {
    auto server = start({}, {"--fake"});
    auto res = get(*server, "/1/last-7/new-vs-returning/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // In demonstration mode names are replaced by numbered ones, and the stored name must not
    // appear anywhere on the page.
    EXPECT_NE(res->body.find(">Website #1</option>"), std::string::npos);
    EXPECT_EQ(res->body.find("real name"), std::string::npos);
    std::smatch data;
    // In this regular expression a dot does not match a line break, so the chart's JSON has to
    // stand on one line.
    ASSERT_TRUE(std::regex_search(
        res->body, data,
        std::regex(
            "<script type=\"application/json\" id=\"daily-chart-config\">(\\{.*\\})</script>")));
    EXPECT_NE(data[1].str().find("\"Sessions\":"), std::string::npos);
    // The first run's text is copied into a string declared outside the loop, because `data`
    // refers to a body that is gone when the run ends.
    if (run == 0)
      first = data[1];
    else
      EXPECT_EQ(data[1].str(), first);
    // Generated traffic does not make up properties: an id that is not in the database is an error
    // here too.
    auto missing = get(*server, "/7/last-7/summary/");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "Server error");
    EXPECT_EQ(server->Stop(), 0);
  }
  std::smatch users;
  // Takes the first session count in the chart data and requires at least 1000, so that an empty
  // or nearly empty chart does not pass as stable.
  ASSERT_TRUE(std::regex_search(first, users, std::regex("\"Sessions\":([0-9]+)")));
  EXPECT_GE(std::stoi(users[1]), 1000);
}

// Waits out one run of the minute job: a cache timeout of 0 empties the cache at every cleanup,
// and every cleanup drops the property list.
TEST_F(ServerTest, CleanupRefreshesDataAndPropertiesWithinAMinute) {
  Seeder seed(dbUrl());
  int64_t pid = seed.Property("first");
  const TimePoint day = now() - 24h;
  seed.Hit(pid, seed.Visitor("10.0.0.1", "UA one", day), "/before", day);
  auto server = start({{"CACHE_TIMEOUT", "0"}});
  const std::string path = fmt::format("/{}/last-7/all-pages/", pid);
  // Puts both the property list and the range into the server's memory. Only then are the second
  // site and the new page view stored, so they can appear only after a cleanup.
  auto before = get(*server, path);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body.find("second site"), std::string::npos);

  seed.Property("second site");
  seed.Hit(pid, seed.Visitor("10.0.0.2", "UA two", day + 1h), "/after", day + 1h);
  bool refreshed = false;
  // 75 tries a second apart leave some room beyond the minute. Both signs have to be on the same
  // page, since the property list and the traffic data are refreshed separately.
  for (int i = 0; i < 75 && !refreshed; ++i) {
    std::this_thread::sleep_for(1s);
    auto res = get(*server, path);
    ASSERT_TRUE(res);
    refreshed = res->body.find("second site") != std::string::npos &&
                res->body.find("/after") != std::string::npos;
  }
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(server->Stop(), 0);
}

// Idle keep-alive connections and silent sockets cost no thread: a new client is answered at once,
// and a shutdown closes them without waiting for their timeouts.
TEST_F(ServerTest, IdleConnectionsNeitherBlockClientsNorShutdown) {
  auto server = start();
  std::vector<int> fds;
  // Each of these connections is served one request and then left open. The 50 that follow never
  // send a byte, so the server holds 250 connections that want nothing.
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectLoopback(server->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(FetchKeepAlive(fd, "/favicon.ico")) << i;
  }
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectLoopback(server->port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const auto asked = std::chrono::steady_clock::now();
  // If each open connection occupied a thread, this request would have to wait for one to time
  // out, far beyond the one second allowed.
  auto res = HttpClient(server->port(), 1000).Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  const auto stopping = std::chrono::steady_clock::now();
  // Stop returns -1 when its two seconds run out, so status 0 already shows a timely and orderly
  // end.
  EXPECT_EQ(server->Stop(SIGTERM, 2000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  // Closed only after the shutdown: the server had to end with all of these connections still open
  // on the client's side.
  for (int fd : fds) ::close(fd);
}

// Nothing a client sends is buffered beyond the header limit, and no request body is read.
TEST_F(ServerTest, OverlongRequestsAndBodiesAreRefused) {
  auto server = start();
  // One header of 9000 characters goes beyond the limit and gives 431. A declared body is refused
  // with 413, whatever the method would have led to. "BAD REQUEST" has two words where a request
  // line has three.
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", "431"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", "413"},
      // Any Transfer-Encoding is a framing this server does not read.
      {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "400"},
      {"BAD REQUEST\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    const std::string answer = rawExchange(server->port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 80);
  }

  // A 64 MiB request line without a line feed: the server stops reading early, memory stays flat.
  const long before = residentKiB(server->pid());
  int fd = ConnectLoopback(server->port());
  ASSERT_GE(fd, 0);
  // Sent 64 times below, which makes 64 MiB without a single line feed, so the server never sees
  // the end of the request line.
  const std::string chunk(1 << 20, 'a');
  size_t sent = 0;
  const std::string start = "GET /";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  // A server that stops reading without closing leaves the socket's buffers full, and send would
  // then block for good. With this limit it fails after five seconds and ends the loop.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (int i = 0; i < 64; ++i) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error result. Without it the
    // signal SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // The wanted way out: the connection was closed or nothing more was accepted. Partial sends
    // are added up by what was really taken.
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(fd);
  // `sent` also counts bytes that only reached the kernel's buffers, so the test asks for less
  // than the full 64 MiB and not for an exact limit.
  EXPECT_LT(sent, size_t(64) << 20) << "the server read the whole line";
  // Both values are in KiB, so growth has to stay below 16 MiB, a quarter of what was offered.
  EXPECT_LT(residentKiB(server->pid()) - before, 16 * 1024);
  // The refused connection must not have harmed the server: the next client is answered as usual.
  auto res = get(*server, "/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(server->Stop(), 0);
}

// Builds run off the request threads: concurrent misses of one range share one build, and a
// cached page is answered while another range is being built.
TEST_F(ServerTest, CachedPagesDoNotWaitForBuilds) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start({}, {"--fake"});
  // Builds a single day first, so that this range is in the cache before the long build starts.
  auto cached = get(*server, "/1/20240101-20240101/summary/");
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->status, 200);

  // Half a year of generated traffic takes seconds to build, far longer than a cached page.
  std::atomic<int> bigDone{0};
  // Three clients ask for the same long range at the same time. Each has its own thread because
  // `get` blocks until the answer is there.
  std::vector<std::future<int>> big;
  for (int i = 0; i < 3; ++i)
    big.push_back(std::async(std::launch::async, [&] {
      auto r = get(*server, "/1/20230101-20230630/all-pages/");
      // Counts answers of any status. It is atomic because three threads write it while the test
      // thread reads it.
      ++bigDone;
      // 0 stands for no reply at all, which the comparison with 200 and 503 below reports as a
      // failure.
      return r ? r->status : 0;
    }));
  // Gives the three requests time to reach the server and start their build before the cached page
  // is asked for.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  // Another report of the range built first, so it needs no build of its own.
  auto hit = get(*server, "/1/20240101-20240101/all-pages/");
  const auto took = std::chrono::steady_clock::now() - asked;
  // Read at once after the cached page arrived. 0 proves that it overtook the three long requests
  // and did not queue behind them.
  const int doneWhenHitAnswered = bigDone;
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  // Slower than the time a report may take, the build still answers 503 and lands in the cache.
  for (auto& b : big) EXPECT_THAT(b.get(), ::testing::AnyOf(200, 503));
  EXPECT_EQ(doneWhenHitAnswered, 0)
      << "the cached page took " << std::chrono::duration_cast<std::chrono::milliseconds>(took)
      << " and came after the build";
  // A build that outlived its requests still lands, once: wait for it (bounded).
  for (int i = 0; i < 1200 && countLines(server->Log(), "aggregator built") < 2; ++i)
    std::this_thread::sleep_for(100ms);
  // One build for the single day and one for the half year. Three simultaneous requests and the
  // second report of the cached day must not have added any. The wait above is limited to 1200
  // steps of 100 ms, two minutes.
  EXPECT_EQ(countLines(server->Log(), "aggregator built"), 2) << server->Log();
  EXPECT_EQ(server->Stop(), 0);
}

// With a budget of 1 MiB the cache keeps only the most recent of many small builds.
TEST_F(ServerTest, TheCacheBudgetDropsTheLeastRecentlyUsedBuilds) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start({{"CACHE_MEMORY", "1"}});
  // Asks for a single day of January 2023: day 1 gives /1/20230101-20230101/summary/. The
  // two-digit format keeps the dates at eight digits. ASSERT_TRUE leaves only this lambda, which
  // is why it returns nothing.
  auto page = [&](int day) {
    auto res = get(*server, fmt::format("/1/202301{:02d}-202301{:02d}/summary/", day, day));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  };
  for (int day = 1; day <= 30; ++day) page(day);
  // The number of builds in the log shows whether an answer came from the cache: it grows by one
  // for each miss and stays the same for a hit. Thirty different ranges mean thirty misses.
  EXPECT_EQ(countLines(server->Log(), "aggregator built"), 30);
  page(30);  // the most recent is kept
  EXPECT_EQ(countLines(server->Log(), "aggregator built"), 30);
  page(1);  // the oldest was dropped
  // Day 1 had to be built again, so the budget had pushed it out, although a site without traffic
  // makes for small builds.
  EXPECT_EQ(countLines(server->Log(), "aggregator built"), 31);
  EXPECT_EQ(server->Stop(), 0);
}

// No other site's page may read the statistics unless the operator names it: by default no
// answer carries an allow header, preflights included.
TEST_F(ServerTest, CrossOriginReadsNeedAConfiguredOrigin) {
  Seeder seed(dbUrl());
  seed.Property("site");
  // `allow` and `vary` are the exact header values expected, empty when the header has to be
  // missing. With a list, the matching origin is echoed; with "*", the star itself is sent.
  struct Case {
    std::string setting, origin;
    std::string allow, vary;
  } cases[] = {
      {"", "https://evil.example", "", ""},
      {"*", "https://any.example", "*", ""},
      {"https://stats.example, http://localhost:3000", "http://localhost:3000",
       "http://localhost:3000", "Origin"},
      {"https://stats.example", "https://evil.example", "", "Origin"},
  };
  for (const auto& c : cases) {
    // The setting is passed as SERVER_CORS_ORIGINS here and as CORS_ORIGINS further down, so both
    // names have to be read.
    auto server = start({{"SERVER_CORS_ORIGINS", c.setting}});
    HttpClient client(server->port());
    auto page = client.Get("/1/last-7/summary/", {{"Origin", c.origin}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Access-Control-Allow-Origin"), c.allow) << c.setting;
    // Once a list is configured, Vary is sent to refused origins too, since a cached answer
    // without the allow header must not be reused for a listed origin.
    EXPECT_EQ(page->Header("Vary"), c.vary) << c.setting;
    auto preflight = client.Send("OPTIONS", "/1/last-7/summary/",
                                 {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(preflight);
    // A preflight from an origin that is not allowed still gets 200. The browser refuses because
    // the allow header is missing, not because of the status.
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), c.allow) << c.setting;
    EXPECT_EQ(server->Stop(), 0);
  }
  ServerProcess bad(dir_.path(), FreePort(),
                    {{"DATABASE_URL", dbUrl()}, {"CORS_ORIGINS", "https://a.example/path"}});
  // An origin with a path stops the start with status 1, so a mistyped setting is noticed at once
  // and does not quietly match nothing.
  EXPECT_EQ(bad.Wait(10000), 1);
  EXPECT_NE(bad.Log().find("error configuring web server: server cors origins parameter: cors "
                           "origin \"https://a.example/path\" is neither"),
            std::string::npos)
      << bad.Log();
}

// Requests framed or addressed in ways that could smuggle a second request, or that no route
// takes, as raw bytes on the wire. Every answer that closes the connection is the only answer.
TEST_F(ServerTest, RequestFramingMethodsAndTargets) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start();
  // A complete second request placed directly behind the first. If the server misjudged where the
  // first one ends and read on, it would answer this one as well, and a second status line would
  // appear.
  const std::string smuggled = "GET /favicon.ico HTTP/1.1\r\nHost: a\r\n\r\n";
  // HTTP/1.1 needs exactly one Host, so none and two are both refused, while HTTP/1.0 may go
  // without. In the rows with a full URL as target, its host counts and not the Host header: the
  // redirect leads to a.example although the header says b.
  struct Case {
    std::string request;
    std::string status;
    std::string header;  // a header line the answer must carry, or ""
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "400",
       "Connection: close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" +
           smuggled,
       "400", "Connection: close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       "400", "Connection: close"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "400", "Connection: close"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400", "Connection: close"},
      {"GET /favicon.ico HTTP/1.0\r\n\r\n", "200", ""},
      {"GET http://a.example/favicon.ico HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", "200",
       "Content-Type: image/vnd.microsoft.icon"},
      {"GET http://a.example/1/last-7/summary/?rc=25 HTTP/1.1\r\nHost: b\r\n"
       "X-Forwarded-Proto: http\r\nConnection: close\r\n\r\n",
       "301", "Location: https://a.example/1/last-7/summary/?rc=25"},
      {"FOO /favicon.ico HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "501", ""},
      {"DELETE /1/last-7/summary/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "405",
       "Allow: GET, HEAD, OPTIONS"},
      {"HEAD /1/last-7/summary/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "200",
       "Content-Type: text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string answer = rawExchange(server->port(), c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << c.request << "\n" << answer.substr(0, 200);
    // In "HTTP/1.1 400 ..." the status begins after nine characters and is three digits long.
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.request << "\n" << answer.substr(0, 200);
    // Exactly one status line: the refused request is answered, and what follows it on the
    // connection is not.
    EXPECT_EQ(countLines(answer, "HTTP/1."), 1) << c.request << "\n" << answer.substr(0, 400);
    if (!c.header.empty()) {
      // The line breaks on both sides make this a comparison with a whole header line, not with
      // part of a longer one.
      EXPECT_NE(answer.find("\r\n" + c.header + "\r\n"), std::string::npos)
          << c.request << "\n"
          << answer.substr(0, 400);
    }
  }
  // HEAD: the headers of GET, no body.
  const std::string head = rawExchange(
      server->port(), "HEAD /1/last-7/summary/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The blank line that closes the headers has to be the last thing received; a single byte of a
  // body would come after it.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(server->Stop(), 0);
}

// The HTTPS redirect leads only to this site: the target must be a path and Host a host.
TEST_F(ServerTest, TheHttpsRedirectTakesOnlyPathsAndHosts) {
  // No property is stored because the test ends at the redirect or the refusal and never reaches a
  // report.
  auto server = start();
  // The rows put "@" into the target or the host, or a slash behind the port. An ordinary host
  // with a port is the last row, so that refusing everything would not pass.
  struct Case {
    std::string target, host, status;
  } cases[] = {
      {"@evil.example/", "good.example", "400"},
      {"/x", "good.example@evil.example", "400"},
      {"/x", "good.example:443/", "400"},
      {"/x", "good.example:8443", "301"},
  };
  for (const auto& c : cases) {
    // Written as raw bytes so that target and Host reach the server exactly as the row has them,
    // unaltered by a client library.
    const std::string answer =
        rawExchange(server->port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                        "\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.target << " " << c.host << "\n"
                                                            << answer;
    // The foreign name must not appear anywhere in the answer, not in a header and not in the text
    // of the error either.
    EXPECT_EQ(answer.find("evil.example"), std::string::npos) << answer;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// Every answer, the HTTP layer's own errors included, tells the browser not to sniff types, not
// to send the address to other sites, not to run inline script and not to be framed.
TEST_F(ServerTest, SecurityHeadersOnEveryAnswer) {
  Seeder seed(dbUrl());
  seed.Property("site");
  auto server = start();
  // Includes the blank line that ends the headers. The requests without it are refused by the
  // server, which then closes the connection itself, so rawExchange returns for them too.
  const std::string close = "Connection: close\r\n\r\n";
  // Chosen so that different parts of the server produce the answer: a report, the redirect to it,
  // a file, two kinds of 404, the HTTPS redirect, a refused method, a preflight and the errors
  // raised while the request is still being read.
  const std::string requests[] = {
      "GET /1/last-7/summary/ HTTP/1.1\r\nHost: a\r\n" + close,
      "GET / HTTP/1.1\r\nHost: a\r\n" + close,
      "GET /favicon.ico HTTP/1.1\r\nHost: a\r\n" + close,
      "GET /nothing HTTP/1.1\r\nHost: a\r\n" + close,
      "GET /1/LAST-7/summary/ HTTP/1.1\r\nHost: a\r\n" + close,
      "GET /x HTTP/1.1\r\nHost: a\r\nX-Forwarded-Proto: http\r\n" + close,
      "POST /x HTTP/1.1\r\nHost: a\r\n" + close,
      "OPTIONS /x HTTP/1.1\r\nHost: a\r\n" + close,
      "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
      "GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "BAD REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
  };
  for (const std::string& request : requests) {
    const std::string answer = rawExchange(server->port(), request);
    // Keeps the line break of the last header line but drops the blank line and the body. Each
    // header then stands between two line breaks, as the searches below expect, and text in a body
    // cannot match.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    // Adds the request's beginning and the status to each failure below, because the checks
    // themselves do not show which of the requests they belong to.
    SCOPED_TRACE(request.substr(0, 60) + " -> " + head.substr(0, 12));
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos) << head;
    const size_t csp = head.find("\r\nContent-Security-Policy: ");
    ASSERT_NE(csp, std::string::npos) << head;
    // Cuts out the policy line alone, from its name to the next line break; the 2 skips the line
    // break in front of it.
    const std::string policy = head.substr(csp + 2, head.find("\r\n", csp + 2) - csp - 2);
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    // Either keyword would loosen the policy: the first lets inline script run again, the second
    // lets text be executed as code.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// The server's peak resident memory so far, in MiB (VmHWM).
int64_t peakMiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) / 1024;
  return -1;
}

// Exports are written as they are read: many at once, and readers that never read, keep the
// server within its cache budget and a bounded margin, while what is exported stays whole. Each
// export here is a file of several MiB that the server once held whole, with its table, per
// request.
TEST_F(ServerTest, ManyLargeExportsAndStalledReadersKeepTheServersMemoryBounded) {
  constexpr int kPages = 60000;
  {
    std::ofstream log(dir_.path() + "/access.log");
    const std::time_t start = 1717200000;  // 2024-06-01, UTC
    for (int i = 0; i < kPages; ++i) {
      // A visitor's pages a few seconds apart, as a person reads them.
      const std::string ip = fmt::format("10.1.{}.{}", i / 13 / 250, i / 13 % 250);
      const std::time_t at = start + std::time_t(i) * 6;
      std::tm parts{};
      gmtime_r(&at, &parts);
      char when[64];
      std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &parts);
      constexpr const char* kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Firefox/116.0";
      log << fmt::format(
          "{} - - [{}] \"GET /article/{}/a-title-of-some-words HTTP/1.1\" 200 900 "
          "\"https://site{}.example/story/{}\" \"{}\"\n",
          ip, when, i, i % 997, i, kAgent);
      // A visitor that fetched no resource counts as automated.
      if (i % 13 == 0)
        log << fmt::format("{} - - [{}] \"GET /app.css HTTP/1.1\" 200 10 \"-\" \"{}\"\n", ip, when,
                           kAgent);
    }
  }
  const RunOptions options{.cwd = dir_.path(), .env = {{"DATABASE_URL", dbUrl()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  auto imported = RunHitloom({"import", "site", dir_.path() + "/access.log"}, options);
  ASSERT_EQ(imported.status, 0) << imported.err;

  constexpr int64_t kBudgetMiB = 64;
  auto server = start({{"CACHE_MEMORY", std::to_string(kBudgetMiB)}});
  const std::string path = "/1/20240601-20240630/all-pages/export.json?d2=referrer";
  auto warm = HttpClient(server->port(), 60000).Get(path);
  ASSERT_TRUE(warm && warm->status == 200);
  ASSERT_GT(warm->body.size(), size_t(8) << 20) << imported.err;

  std::vector<std::future<std::optional<HttpReply>>> exports;
  for (int i = 0; i < 24; ++i)
    exports.push_back(std::async(std::launch::async,
                                 [&] { return HttpClient(server->port(), 60000).Get(path); }));
  int whole = 0;
  for (auto& e : exports) {
    auto reply = e.get();
    ASSERT_TRUE(reply);
    if (reply->status == 200) {
      ++whole;
      EXPECT_EQ(reply->body, warm->body);
    } else {
      EXPECT_EQ(reply->status, 503);
      EXPECT_EQ(reply->Header("Retry-After"), "5");
    }
  }
  EXPECT_GE(whole, 1);

  // Readers that send their request and never read: each holds the server's piece at most.
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectLoopback(server->port());
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd, get.data(), get.size(), 0), ssize_t(get.size()));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(3s);
  const int64_t peak = peakMiB(server->pid());
  for (int fd : stalled) ::close(fd);
  EXPECT_GT(peak, 0);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer's shadow memory and quarantine of freed blocks say nothing of the server's.
  EXPECT_LT(peak, kBudgetMiB + 256) << "peak resident memory in MiB";
#endif
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace hitloom::testing
