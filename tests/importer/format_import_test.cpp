// Importing the same requests written in every format stores the same rows as the combined log;
// what import says when the format is wrong; and one log of many hosts imported by host.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

// The generator's log of `lines` requests in `format`.
std::string generated(const std::string& format, int lines = 4000) {
  // The day span, end date and seed are fixed, so two calls that differ only in `format` are meant
  // to describe the same requests; every row comparison below rests on that. The command goes
  // through a shell and `format` is not quoted, so pass plain words such as "nginx" here and keep
  // definitions full of `$` and quotes, such as kNginx, for the import's arguments.
  std::string command = std::string(HITLOOM_LOGGEN) + " --lines " + std::to_string(lines) +
                        " --days 3 --end 2023-10-12 --seed 11 --format " + format;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  // fread fills the whole buffer except at the end of the output, so a log of 70000 bytes arrives
  // as 65536 and then 4464. Appending `got` bytes rather than the buffer keeps stale bytes of the
  // previous round out, and a count of 0 ends the loop.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// The generator's definitions of its nginx and apache forms.
const char* const kNginx =
    "nginx:$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
    "\"$http_referer\" \"$http_user_agent\" \"$http_x_forwarded_for\"";
// The part before the first colon says whose syntax the rest is in. Both definitions must follow
// the generator's fields one for one. kNginx closes with a quoted field after the user agent,
// which the warning for nginx lines read as combined depends on; here an unquoted %D closes the
// line instead.
const char* const kApache =
    "apache:%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D";

// A fresh SQLite database with the executable run on it.
class Site {
 public:
  // Each Site has a database of its own, so rows of two Sites can be compared with their ids
  // included.
  Site() : db_("sqlite3") {}
  // `env` is taken by value because the settings below are added to it before the run.
  RunResult hitloom(const std::vector<std::string>& args, const std::string& input = "",
                    std::map<std::string, std::string> env = {}) {
    // Assignment replaces whatever the caller passed, so a run can't be pointed at another
    // database. GEOLOCATION_FILE is emplaced instead, which leaves a caller's own value in place.
    env["DATABASE_URL"] = db_.url();
    // A fixed zone keeps the results from depending on the machine that runs the tests.
    env["TZ"] = "Europe/Berlin";
    // No geolocation, and no warning that there is none.
    env.emplace("GEOLOCATION_FILE", "");
    return RunHitloom(args, {.cwd = dir_.path(), .input = input, .env = env});
  }
  // Every stored row but the properties', as text; `referrers` false leaves them out (ALB logs
  // none).
  std::vector<std::string> rows(bool referrers = true) {
    // The rows come table by table, each in id order and prefixed with its table's name, so a
    // mismatch tells where it happened. Since ids and the references to them are part of the text,
    // equal results also mean that the rows were numbered in the same order.
    std::vector<std::string> all;
    auto add = [&](const std::string& table, const std::string& columns) {
      for (auto& row : db_.Column("SELECT " + columns + " FROM " + table + " ORDER BY id"))
        all.push_back(table + ": " + row);
    };
    add("user_agents", "id || '|' || value || '|' || browser || '|' || operating_system");
    add("visitors",
        "id || '|' || address || '|' || user_agent || '|' || resource_views || '|' || first_seen");
    add("pages", "id || '|' || path");
    // The referrer is the only column that `referrers` controls; the other three tables are
    // compared in full for every format.
    add("raw_log_entries",
        "id || '|' || property || '|' || visitor || '|' || time || '|' || "
        "status || '|' || method || '|' || page || '|' || query" +
            std::string(referrers ? " || '|' || referrer" : ""));
    return all;
  }
  // Imports `log`, written in `format`, into a new property and returns rows().
  std::vector<std::string> import(const std::string& format, const std::string& log,
                                  bool referrers) {
    // The property has to exist before the import can name it. These checks are EXPECT and not
    // ASSERT because ASSERT returns without a value, which a function returning a vector can't do.
    RunResult added = hitloom({"ap", "site"});
    EXPECT_EQ(added.status, 0) << added.out;
    RunResult r = hitloom({"import", "--format", format, "site"}, log);
    EXPECT_EQ(r.status, 0) << format << "\n" << r.out << r.err;
    // A log read in its own format must not warn at all. This works only because hitloom()
    // silences the geolocation warning.
    EXPECT_EQ(r.err.find("level=warning"), std::string::npos) << format << "\n" << r.err;
    return rows(referrers);
  }

  // The directory and the database live as long as the Site, so each run sees what earlier runs of
  // the same Site stored.
  TempDir dir_;
  TestDatabase db_;
};

// googletest builds a new fixture object for each TEST_F, so each of these tests starts with an
// empty database. Tests that need several databases create Sites themselves and use the suite name
// FormatImportRows, because one suite can't mix TEST and TEST_F.
class FormatImport : public ::testing::Test, public Site {};

TEST(FormatImportRows, TheSameRequestsInEveryFormatStoreTheSameRows) {
  const std::string combined = generated("combined");
  // Both baselines come from the same combined log; the second lacks the referrer column so that
  // it can be held against the ALB rows.
  std::vector<std::string> want, wantWithoutReferrers;
  {
    Site f;
    want = f.import("combined", combined, true);
  }
  {
    Site f;
    wantWithoutReferrers = f.import("combined", combined, false);
  }
  // Without this, a generator that wrote nothing could leave empty lists on both sides, and the
  // comparisons would pass without comparing a row.
  ASSERT_GT(want.size(), 1000u);
  // `generator` is the format the log is written in and `format` is the one import is told to
  // read. The cases with "auto" must reach the same rows by detection alone, and without a
  // warning.
  struct Case {
    std::string generator, format;
  } cases[] = {
      {"vhost_combined", "vhost_combined"},
      {"nginx", kNginx},
      {"apache", kApache},
      {"caddy", "caddy"},
      {"traefik", "traefik"},
      {"w3c", "w3c"},
      {"cloudfront", "cloudfront"},
      {"alb", "alb"},
      {"caddy", "auto"},
      {"w3c", "auto"},
      {"vhost_combined", "auto"},
  };
  for (const Case& c : cases) {
    Site f;
    const bool referrers = c.generator != "alb";
    std::vector<std::string> got = f.import(c.format, generated(c.generator), referrers);
    const std::vector<std::string>& expected = referrers ? want : wantWithoutReferrers;
    // The sizes must agree before the loop, which indexes `expected` by the length of `got`.
    ASSERT_EQ(got.size(), expected.size()) << c.generator << " as " << c.format;
    for (size_t i = 0; i < got.size(); ++i) {
      // The first difference ends the test: one missing row shifts the ids of those after it, and
      // reporting each would bury the cause.
      ASSERT_EQ(got[i], expected[i]) << c.generator << " as " << c.format << ", row " << i;
    }
  }
}

TEST_F(FormatImport, SaysWhichFormatTheLinesAreInWhenNoneMatches) {
  ASSERT_EQ(hitloom({"ap", "site"}).status, 0);
  // No line in the format fails the import (a daily job must notice), naming the format the
  // lines are in; lines in it that look written in another one warn.
  struct Case {
    // `args` is the value given to --format, while `generator` is what the lines are really
    // written in.
    std::string args, generator, message;
    bool fails;
  } cases[] = {
      {"combined", "caddy",
       "Error importing data: every line was skipped: no line is in the combined format; they "
       "look like Caddy's JSON access log: use --format caddy\n",
       true},
      {"caddy", "alb",
       "Error importing data: every line was skipped: no line is in the caddy format; they look "
       "like an AWS Application Load Balancer log: use --format alb\n",
       true},
      {"combined", "vhost_combined",
       "lines look like Apache's vhost_combined log: the combined format took the virtual host "
       "before each client for the client; use --format vhost_combined",
       false},
      {"combined", "nginx", "lines have quoted fields after the user agent", false},
  };
  // All cases share one database, and the visitor count below covers the whole table. Cases that
  // fail must therefore stay ahead of those that import rows.
  for (const Case& c : cases) {
    RunResult r = hitloom({"import", "--format", c.args, "site"}, generated(c.generator, 300));
    EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out << r.err;
    if (c.fails) {
      // A failure is compared as the complete output, so nothing else may be printed there; a
      // warning is only searched for among the other lines of the error stream.
      EXPECT_EQ(r.out, c.message) << c.generator;
      EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM visitors")[0], "0") << c.generator;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.generator << ": " << r.err;
    }
  }
}

TEST_F(FormatImport, TheSettingChoosesTheFormatAndABadOneStopsTheImport) {
  ASSERT_EQ(hitloom({"ap", "site"}).status, 0);
  // No --format is given, so the environment setting decides. The default is combined, under which
  // a caddy log fails, as the test above shows.
  RunResult bySetting =
      hitloom({"import", "site"}, generated("caddy", 300), {{"IMPORT_FORMAT", "caddy"}});
  EXPECT_EQ(bySetting.status, 0) << bySetting.out << bySetting.err;
  EXPECT_NE(db_.Column("SELECT COUNT(*) FROM raw_log_entries")[0], "0");

  // The input is empty, so the error can come only from the definition itself. The message
  // expected is the one for the missing time, although $nope is in the definition too.
  RunResult bad = hitloom({"import", "--format", "nginx:$remote_addr $nope", "site"}, "");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Error: format nginx: the definition has no time ($time_local)\n");
  // A quiet day's log has no line to judge: auto succeeds and stores nothing.
  for (const char* quiet : {"", "\n",
                            "#Software: Microsoft Internet Information Services 10.0\n"
                            "#Version: 1.0\n#Date: 2023-10-12 00:00:00\n"
                            "#Fields: date time c-ip cs-method cs-uri-stem sc-status\n"}) {
    RunResult r = hitloom({"import", "--format", "auto", "site"}, quiet);
    EXPECT_EQ(r.status, 0) << quiet << r.out << r.err;
  }
  // Unlike the quiet logs, these two lines have content that could be judged, so finding no format
  // for them is an error.
  RunResult undecided = hitloom({"import", "--format", "auto", "site"}, "hello\nworld\n");
  EXPECT_EQ(undecided.status, 1);
  EXPECT_NE(undecided.out.find("auto format: none of the first 2 lines is in a known format"),
            std::string::npos)
      << undecided.out;
}

TEST_F(FormatImport, ByHostSendsEachLineToItsHostsPropertyAndCountsTheRest) {
  // One name has a capital so that the test covers case on both sides: A.EXAMPLE in the log must
  // find a.example, and b.example must find B.example.
  for (const char* name : {"a.example", "B.example"}) ASSERT_EQ(hitloom({"ap", name}).status, 0);
  const std::string agent =
      "\"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0\"";
  auto line = [&](const std::string& host, const std::string& path) {
    return host + " 192.0.2.5 - - [12/Oct/2023:08:15:32 +0000] \"GET " + path +
           " HTTP/1.1\" 200 612 \"-\" " + agent + "\n";
  };
  // Three of the six lines belong to the two properties, whatever their port or case. The other
  // three name unknown hosts, which are counted without their ports: evil.example on 80 and on 443
  // makes 2, and other.example makes 1.
  std::string log = line("a.example:443", "/a1") + line("A.EXAMPLE:80", "/a2") +
                    line("b.example:8080", "/b1") + line("evil.example:80", "/x") +
                    line("evil.example:443", "/y") + line("other.example:80", "/z");
  RunResult r = hitloom({"import", "--by-host", "--format", "vhost_combined"}, log);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Ordering by entry id gives the order of the log, and the names appear as the properties were
  // added, not as the log spells them.
  EXPECT_EQ(db_.Column("SELECT p.name || ' ' || pg.path FROM raw_log_entries e JOIN properties p "
                       "ON p.id = e.property JOIN pages pg ON pg.id = e.page ORDER BY e.id"),
            (std::vector<std::string>{"a.example /a1", "a.example /a2", "B.example /b1"}));
  // Skipped hosts must not have created properties of their own.
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM properties"), std::vector<std::string>{"2"});
  EXPECT_NE(r.err.find("3 lines skipped for hosts with no property: evil.example (2), "
                       "other.example (1)"),
            std::string::npos)
      << r.err;

  // Without --format the import falls back to combined, which has no host to sort by.
  RunResult noHost = hitloom({"import", "--by-host"}, log);
  EXPECT_EQ(noHost.status, 1);
  EXPECT_NE(noHost.out.find("--by-host needs a format that logs the virtual host, and combined "
                            "does not"),
            std::string::npos)
      << noHost.out;
  RunResult named = hitloom({"import", "--by-host", "--format", "caddy", "a.example"}, log);
  EXPECT_EQ(named.status, 1);
}

// A fixture of published sample lines, whole.
std::string sampleFile(const std::string& name) {
  std::ifstream in(std::string(HITLOOM_FORMAT_FIXTURES) + "/" + name);
  std::stringstream text;
  // A file that can't be opened yields an empty string here, which then shows up as a wrong
  // summary in the test below.
  text << in.rdbuf();
  return text.str();
}

TEST(FormatImportRows, PublishedSamplesStoreTheRowsAHandCountGives) {
  // These three definitions are whole log_format directives with name, quotes and semicolon, where
  // kNginx is the bare format string. Import has to accept both.
  const std::string npmStandard =
      "nginx:log_format standard '[$time_local] $status - $request_method $scheme $host "
      "\"$request_uri\" [Client $remote_addr] [Length $body_bytes_sent] [Gzip $gzip_ratio] "
      "\"$http_user_agent\" \"$http_referer\"';";
  // Two status fields stand side by side here; the stored status is to be that of $status, not
  // $upstream_status.
  const std::string npmProxy =
      "nginx:log_format proxy '[$time_local] $upstream_cache_status $upstream_status $status - "
      "$request_method $scheme $host \"$request_uri\" [Client $remote_addr] [Length "
      "$body_bytes_sent] [Gzip $gzip_ratio] [Sent-to $server] \"$http_user_agent\" "
      "\"$http_referer\"';";
  // nginx joins the quoted pieces with nothing between them, so the blank at the end of each piece
  // is part of the format.
  const std::string ingress =
      "nginx:log_format upstreaminfo\n"
      "    '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
      "    '$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\" '\n"
      "    '$request_length $request_time [$proxy_upstream_name] "
      "[$proxy_alternative_upstream_name] $upstream_addr '\n"
      "    '$upstream_response_length $upstream_response_time $upstream_status $req_id';";
  struct Case {
    std::string format, file;
    std::vector<std::string> entries;  // "address path ?query <referrer status", in time order
    // The counts account for every line read. For cloudfront.log, 1 entry, 2 header lines, 1
    // failed resource and 2 early resources make the 6 lines.
    std::string summary;               // the import's closing count
  } cases[] = {
      // A page, its style sheet (counted on its visitor), a crawler.
      {npmStandard,
       "npm_standard.log",
       {"203.0.113.5 /about ?lang=en <https://www.google.com/ 200"},
       "3 lines read, 1 entry stored, 0 duplicates; not stored: 1 of a bot or tool, 1 resource "
       "(counted on its visitor)"},
      // Two pages of two visitors, a script, a POST.
      {npmProxy,
       "npm_proxy.log",
       {"203.0.113.8 / ? < 200", "2001:db8:40::9 /pricing ? <https://duckduckgo.com/ 200"},
       "4 lines read, 2 entries stored, 0 duplicates; not stored: 1 not a page request (a method "
       "other than GET and HEAD), 1 resource (counted on its visitor)"},
      {ingress,
       "ingress.log",
       {"203.0.113.9 /shop ?item=7 <https://example.com/ 200", "198.51.100.4 /cart ? < 503"},
       "3 lines read, 2 entries stored, 0 duplicates; not stored: 1 resource (counted on its "
       "visitor)"},
      // JSON and CLF lines; two tools; a router name with blanks.
      {"traefik",
       "traefik.log",
       {"192.168.0.2 /missing ? < 404", "192.168.1.1 /foo ?bar=1 <https://whoami.localhost/ 404"},
       "4 lines read, 2 entries stored, 0 duplicates; not stored: 2 of bots and tools"},
      // Two pages of .html (resources by default) before any page of their visitor, a favicon
      // that failed, and a page escaped once more than it was sent.
      {"cloudfront",
       "cloudfront.log",
       {"203.0.113.20 /café/a b ?q=a%20b&lang=de <https://www.example.com/search?q=caf%C3%A9 "
        "200"},
       "6 lines read, 1 entry stored, 0 duplicates, 2 header lines; not stored: 1 resource "
       "answered neither 200 nor 304, 2 resources before any page of their visitor"},
      // curl's requests, and TCP and SSL listeners' lines that have no status.
      {"elb",
       "elb.log",
       {},
       "4 lines read, 0 entries stored, 0 duplicates; not stored: 2 with a status outside "
       "100-599, 2 of bots and tools"},
      {"gcp",
       "gcp.log",
       {"2001:db8:7::15 /blog/post ?utm_source=news <https://news.example.org/ 200"},
       "2 lines read, 1 entry stored, 0 duplicates; not stored: 1 of a bot or tool"},
  };
  for (const Case& c : cases) {
    Site f;
    ASSERT_EQ(f.hitloom({"ap", "site"}).status, 0);
    RunResult r = f.hitloom({"import", "--format", c.format, "site"}, sampleFile(c.file));
    ASSERT_EQ(r.status, 0) << c.file << "\n" << r.out << r.err;
    // The prefix and the line break pin both ends of the summary, so an additional count at its
    // end fails the test as well.
    EXPECT_NE(r.err.find("msg= - " + c.summary + "\n"), std::string::npos) << c.file << "\n"
                                                                           << r.err;
    EXPECT_EQ(f.db_.Column("SELECT v.address || ' ' || p.path || ' ?' || e.query || ' <' || "
                           "e.referrer || ' ' || e.status FROM raw_log_entries e JOIN visitors v "
                           "ON v.id = e.visitor JOIN pages p ON p.id = e.page ORDER BY e.time, "
                           "e.id"),
              c.entries)
        << c.file;
  }
}

}  // namespace
}  // namespace hitloom::testing
