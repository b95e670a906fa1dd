// Hostile statuses, times, zone offsets and bytes, written in every format, on every engine:
// lines with what no server sends are skipped and counted, texts are stored as the same valid
// UTF-8 on SQLite, PostgreSQL and MariaDB, and no control byte is stored raw.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

// One request as a line of some format writes it.
struct Request {
  std::string path;  // the target as sent, with its query
  std::string status;
  int year = 2023;
  int second = 0;  // of 08:00, 12 October (31 December for the years at the edges)
  std::string offset = "+0000";
  std::string agent = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0";
  std::string referrer;  // empty for none
};

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Year, month and day of the request.
struct Date {
  int year, month, day;
};
Date dateOf(const Request& r) { return r.year == 2023 ? Date{2023, 10, 12} : Date{r.year, 12, 31}; }

std::string isoDate(const Request& r) {
  const Date d = dateOf(r);
  return std::to_string(d.year) + "-" + twoDigits(d.month) + "-" + twoDigits(d.day);
}
std::string clock(const Request& r) {
  return (r.year == 2023 ? "08:00:" : "23:59:") + twoDigits(r.second);
}
std::string iso(const Request& r) { return isoDate(r) + "T" + clock(r) + "Z"; }

// Seconds since 1970 of the request's UTC time (days from civil, as in Howard Hinnant's
// algorithms); negative before 1970.
long long epoch(const Request& r) {
  const Date d = dateOf(r);
  const int y = d.month <= 2 ? d.year - 1 : d.year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097LL + doe - 719468;
  return days * 86400 + (r.year == 2023 ? 8 * 3600 : 23 * 3600 + 59 * 60) + r.second;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// As CloudFront writes a field: "%", blanks, quotes, controls and non-ASCII bytes escaped.
std::string cloudFront(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '"') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

std::string combined(const Request& r) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Date d = dateOf(r);
  return "192.0.2.7 - - [" + twoDigits(d.day) + "/" + kMonths[d.month - 1] + "/" +
         std::to_string(d.year) + ":" + clock(r) + " " + r.offset + "] \"GET " + r.path +
         " HTTP/1.1\" " + r.status + " 100 \"" + dash(r.referrer) + "\" \"" + r.agent + "\"";
}

std::string stem(const Request& r) { return r.path.substr(0, r.path.find('?')); }
std::string query(const Request& r) {
  size_t mark = r.path.find('?');
  return mark == std::string::npos ? "" : r.path.substr(mark + 1);
}

struct Format {
  std::string name;  // the --format value
  std::string header;
  std::function<std::string(const Request&)> line;
  bool offsets;  // whether its lines carry a zone offset
};

