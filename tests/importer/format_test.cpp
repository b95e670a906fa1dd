// The log formats: published sample lines of each server read into the same line record, the
// definitions compiled from servers' configurations, and telling the format of a log.
#include "importer/parser/format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "importer/by_host.h"
#include "importer/parser/definition.h"

namespace hitloom::importer::parser {
namespace {

// Reads one sample log into lines. HITLOOM_FORMAT_FIXTURES is a macro that supplies the directory.
// The newline that ends the file adds no empty last line. A file that cannot be opened gives an
// empty vector rather than an error, so callers that take element [0] depend on the file being
// there.
std::vector<std::string> fixture(const std::string& name) {
  std::ifstream in(std::string(HITLOOM_FORMAT_FIXTURES) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Parses a format setting for tests that expect it to be valid. A refused setting is recorded as a
// failure with its message, and a default LogFormat is returned so the caller can go on. EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
LogFormat formatOf(std::string_view text) {
  auto parsed = LogFormat::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
  return parsed ? *parsed : LogFormat();
}

// A request as read, in one comparable text.
std::string describe(const Line& l) {
  // An absent time is spelled out, but empty strings simply leave their place blank. A request
  // without referer therefore shows "|  |", and one without host ends in "| ". Expected texts in
  // the tests below must keep those blanks.
  return l.RemoteHost + " | " + (l.Time ? FormatStoredTime(*l.Time) : "no time") + " | " +
         l.Method + " " + l.URL + " | " + std::to_string(l.Status) + " " + std::to_string(l.Bytes) +
         " | " + l.Referer + " | " + l.UserAgent + " | " + l.Host;
}

// Every request line of `lines` as `format` reads it; directives leave nothing, unmatched lines
// say so.
std::vector<std::string> readAll(const LogFormat& format, const std::vector<std::string>& lines) {
  // One reader takes all the lines in order. A format that learns its columns from a directive,
  // such as w3c, needs this: with a new reader for each line the field list would be lost.
  auto reader = format.Make();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return {};
  std::vector<std::string> out;
  for (const std::string& text : lines) {
    // A new Line each time, so a field that the reader leaves unset cannot show the value of the
    // line before.
    Line line;
    switch ((*reader)->Parse(text, line)) {
      case Parsed::kLine:
        out.push_back(describe(line));
        break;
      // Directives add no entry, so the result can be shorter than `lines` and its indexes need
      // not match.
      case Parsed::kDirective:
        break;
      case Parsed::kUnmatched:
        out.push_back("unmatched: " + text.substr(0, 40));
        break;
    }
  }
  return out;
}

// These agents are std::string and not char pointers so that the tables can join them to string
// literals with +.
const std::string kChrome78 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/78.0.3904.108 Safari/537.36";

// The differing numbers are no typo: Firefox kept rv at 109.0 for a range of later releases.
const std::string kFirefox118 =
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0";
const std::string kChrome118 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/118.0.0.0 Safari/537.36";

// Each row names a format setting, a sample file and the requests expected from it, in file order.
// Times are expected in UTC whatever offset the log used. Hosts keep the case and port they were
// logged with, as in Example.com:8443. The vhost_combined sample is read twice, by the built-in
// name and by the equivalent Apache definition, and both must give the same request.
TEST(Formats, ReadPublishedSampleLines) {
  struct Case {
    std::string format, file;
    std::vector<std::string> want;
  } cases[] = {
      {"caddy",
       "caddy.log",
       {"127.0.0.1 | 2022-03-09 21:30:01.5241024+00:00 | GET / | 200 10900 |  | curl/7.82.0 | "
        "localhost",
        "::1 | 2020-03-30 19:38:34.7687502+00:00 | GET /blog/?page=2 | 304 0 | "
        "https://example.com/ | Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_3) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/80.0.3987.149 Safari/537.36 | Example.com:8443"}},
      {"traefik",
       "traefik.log",
       {"192.168.1.1 | 2021-02-03 07:35:54.727418174+00:00 | GET /foo?bar=1 | 404 19 | "
        "https://whoami.localhost/ | Mozilla/5.0 (X11; Linux x86_64; rv:85.0) Gecko/20100101 "
        "Firefox/85.0 | whoami.localhost",
        "192.168.0.1 | 2020-10-13 18:53:48+00:00 | GET /whoami | 200 439 |  | curl/7.68.0 | ",
        "10.0.0.5 | 2019-03-04 10:00:01+00:00 | GET /health | 200 2 |  | Go-http-client/1.1 | ",
        // A router name with blanks, as Traefik writes for a request no router took.
        "192.168.0.2 | 2020-10-13 18:53:49+00:00 | GET /missing | 404 19 |  | " + kFirefox118 +
            " | "}},
      {"w3c",
       "w3c.log",
       {"172.224.24.114 | 2002-05-24 20:18:01+00:00 | GET /Default.htm | 200 7930 | "
        "http://64.224.24.114/ | Mozilla/4.0 (compatible; MSIE 5.01; Windows 2000 Server) | ",
        "203.0.113.9 | 2023-05-01 00:00:02+00:00 | GET /index.html?q=1 | 200 0 | "
        "https://www.bing.com/ | Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/112.0.0.0 Safari/537.36 | www.contoso.com"}},
      {"cloudfront",
       "cloudfront.log",
       {"192.0.2.100 | 2019-12-04 21:02:31+00:00 | GET /index.html | 200 392 |  | " + kChrome78 +
            " | d111111abcdef8.cloudfront.net",
        "192.0.2.100 | 2019-12-04 21:02:31+00:00 | GET /index.html | 200 392 |  | " + kChrome78 +
            " | d111111abcdef8.cloudfront.net",
        "192.0.2.100 | 2019-12-04 21:02:31+00:00 | GET /favicon.ico | 502 392 | "
        "http://www.example.com/ | " +
            kChrome78 + " | www.example.com",
        // Escaped once more than the request had it: read as the request was sent.
        "203.0.113.20 | 2023-10-12 08:18:01+00:00 | GET /caf%C3%A9/a%20b?q=a%20b&lang=de | 200 "
        "4210 | https://www.example.com/search?q=caf%C3%A9 | " +
            kFirefox118 + " | www.example.com"}},
      {"alb",
       "alb.log",
       {"192.168.131.39 | 2018-07-02 22:23:00.186641+00:00 | GET / | 200 366 |  | curl/7.46.0 | "
        "www.example.com",
        "192.168.131.39 | 2018-07-02 22:23:00.186641+00:00 | GET /p?q=1 | 200 57 |  | "
        "curl/7.46.0 | www.example.com",
        "2001:db8::1 | 2018-07-02 22:23:00.186641+00:00 | GET / | 200 257 |  | curl/7.46.0 | "
        "10.0.2.105"}},
      {"vhost_combined",
       "vhost_combined.log",
       {"127.0.0.1 | 2000-10-10 20:55:36+00:00 | GET /apache_pb.gif | 200 2326 | "
        "http://www.example.com/start.html | Mozilla/4.08 [en] (Win98; I ;Nav) | "
        "www.example.com"}},
      {"nginx:log_format main '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
       "  '$status $body_bytes_sent \"$http_referer\" '\n"
       "  '\"$http_user_agent\" \"$http_x_forwarded_for\"';",
       "nginx.log",
       {"192.0.2.5 | 2023-10-12 08:15:32+00:00 | GET /index.html | 200 612 |  | Mozilla/5.0 "
        "(X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0 | "}},
      {"apache:LogFormat \"%v:%p %h %l %u %t \\\"%r\\\" %>s %O \\\"%{Referer}i\\\" "
       "\\\"%{User-Agent}i\\\"\" vhost_combined",
       "vhost_combined.log",
       {"127.0.0.1 | 2000-10-10 20:55:36+00:00 | GET /apache_pb.gif | 200 2326 | "
        "http://www.example.com/start.html | Mozilla/4.08 [en] (Win98; I ;Nav) | "
        "www.example.com"}},
  };
  // Whole vectors are compared, so a lost, extra or reordered request fails as well as a wrong
  // field. EXPECT lets the remaining rows run after a failure, and the setting in the message
  // tells which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(formatOf(c.format), fixture(c.file)), c.want) << c.format;
  }
}

// The definitions of Nginx Proxy Manager and ingress-nginx, as their projects publish them.
const char* const kNpmStandard =
    "nginx:log_format standard '[$time_local] $status - $request_method $scheme $host "
    "\"$request_uri\" [Client $remote_addr] [Length $body_bytes_sent] [Gzip $gzip_ratio] "
    "\"$http_user_agent\" \"$http_referer\"';";
// Here $status comes after two upstream fields, so the reader must pick it by its place in the
// definition and not take the first number it meets. Method, host and URI are separate variables,
// with no $request to split.
const char* const kNpmProxy =
    "nginx:log_format proxy '[$time_local] $upstream_cache_status $upstream_status $status - "
    "$request_method $scheme $host \"$request_uri\" [Client $remote_addr] [Length "
    "$body_bytes_sent] [Gzip $gzip_ratio] [Sent-to $server] \"$http_user_agent\" "
    "\"$http_referer\"';";
// nginx joins the quoted pieces into one format, so the blanks before the closing quotes are what
// separates the fields at the joins. No variable here carries the host, which is why the expected
// ingress lines end with an empty one.
const char* const kIngress =
    "nginx:log_format upstreaminfo\n"
    "    '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
    "    '$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\" '\n"
    "    '$request_length $request_time [$proxy_upstream_name] "
    "[$proxy_alternative_upstream_name] $upstream_addr '\n"
    "    '$upstream_response_length $upstream_response_time $upstream_status $req_id';";

// Same procedure as the test above, for proxies and load balancers. Two of these definitions
// surround the known fields with variables that do not reach the line record, such as $gzip_ratio
// or $req_id, and those must be passed over without shifting the others.
TEST(Formats, ReadPublishedSampleLinesOfMoreServers) {
  struct Case {
    std::string format, file;
    std::vector<std::string> want;
  } cases[] = {
      {kNpmStandard,
       "npm_standard.log",
       {"203.0.113.5 | 2023-10-12 08:15:32+00:00 | GET /about?lang=en | 200 5120 | "
        "https://www.google.com/ | " +
            kFirefox118 + " | example.com",
        "203.0.113.5 | 2023-10-12 08:15:33+00:00 | GET /style.css | 200 812 | "
        "https://example.com/about?lang=en | " +
            kFirefox118 + " | example.com",
        "198.51.100.77 | 2023-10-12 08:15:40+00:00 | GET /wp-login.php | 404 146 |  | "
        "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html) | "
        "example.com"}},
      {kNpmProxy,
       "npm_proxy.log",
       {"203.0.113.8 | 2023-10-12 08:16:01+00:00 | GET / | 200 1024 |  | " + kChrome118 +
            " | app.example.com",
        "203.0.113.8 | 2023-10-12 08:16:02+00:00 | GET /static/app.js | 200 40960 | "
        "https://app.example.com/ | " +
            kChrome118 + " | app.example.com",
        "203.0.113.8 | 2023-10-12 08:16:05+00:00 | POST /api/login | 502 166 | "
        "https://app.example.com/ | " +
            kChrome118 + " | app.example.com",
        "2001:db8:40::9 | 2023-10-12 08:16:09+00:00 | GET /pricing | 200 2048 | "
        "https://duckduckgo.com/ | " +
            kFirefox118 + " | app.example.com"}},
      // The third line's upstream retried another: lists with blanks in opaque fields.
      {kIngress,
       "ingress.log",
       {"203.0.113.9 | 2023-10-12 08:17:01+00:00 | GET /shop?item=7 | 200 2345 | "
        "https://example.com/ | " +
            kFirefox118 + " | ",
        "203.0.113.9 | 2023-10-12 08:17:01+00:00 | GET /shop.css | 200 812 | "
        "https://example.com/shop?item=7 | " +
            kFirefox118 + " | ",
        "198.51.100.4 | 2023-10-12 08:17:05+00:00 | GET /cart | 503 190 |  | " + kChrome118 +
            " | "}},
      // The documentation's lines: HTTP and HTTPS listeners, then TCP and SSL ones, which log
      // no request and no status (the parser skips them as malformed).
      {"elb",
       "elb.log",
       {"192.168.131.39 | 2015-05-13 23:39:43.945958+00:00 | GET / | 200 29 |  | curl/7.38.0 | "
        "www.example.com",
        "192.168.131.39 | 2015-05-13 23:39:43.945958+00:00 | GET / | 200 57 |  | curl/7.38.0 | "
        "www.example.com",
        "192.168.131.39 | 2015-05-13 23:39:43.945958+00:00 | - - - | 0 305 |  |  | ",
        "192.168.131.39 | 2015-05-13 23:39:43.945958+00:00 | - - - | 0 502 |  |  | "}},
      {"gcp",
       "gcp.log",
       {"203.0.113.10 | 2020-06-08 20:19:28.117356+00:00 | GET / | 200 258 |  | curl/7.64.0 | "
        "35.244.149.181",
        "2001:db8:7::15 | 2023-10-12 08:19:02.5001+00:00 | GET /blog/post?utm_source=news | 200 "
        "18022 | https://news.example.org/ | " +
            kFirefox118 + " | www.example.com"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAll(formatOf(c.format), fixture(c.file)), c.want) << c.format;
  }
}

// Checks both directions: Detect must name the right format for each sample file, and every other
// listed format must reject that file's lines. A format that became too lenient would fail here
// even if its own samples still read well.
TEST(Formats, TellTheirOwnLinesFromOthers) {
  // Each file is called after its format plus ".log". The comparisons below rely on that, so a new
  // format needs an entry in both arrays and a file named to match.
  const char* files[] = {"caddy.log", "traefik.log", "w3c.log", "cloudfront.log",
                         "alb.log",   "elb.log",     "gcp.log", "vhost_combined.log"};
  const char* names[] = {"caddy", "traefik", "w3c", "cloudfront",
                         "alb",   "elb",     "gcp", "vhost_combined"};
  for (const char* file : files) {
    const std::vector<std::string> lines = fixture(file);
    auto detected = Detect(lines);
    // ASSERT, because the next line dereferences the result. It ends the whole test, so files
    // later in the list are not tried after a failure.
    ASSERT_TRUE(detected.has_value()) << file << ": " << detected.error().message();
    // Turns the detected kind back into its setting name: for caddy.log the name must be "caddy",
    // which with ".log" added gives the file again.
    EXPECT_EQ(std::string(file), std::string(LogFormat::Of(detected->kind).Name()) + ".log");
    for (const char* other : names) {
      if (std::string(other) + ".log" == file) continue;
      // Goes over what readAll returns, so directives, which leave no entry, do not count as lines
      // read by the wrong format.
      for (const std::string& s : readAll(formatOf(other), lines)) {
        // CloudFront's lines are W3C lines too; the refinement wins in Detect.
        if (std::string(other) == "w3c" && std::string(file) == "cloudfront.log") continue;
        // "unmatched" is the mark readAll puts before a line that did not fit. A line that was
        // read starts with its client address instead.
        EXPECT_TRUE(s.starts_with("unmatched")) << other << " read a line of " << file << ": " << s;
      }
    }
  }
}

// Covers the two ways detection can end without an answer: no format reads the lines, or two
// formats read them equally well. The messages are part of what is tested, since they tell the
// user what was tried.
TEST(Formats, AutoNamesWhatItTriedWhenItCannotDecide) {
  auto none = Detect(std::vector<std::string>{"hello", "world"});
  // Stops the test before error() is asked of a result that holds a detected format.
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("none of the first 2 lines"), std::string::npos);
  // The fragment fixes the order in which the first formats are listed as well as the zero beside
  // each.
  EXPECT_NE(none.error().message().find("tried combined 0, vhost_combined 0, caddy 0"),
            std::string::npos)
      << none.error().message();
  // One Caddy line and one ALB line: a tie of unrelated formats.
  std::vector<std::string> mixed = {fixture("caddy.log")[0], fixture("alb.log")[0]};
  // Each format can claim one of the two lines. Neither refines the other, unlike CloudFront and
  // W3C, so Detect must refuse rather than choose one.
  auto tie = Detect(mixed);
  ASSERT_FALSE(tie.has_value());
  EXPECT_NE(tie.error().message().find("fit caddy and alb equally"), std::string::npos)
      << tie.error().message();
  EXPECT_EQ(tie.error().kind(), ErrorKind::kInvalidInput);
}

// Each refused setting must produce a message that points at its own cause, in the syntax the user
// wrote: a missing field is named as $http_user_agent for nginx but as %>s for Apache. The row
// "apache:%h %t %r" lacks both status and user agent, and the status is what its message has to
// name.
TEST(Formats, SettingsNameWhatIsWrong) {
  struct Case {
    // `error` is a fragment looked for inside the message, so the wording around it may change
    // freely.
    std::string text, error;
  } cases[] = {
      {"json", "unknown log format \"json\""},
      {"apache:%h %{%d/%b/%Y}t \"%r\" %>s \"%{User-Agent}i\"",
       "the time directive %{%d/%b/%Y}t writes a time of its own format"},
      {"nginx:$remote_addr [$time_local] \"$request\" $status",
       "the definition has no user agent ($http_user_agent)"},
      {"apache:%h %t %r", "the definition has no status (%>s)"},
      {"nginx:$remote_addr$remote_user [$time_local] \"$request\" $status \"$http_user_agent\"",
       "$remote_user follows $remote_addr with nothing between them"},
      {"nginx:", "the definition is empty"},
  };
  for (const Case& c : cases) {
    auto parsed = LogFormat::Parse(c.text);
    // The lines below read error(), so a setting that was wrongly accepted has to end the test
    // here.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed.error().kind(), ErrorKind::kInvalidInput) << c.text;
  }
  // Variables and directives the importer does not know are opaque fields: a configuration
  // may define its own.
  for (const char* good :
       {"combined", "vhost_combined", "caddy", "traefik", "w3c", "cloudfront", "alb", "elb", "gcp",
        "auto", "nginx:$remote_addr [$time_local] \"$request\" $status \"$http_user_agent\" $bogus",
        "apache:%h %t \"%r\" %>s \"%{User-Agent}i\" %J %{c}Z"}) {
    // Only parsing is checked here; no reader is made. "auto" is accepted as a setting too,
    // although it names no single format.
    auto parsed = LogFormat::Parse(good);
    EXPECT_TRUE(parsed.has_value()) << good << ": " << parsed.error().message();
  }
}

// Compiled definitions must find fields by position, whatever their order. In the first row
// 10:15:32+02:00 becomes 08:15:32 UTC, "get" becomes GET, and $uri and $args are joined with a
// question mark. In the second, 1697105732123 milliseconds keep their .123, %q brings its own
// question mark so none is added, and the backslashes in the agent stay as logged. The third has
// no size field and so reports 0 bytes. The last lacks the brackets around the time.
TEST(Formats, DefinitionsReadFieldsInAnyOrder) {
  struct Case {
    std::string format, line, want;
  } cases[] = {
      // ISO time, method and URI apart, a header holding blanks, the host
      {"nginx:$time_iso8601|$host|$remote_addr|$request_method|$uri|$args|$status|"
       "$bytes_sent|$http_user_agent",
       "2023-10-12T10:15:32+02:00|Example.org|192.0.2.5|get|/a b|x=1|404|100|Mozilla/5.0 (X11)",
       "192.0.2.5 | 2023-10-12 08:15:32+00:00 | GET /a b?x=1 | 404 100 |  | Mozilla/5.0 (X11) | "
       "Example.org"},
      // epoch milliseconds, the query with its mark, an escaped quote inside the agent
      {"apache:%{msec}t %a \"%m %U%q %H\" %s %B \"%{User-agent}i\" %D",
       "1697105732123 192.0.2.6 \"GET /p?y=2 HTTP/1.1\" 200 5 \"Mo \\\"z\\\" (X)\" 77",
       "192.0.2.6 | 2023-10-12 10:15:32.123+00:00 | GET /p?y=2 | 200 5 |  | Mo \\\"z\\\" (X) | "},
      // the literal after the last field anchors at the end: a quote inside the agent stays
      {"nginx:$remote_addr [$time_local] \"$request\" $status \"$http_user_agent\"",
       "192.0.2.7 [10/Oct/2023:13:55:36 -0700] \"GET / HTTP/1.1\" 200 \"A\" B\"",
       "192.0.2.7 | 2023-10-10 20:55:36+00:00 | GET / | 200 0 |  | A\" B | "},
      // a line that does not fit
      {"nginx:$remote_addr [$time_local] \"$request\" $status \"$http_user_agent\"",
       "192.0.2.7 10/Oct/2023:13:55:36 -0700 \"GET / HTTP/1.1\" 200 \"A\"",
       "unmatched: "
       "192.0.2.7 10/Oct/2023:13:55:36 -0700 \"GE"},
  };
  for (const Case& c : cases) {
    // A reader is made for each row from a list of one line, so no row depends on another.
    EXPECT_EQ(readAll(formatOf(c.format), {c.line}), std::vector<std::string>{c.want}) << c.format;
  }
}

// The six lines must give four results, as the two #Fields lines leave none. The first list has
// seven columns, so the line with six values is unmatched. The second list moves c-ip to the front
// and adds cs-host, and the reader must switch to it at once. A plus sign in the agent becomes a
// blank, and a quoted value with a blank counts as one column and loses its quotes. Neither list
// has a size column, hence the 0 bytes.
TEST(Formats, W3cFollowsEachFieldsLine) {
  const std::vector<std::string> lines = {
      "2023-05-01 00:00:01 GET / 200 192.0.2.1 x/1+(y)",  // before any #Fields: unmatched
      "#Fields: date time cs-method cs-uri-stem sc-status c-ip cs(User-Agent)",
      "2023-05-01 00:00:02 GET / 200 192.0.2.1 x/1+(y)",
      "2023-05-01 00:00:03 GET / 200 192.0.2.1",  // a field short
      "#Fields: c-ip date time cs-method cs-uri-stem sc-status cs(User-Agent) cs-host",
      "192.0.2.2 2023-05-01 00:00:04 HEAD /b 301 \"quoted agent\" Example.net",
  };
  EXPECT_EQ(readAll(formatOf("w3c"), lines),
            (std::vector<std::string>{
                "unmatched: 2023-05-01 00:00:01 GET / 200 192.0.2.1 ",
                "192.0.2.1 | 2023-05-01 00:00:02+00:00 | GET / | 200 0 |  | x/1 (y) | ",
                "unmatched: 2023-05-01 00:00:03 GET / 200 192.0.2.1",
                "192.0.2.2 | 2023-05-01 00:00:04+00:00 | HEAD /b | 301 0 |  | quoted agent | "
                "Example.net"}));
}

// All four lines must still be read as combined. The reader only counts those that hint at a
// different format, and the two plain ones, including the IPv6 client with its many colons, must
// add to neither count.
TEST(Formats, CombinedCountsLinesThatLookWrittenInAnotherFormat) {
  auto reader = formatOf("combined").Make();
  ASSERT_TRUE(reader.has_value());
  const std::string agent =
      "\"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/118.0\"";
  // Starts and ends with a blank, so a client can be put directly before it and the agent directly
  // after.
  const std::string rest = " - - [12/Oct/2023:08:15:32 +0000] \"GET / HTTP/1.1\" 200 612 \"-\" ";
  const std::vector<std::string> lines = {
      "www.example.com:443 192.0.2.5" + rest + agent,     // vhost prefix
      "2001:db8::1" + rest + agent,                       // an IPv6 client is no prefix
      "192.0.2.5" + rest + agent + " \"198.51.100.23\"",  // forwarded-for after the agent
      "192.0.2.5" + rest + agent,
  };
  // One record can be shared by all four parses because only the return value is checked.
  Line line;
  for (const std::string& text : lines)
    EXPECT_EQ((*reader)->Parse(text, line), Parsed::kLine) << text;
  // The counts build up in the reader over its lifetime, so they are read after the last line and
  // from the same reader.
  EXPECT_EQ((*reader)->Lookalike().VhostPrefixed, 1);
  EXPECT_EQ((*reader)->Lookalike().QuotedAfterAgent, 1);
}

// Hosts must match whatever their case, port or trailing dot, and those that match no property
// must be counted by name.
TEST(HostRouter, RoutesByHostWithoutCaseAndPortAndCountsTheRest) {
  // Pairs of property id and host. The bracketed IPv6 address checks that its inner colons are not
  // taken for a port: "[2001:db8::1]:443" has to lose only ":443".
  auto made = HostRouter::New({{1, "example.com"}, {2, "Blog.Example.com"}, {3, "[2001:db8::1]"}});
  ASSERT_TRUE(made) << made.error().message();
  HostRouter& router = *made;
  struct Case {
    std::string host;
    // The expected value is the position in the list given to New, not the id. "blog.example.com"
    // gives 1, and PropertyIds() holds its id, 2, at that position. A host that belongs to no
    // property gives nullopt.
    std::optional<uint32_t> property;
  } cases[] = {
      {"example.com", 0},
      {"EXAMPLE.com:8080", 0},
      {"example.com.", 0},
      {"blog.example.com", 1},
      {"[2001:db8::1]:443", 2},
      {"other.example", std::nullopt},
      {"other.example:80", std::nullopt},
      {"", std::nullopt},
      {"x\x1b[2J", std::nullopt},
  };
  // These calls also feed the counters checked below, so a row added for an unknown host changes
  // the expected totals and summaries.
  for (const Case& c : cases) EXPECT_EQ(router.Route(c.host), c.property) << c.host;
  EXPECT_EQ(router.PropertyIds(), (std::vector<int64_t>{1, 2, 3}));
  // Four calls but three distinct names: other.example with and without its port, the empty host,
  // and the one with a control byte.
  EXPECT_EQ(router.Unknown(), 4);
  // The argument limits how many names are listed. The port was dropped before counting, which
  // gives other.example its 2 and puts it first; an empty host is shown as (none).
  EXPECT_EQ(router.UnknownSummary(2), "other.example (2), (none) (1)");
  // The escape byte must appear as the four visible characters \x1b, so that printing the summary
  // does not send a control sequence to a terminal. The final J is lower-cased like the rest of
  // the host.
  EXPECT_EQ(router.UnknownSummary(), "other.example (2), (none) (1), x\\x1b[2j (1)");
}

// Two settings that routing would treat as one host must be refused when the router is made, since
// a request could not be given to just one of them. The pairs differ in case, in a trailing dot,
// and in case and port together.
TEST(HostRouter, RefusesTwoPropertiesThatNameOneHost) {
  const std::pair<std::string, std::string> pairs[] = {
      {"example.com", "Example.COM"},
      {"example.com", "example.com."},
      {"example.com:8080", "EXAMPLE.com"},
  };
  for (const auto& [first, second] : pairs) {
    // An unrelated host stands between the two, so a check that compared only neighbours would
    // miss the clash.
    auto router = HostRouter::New({{1, first}, {2, "other.example"}, {3, second}});
    ASSERT_FALSE(router) << first << " " << second;
    EXPECT_EQ(router.error().kind(), ErrorKind::kInvalidInput);
    // The message must quote both names as they were configured, such as 'example.com:8080' and
    // 'EXAMPLE.com', and not in the form used for matching, so the user can find them in the
    // settings.
    EXPECT_NE(router.error().message().find("'" + first + "' and '" + second + "'"),
              std::string::npos)
        << router.error().message();
  }
}

}  // namespace
}  // namespace hitloom::importer::parser