const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      {"combined", "", combined, true},
      {"vhost_combined", "", [](const Request& r) { return "example.com:443 " + combined(r); },
       true},
      {"nginx:$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
       "\"$http_referer\" \"$http_user_agent\" \"$http_x_forwarded_for\"",
       "", [](const Request& r) { return combined(r) + " \"-\""; }, true},
      {"apache:%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D", "",
       [](const Request& r) { return combined(r) + " 5310"; }, true},
      {"traefik", "",
       [](const Request& r) {
         return combined(r) + " 7 \"web router\" \"http://10.0.0.2:80\" 3ms";
       },
       true},
      {"caddy", "",
       [](const Request& r) {
         std::string headers = "\"User-Agent\":[" + json(r.agent) + "]";
         if (!r.referrer.empty()) headers += ",\"Referer\":[" + json(r.referrer) + "]";
         return "{\"level\":\"info\",\"ts\":" + std::to_string(epoch(r)) +
                ".25,\"request\":{\"remote_ip\":\"192.0.2.7\",\"client_ip\":\"192.0.2.7\","
                "\"proto\":\"HTTP/1.1\",\"method\":\"GET\",\"host\":\"example.com\",\"uri\":" +
                json(r.path) + ",\"headers\":{" + headers +
                "}},\"size\":100,\"status\":" + r.status + "}";
       },
       false},
      {"traefik", "",
       [](const Request& r) {
         std::string line =
             "{\"ClientHost\":\"192.0.2.7\",\"DownstreamContentSize\":100,"
             "\"DownstreamStatus\":" +
             r.status +
             ",\"RequestHost\":\"example.com\",\"RequestMethod\":\"GET\","
             "\"RequestPath\":" +
             json(r.path) + ",\"RequestProtocol\":\"HTTP/1.1\",\"StartUTC\":\"" + iso(r) +
             "\",\"request_User-Agent\":" + json(r.agent);
         if (!r.referrer.empty()) line += ",\"request_Referer\":" + json(r.referrer);
         return line + "}";
       },
       false},
      {"w3c",
       "#Version: 1.0\n#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query sc-status "
       "cs(User-Agent) cs(Referer) cs-host\n",
       [](const Request& r) {
         std::string agent = r.agent;
         for (char& c : agent)
           if (c == ' ') c = '+';
         return isoDate(r) + " " + clock(r) + " 192.0.2.7 GET " + stem(r) + " " + dash(query(r)) +
                " " + r.status + " " + agent + " " + dash(r.referrer) + " example.com";
       },
       false},
      {"cloudfront", "",
       [](const Request& r) {
         const std::vector<std::string> f = {isoDate(r),
                                             clock(r),
                                             "FRA56-C1",
                                             "100",
                                             "192.0.2.7",
                                             "GET",
                                             "d111111abcdef8.cloudfront.net",
                                             cloudFront(stem(r)),
                                             r.status,
                                             dash(cloudFront(r.referrer)),
                                             cloudFront(r.agent),
                                             dash(cloudFront(query(r))),
                                             "-",
                                             "Miss",
                                             "id==",
                                             "example.com",
                                             "https",
                                             "310",
                                             "0.1"};
         std::string line;
         for (const auto& field : f) line += (line.empty() ? "" : "\t") + field;
         return line;
       },
       false},
      {"alb", "",
       [](const Request& r) {
         return "https " + isoDate(r) + "T" + clock(r) +
                ".000000Z app/lb/50dc6c495c0c9188 192.0.2.7:2817 10.0.0.1:80 0.0 0.0 0.0 " +
                r.status + " 200 34 100 \"GET https://example.com:443" + r.path + " HTTP/1.1\" \"" +
                r.agent + "\" - -";
       },
       false},
      {"elb", "",
       [](const Request& r) {
         return isoDate(r) + "T" + clock(r) +
                ".000000Z my-lb 192.0.2.7:2817 10.0.0.1:80 0.0 0.0 0.0 " + r.status +
                " 200 0 100 \"GET https://example.com:443" + r.path + " HTTP/1.1\" \"" + r.agent +
                "\" - -";
       },
       false},
      {"gcp", "",
       [](const Request& r) {
         std::string request =
             "{\"requestMethod\":\"GET\",\"requestUrl\":" + json("https://example.com" + r.path) +
             ",\"status\":" + r.status +
             ",\"responseSize\":\"100\",\"userAgent\":" + json(r.agent) +
             ",\"remoteIp\":\"192.0.2.7\"";
         if (!r.referrer.empty()) request += ",\"referer\":" + json(r.referrer);
         return "{\"httpRequest\":" + request + "},\"timestamp\":\"" + iso(r) + "\"}";
       },
       false},
  };
  return all;
}

struct Hostile {
  Request request;
  bool stored;  // in a format that logs zone offsets; the others store every offset case
  bool offsetCase = false;
};

std::vector<Hostile> hostile() {
  auto at = [](std::string path, std::string status) {
    Request r;
    r.path = std::move(path);
    r.status = std::move(status);
    return r;
  };
  std::vector<Hostile> cases = {
      // Statuses no server sends.
      {at("/s-negative", "-200"), false},
      {at("/s-huge", "3000000000"), false},
      {at("/s-max", "9223372036854775807"), false},
      {at("/s-99", "99"), false},
      {at("/s-600", "600"), false},
      {at("/s-0", "0"), false},
      {at("/s-100", "100"), true},
      {at("/s-599", "599"), true},
  };
  // Times no report shows, and the edges of those it does.
  for (auto [year, stored] : {std::pair{2255, false}, std::pair{1700, false},
                              std::pair{1969, false}, std::pair{2199, true}}) {
    Request r = at("/t-" + std::to_string(year), "200");
    r.year = year;
    r.second = 1;
    cases.push_back({r, stored});
  }
  // Zone offsets: within 18 hours, or no offset at all.
  for (auto [offset, stored] : {std::pair{"+2460", false}, std::pair{"+1801", false},
                                std::pair{"+1800", true}, std::pair{"-1800", true}}) {
    Request r = at(std::string("/o") + offset, "200");
    r.offset = offset;
    r.second = 2;
    cases.push_back({r, stored, true});
  }
  // Bytes: escapes of a NUL and of no UTF-8, controls in the agent and the referrer.
  Request nul = at("/b%00?q=%01", "200");
  Request ff = at("/b%ff", "200");
  Request fe = at("/b%fe", "200");  // the same page as /b%ff: both are one U+FFFD
  Request agent = at("/b-agent", "200");
  agent.agent += " \x1b[2J\x07";
  Request referrer = at("/b-referrer", "200");
  referrer.referrer = "https://r.example/\x1b]0;x\x07";
  int second = 3;
  for (Request r : {nul, ff, fe, agent, referrer}) {
    r.second = second++;
    cases.push_back({r, true});
  }
  return cases;
}

// What one import of the hostile lines in `format` stored on `engine`, as text: pages, user
// agents and entries (in time order, with their status, query and referrer).
std::vector<std::string> importHostile(const std::string& engine, const Format& format) {
  TempDir dir;
  TestDatabase db(engine);
  RunOptions options{.cwd = dir.path(),
                     .input = "",
                     .env = {{"DATABASE_URL", db.url()}, {"GEOLOCATION_FILE", ""}}};
  EXPECT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  options.input = format.header;
  for (const Hostile& h : hostile()) options.input += format.line(h.request) + "\n";
  RunResult r = RunHitloom({"import", "--format", format.name, "site"}, options);
  EXPECT_EQ(r.status, 0) << format.name << " on " << engine << "\n" << r.out << r.err;
  std::vector<std::string> rows;
  for (auto& page : db.Column("SELECT path FROM pages ORDER BY id")) rows.push_back("page " + page);
  for (auto& agent : db.Column("SELECT value FROM user_agents ORDER BY id"))
    rows.push_back("agent " + agent);
  const std::string entry = engine == "mysql" ? "CONCAT(p.path, '|', e.status, '|', e.query, '|', "
                                                "e.referrer)"
                                              : "p.path || '|' || e.status || '|' || e.query || "
                                                "'|' || e.referrer";
  for (auto& e : db.Column("SELECT " + entry +
                           " FROM raw_log_entries e JOIN pages p ON p.id = e.page ORDER BY "
                           "e.time, e.id"))
    rows.push_back("entry " + e);
  return rows;
}

// One format to a test, so that they run side by side.
class HostileFields : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileFields, StoreTheSameValidRowsOnEveryEngine) {
  const std::vector<Hostile> cases = hostile();
  {
    const Format& format = formats()[GetParam()];
    // The pages the format must store: each stored case's, the NUL escape as its picture and
    // both bytes of no UTF-8 as one U+FFFD.
    std::set<std::string> want;
    for (const Hostile& h : cases) {
      if (!h.stored && !(h.offsetCase && !format.offsets)) continue;
      std::string page = h.request.path.substr(0, h.request.path.find('?'));
      if (page == "/b%00") page = "/b\xE2\x90\x80";
      if (page == "/b%ff" || page == "/b%fe") page = "/b\xEF\xBF\xBD";
      want.insert("page " + page);
    }
    std::vector<std::string> first;
    for (const std::string& engine : AvailableEngines()) {
      std::vector<std::string> rows = importHostile(engine, format);
      std::set<std::string> pages;
      for (const std::string& row : rows) {
        if (row.starts_with("page ")) pages.insert(row);
        // No raw control byte is stored.
        for (unsigned char c : row)
          EXPECT_TRUE(c >= 0x20 && c != 0x7f) << format.name << " on " << engine << ": " << row;
      }
      EXPECT_EQ(pages, want) << format.name << " on " << engine;
      if (first.empty()) {
        first = rows;
      } else {
        EXPECT_EQ(rows, first) << format.name << " on " << engine << " differs from "
                               << AvailableEngines()[0];
      }
    }
    // Controls shown as their pictures: the agent's ESC and BEL, the query's U+0001.
    auto has = [&first](const std::string& text) {
      for (const std::string& row : first)
        if (row.find(text) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(has("Firefox/118.0 \xE2\x90\x9B[2J\xE2\x90\x87")) << format.name;
    EXPECT_TRUE(has("|q=%01|")) << format.name;
    if (format.name != "alb" && format.name != "elb") {
      EXPECT_TRUE(has("https://r.example/\xE2\x90\x9B]0;x\xE2\x90\x87")) << format.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, HostileFields, ::testing::Range<size_t>(0, formats().size()));

}  // namespace
}  // namespace hitloom::testing
