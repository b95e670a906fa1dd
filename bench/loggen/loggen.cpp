// hitloom-loggen: writes a realistic access log to standard output, the same bytes for the same
// options, in the combined format or, with --format, the same requests in another server's
// format (the virtual host is www.example.com). Pages come with their resources, browsers with
// their sessions (landing page with a referrer of some channel, then internal clicks), bots crawl,
// clients are IPv4 and IPv6, some campaigns carry utm_ parameters. Lines are in time order, spread
// over the days before and including the end day, busier in the day than at night.
//
//   hitloom-loggen [--lines N] [--days D] [--end YYYY-MM-DD] [--seed S] [--format F]
//
// F: combined, vhost_combined, nginx, apache (the definitions NginxDefinition and
// ApacheDefinition below), caddy, traefik, w3c, cloudfront, alb (which logs no referrer).
//
// --mix traffic adds what only a server log sees: crawlers and tools of every category (named as
// the crawler table names them), missing pages linked from the site's pages (404, 410), server
// errors, downloads answered whole (200) or in parts (206), and .php pages; --counts FILE then
// writes what the log holds, added up as the traffic reports count it (tally.h), for a test to
// compare with (it must import with [import] pageExtensions = .php).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tally.h"

namespace {

// splitmix64: a fixed, portable generator, so a seed means the same log everywhere.
class Random {
 public:
  // The seed is the whole state, so two generators with the same seed give the same sequence. The
  // log depends on the number and order of draws: one more call anywhere changes the lines that
  // follow it for a given seed.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // With n 0 the result is 0 and nothing is drawn, so the state stays where it was. Otherwise the
  // result lies in 0 to n - 1.
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
  // The top 53 bits fill a double's mantissa exactly, giving a value in [0, 1). Chance(0.0) is
  // therefore false without exception, but it still uses up one draw.
  bool Chance(double p) { return double(Next() >> 11) / double(1ull << 53) < p; }
  // Skewed towards small values: a few items are very popular, most are rare.
  uint64_t Skewed(uint64_t n) {
    // Cubing a uniform u in [0, 1) pushes it towards 0. With n = 8, u = 0.5 gives 8 * 0.125 = 1,
    // so half of the draws end at index 0 and only u above about 0.956 reaches index 7.
    double u = double(Next() >> 11) / double(1ull << 53);
    // The cap at n - 1 keeps the result a valid index even if the floating-point product is
    // rounded up to n.
    return std::min<uint64_t>(n - 1, uint64_t(double(n) * u * u * u));
  }
  // The vector must not be empty, since Below(0) gives 0 and from[0] would not exist. The result
  // refers into the vector and is valid only as long as the vector is.
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }

 private:
  uint64_t state_;
};

// These are printf patterns for format(), which supplies one version number twice, so an entry may
// hold up to two %d, and a literal percent sign would have to be doubled. makeAgent() picks with
// Skewed(), so the order is the popularity: entries near the top appear far more often than those
// at the end.
const std::vector<std::string> kBrowsers = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Safari/537.36 Edg/%d.0.1938.62",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:%d.0) Gecko/20100101 Firefox/%d.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.%d Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:%d.0) Gecko/20100101 Firefox/%d.0",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_%d like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPad; CPU OS 16_%d like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.6 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.0.0 "
    "Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 12; Pixel 6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Mobile Safari/537.36 OPR/76.2.4027.73374",
    "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/%d.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; U; Android 11; zh-cn; V2036A Build/RP1A.200720.012) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Version/4.0 Chrome/%d.0.4389.72 Mobile Safari/537.36 VivoBrowser/10.9.8.0",
};

// The senders used without --mix traffic. The last entry, "-", stands for a request without a user
// agent: the text formats print it as it is, and the caddy form leaves the header out.
const std::vector<std::string> kBots = {
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "curl/8.1.2",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "Wget/1.21.3",
    "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "HeadlessChrome/116.0.0.0 Safari/537.36",
    "-",
};

const std::vector<std::string> kSearch = {"https://www.google.com/",   "https://www.google.de/",
                                          "https://www.bing.com/",     "https://duckduckgo.com/",
                                          "https://yandex.ru/",        "https://www.baidu.com/",
                                          "https://search.yahoo.com/", "https://www.ecosia.org/"};
const std::vector<std::string> kSocial = {"https://www.facebook.com/",
                                          "https://t.co/x7Yq2",
                                          "https://www.reddit.com/r/programming/",
                                          "https://www.linkedin.com/feed/",
                                          "https://news.ycombinator.com/item?id=37112200",
                                          "https://l.instagram.com/",
                                          "https://m.youtube.com/watch?v=abc"};
const std::vector<std::string> kSites = {"https://blog.example.org/2023/10/favourite-tools",
                                         "https://forum.example.net/t/1234",
                                         "https://www.wikipedia.org/wiki/Web_analytics",
                                         "https://dev.to/someone/a-post",
                                         "https://github.com/someone/awesome-list",
                                         "http://old-partner.example.com/links.html"};
// Each entry is source, medium, campaign, in the order session() reads them. The values go into
// the URL unescaped, so they must already be in query form, as "spring+launch" is.
const std::vector<std::vector<std::string>> kCampaigns = {{"newsletter", "email", "october_digest"},
                                                          {"google", "cpc", "brand_search"},
                                                          {"facebook", "social", "autumn_sale"},
                                                          {"partner", "referral", "spring+launch"}};

const std::vector<std::string> kSections = {"blog", "docs", "products", "news", "guides"};
// The words become parts of paths and query values without further escaping, so a non-ASCII word
// has to be percent-encoded here, as the last one is.
const std::vector<std::string> kWords = {"getting-started", "install",  "pricing",  "release-notes",
                                         "performance",     "security", "faq",      "team",
                                         "careers",         "roadmap",  "tutorial", "comparison",
                                         "migration",       "api",      "plugins",  "themes",
                                         "case-study",      "caf%C3%A9"};

// The bots of --mix traffic: one of each category, by the user-agent strings their vendors
// publish.
struct Bot {
  const char* agent;
  // What the tally is told about the sender of a line. It never reaches the log itself, which
  // carries only the agent string.
  loggen::Sender sender;
};
// Visitor::bot and Request::bot are indexes into this table. A new entry also draws three more
// addresses in main, so it changes the log of a given seed.
const std::vector<Bot> kTrafficBots = {
    {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     {true, "Googlebot", "Search engine"}},
    {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
     {true, "Bingbot", "Search engine"}},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.2; "
     "+https://openai.com/gptbot)",
     {true, "GPTBot", "AI crawler (training)"}},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
     "+claudebot@anthropic.com)",
     {true, "ClaudeBot", "AI crawler (training)"}},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; ChatGPT-User/1.0; "
     "+https://openai.com/bot",
     {true, "ChatGPT-User", "AI assistant"}},
    {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
     {true, "AhrefsBot", "SEO tool"}},
    {"Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)",
     {true, "UptimeRobot", "Monitoring"}},
    {"Feedly/1.0 (+http://www.feedly.com/fetcher.html; 16 subscribers; like FeedFetcher-Google)",
     {true, "Feedly", "Feed reader"}},
    {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
     {true, "facebookexternalhit", "Social preview"}},
    {"Mozilla/5.0 (compatible; CensysInspect/1.1; +https://about.censys.io/)",
     {true, "CensysInspect", "Scanner"}},
    {"curl/8.1.2", {true, "curl", "Library or tool", true}},
    {"python-requests/2.31.0", {true, "python-requests", "Library or tool", true}},
    {"Mozilla/5.0 (compatible; FooBot/1.0; +https://foo.example/bot)",
     {true, "FooBot", "Other bot"}},
};

struct Visitor {
  std::string address;
  std::string agent;
  int bot = -1;  // its index in kTrafficBots, or -1
};

struct Options {
  int64_t lines = 1000000;
  int days = 30;
  time_t end = 0;  // start of the end day, local time
  uint64_t seed = 1;
  std::string format = "combined";
  bool traffic = false;  // --mix traffic
  std::string counts;    // --counts FILE
};

// Does not return, so callers need no code for the failed case after it. The exit status is 2,
// while a failed flush of the log at the end of main gives 1.
[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "hitloom-loggen: %s\nusage: hitloom-loggen [--lines N] [--days D] "
               "[--end YYYY-MM-DD] [--seed S] [--format F] [--mix pages|traffic] [--counts FILE]\n",
               message);
  std::exit(2);
}

time_t startOfLocalDay(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // -1 lets mktime find out whether daylight saving time applies on that date. With 0, a summer
  // midnight would come out an hour off where clocks change.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Options come in pairs of name and value. The numeric ones fall through to the shared check after
// the chain; the others must leave by continue, because rest is still null for them and the check
// reads through it.
Options parseOptions(int argc, char** argv) {
  Options o;
  time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  // The default end day is today in the local time zone, so a log that has to be the same on
  // another day needs --end.
  o.end = startOfLocalDay(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // This comes before the name is looked at, so a last argument without a value is reported as
    // missing its value even if the option is unknown.
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    char* rest = nullptr;
    if (arg == "--lines" || arg == "-n") {
      o.lines = std::strtoll(value, &rest, 10);
    } else if (arg == "--days") {
      o.days = int(std::strtol(value, &rest, 10));
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value, &rest, 10);
    } else if (arg == "--format") {
      o.format = value;
      continue;
    } else if (arg == "--mix") {
      if (std::string_view(value) != "pages" && std::string_view(value) != "traffic")
        usage("--mix wants pages or traffic");
      o.traffic = std::string_view(value) == "traffic";
      continue;
    } else if (arg == "--counts") {
      o.counts = value;
      continue;
    } else if (arg == "--end") {
      int y, m, d;
      if (std::sscanf(value, "%4d-%2d-%2d", &y, &m, &d) != 3) usage("--end wants YYYY-MM-DD");
      o.end = startOfLocalDay(y, m, d);
      continue;
    } else {
      usage("unknown option");
    }
    // rest == value means that no digits were read, as with an empty value or "abc"; a character
    // left at rest means trailing text, as in "10k".
    if (rest == value || *rest != '\0') usage("not a number");
  }
  // Zero lines is allowed and gives just the header, if the format has one. At least one day is
  // needed, because the day weights are added up and divided by.
  if (o.lines < 0 || o.days < 1) usage("--lines must be >= 0 and --days >= 1");
  // Only the senders of kTrafficBots carry what the tally needs. The bots of the plain mix have
  // index -1 and would be counted as browsers.
  if (!o.counts.empty() && !o.traffic) usage("--counts goes with --mix traffic");
  return o;
}

// The version is passed twice for patterns that name it twice; printf ignores arguments a pattern
// does not use, so those with one %d or none work too. A result of 512 characters or more would be
// cut off.
std::string format(const std::string& pattern, int version) {
  char out[512];
  std::snprintf(out, sizeof out, pattern.c_str(), version, version);
  return out;
}

std::string makeAddress(Random& r) {
  char out[64];
  // One address in five is IPv6, from the 2001:db8::/32 block reserved for documentation. Its last
  // group is 1 to ffff, so the address never ends in a zero group.
  if (r.Chance(0.2)) {
    std::snprintf(out, sizeof out, "2001:db8:%x:%x::%x", unsigned(r.Below(0xffff)),
                  unsigned(r.Below(0xffff)), unsigned(r.Below(0xffff) + 1));
  } else {
    // The first number runs from 1 to 223, which leaves out 0 and the multicast and reserved
    // ranges from 224 up. The last runs from 1 to 254, avoiding .0 and .255.
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", unsigned(r.Below(223) + 1),
                  unsigned(r.Below(256)), unsigned(r.Below(256)), unsigned(r.Below(254) + 1));
  }
  return out;
}

std::string makeAgent(Random& r) {
  const std::string& pattern = kBrowsers[r.Skewed(kBrowsers.size())];
  // The version lies in 100 to 119.
  return format(pattern, int(100 + r.Below(20)));
}

// The site: a fixed set of paths, the first ones most visited.
std::vector<std::string> makePages(Random& r) {
  // The list has 5 + 5 * 41 = 210 paths. session() picks by Skewed(), which gives "/" about one
  // visit in six, while crawl() spreads its requests evenly. "/search" is known to session() by
  // name and gets a query there.
  std::vector<std::string> pages = {"/", "/about", "/contact", "/blog/", "/search"};
  for (const auto& section : kSections) {
    pages.push_back("/" + section + "/");
    for (int i = 0; i < 40; ++i) {
      // The running number keeps the paths of a section distinct even when the same word is picked
      // twice.
      pages.push_back("/" + section + "/" + r.Pick(kWords) + "-" + std::to_string(i));
    }
  }
  return pages;
}

// One request, as every format writes it.
struct Request {
  // request is the full request line, such as "GET /a HTTP/1.1", with the target already
  // percent-encoded. An empty referrer means none was sent; each format has its own way to show
  // that.
  std::string address, request, referrer, agent;
  int status;
  // combined() writes a negative count as "-"; the formats not built on it print the number.
  int64_t bytes;
  int bot = -1;  // the sender's index in kTrafficBots, or -1
};

// Collects the lines of one day in the order they are made up, which is not time order: a session
// is added whole before the next one starts. main sorts them before writing.
struct Emitter {
  std::vector<std::pair<int64_t, Request>> lines;  // (seconds since epoch, request)

  void Add(int64_t when, const std::string& address, const std::string& request, int status,
           int64_t bytes, const std::string& referrer, const std::string& agent, int bot = -1) {
    lines.emplace_back(when, Request{address, request, referrer, agent, status, bytes, bot});
  }
};

const std::string kHost = "www.example.com";

// The base of vhost_combined, nginx and apache too, which add text before or after it, so a change
// here changes all four.
std::string combined(int64_t when, const Request& q) {
  time_t t = time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  // The stamp is local time with its offset. The program never calls setlocale, so %b gives the
  // English month names of the C locale, whatever the user's settings.
  std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S %z", &tm);
  std::string line;
  line.reserve(300);
  line += q.address;
  line += " - - [";
  line += stamp;
  line += "] \"";
  line += q.request;
  line += "\" ";
  line += std::to_string(q.status);
  line += ' ';
  line += q.bytes < 0 ? "-" : std::to_string(q.bytes);
  line += " \"";
  line += q.referrer.empty() ? "-" : q.referrer;
  line += "\" \"";
  line += q.agent;
  line += "\"";
  return line;
}

// UTC counterpart of the stamp in combined(), for the formats that log without a local offset. The
// result of the pattern must fit in 63 characters.
std::string utc(int64_t when, const char* pattern) {
  time_t t = time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, pattern, &tm);
  return out;
}

std::string json(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so the text must hold no control characters. The
    // strings passed in are put together from the tables and patterns above, which have none.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "GET /a?b HTTP/1.1" -> method, target, protocol.
void split(const std::string& request, std::string& method, std::string& target,
           std::string& protocol) {
  // Cutting at the first and the last blank keeps a target that itself contains blanks in one
  // piece. The request line must have both blanks.
  size_t first = request.find(' '), last = request.rfind(' ');
  method = request.substr(0, first);
  target = request.substr(first + 1, last - first - 1);
  protocol = request.substr(last + 1);
}

// Gives an absent value a visible field. In a format separated by blanks or tabs, an empty one
// would be lost or make the columns hard to tell apart.
std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

// A field as CloudFront writes it: the request's "%" escaped again, and blanks, quotes, control
// and non-ASCII bytes escaped.
std::string cloudFrontEscaped(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // c is unsigned so that bytes from 0x80 compare as large values and c >> 4 is a valid index.
    // An already encoded "caf%C3%A9" becomes "caf%25C3%25A9", as "%" is 0x25.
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

// Used for the blanks in user agents, which would otherwise split the field: "+" in the w3c form,
// "%20" in the cloudfront form.
std::string replaced(std::string s, char from, const char* to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// The definitions of the nginx and apache forms, as --format takes them after "nginx:" and
// "apache:".
const char* const NginxDefinition =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
    "\"$http_referer\" \"$http_user_agent\" \"$http_x_forwarded_for\"";
// The combined fields followed by %D, the time taken in microseconds. write() makes it up from the
// size as 900 + bytes % 1000, so 2345 bytes give 1245.
const char* const ApacheDefinition =
    "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D";

// Names 33 fields, in the order in which write() fills its vector for cloudfront. The two must be
// changed together, or the values end up under the wrong names.
const char* const kCloudFrontFields =
    "#Fields: date time x-edge-location sc-bytes c-ip cs-method cs(Host) cs-uri-stem sc-status "
    "cs(Referer) cs(User-Agent) cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id "
    "x-host-header cs-protocol cs-bytes time-taken x-forwarded-for ssl-protocol ssl-cipher "
    "x-edge-response-result-type cs-protocol-version fle-status fle-encrypted-fields c-port "
    "time-to-first-byte x-edge-detailed-result-type sc-content-type sc-content-len "
    "sc-range-start sc-range-end";

// The lines a format writes before its requests.
std::string header(const std::string& format) {
  // The names match, one for one, the values write() puts into a w3c line; a field added here
  // needs its value at the same place there.
  if (format == "w3c") {
    return "#Software: Microsoft Internet Information Services 10.0\n#Version: 1.0\n"
           "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port c-ip "
           "cs(User-Agent) cs(Referer) cs-host sc-status sc-substatus sc-bytes time-taken\n";
  }
  if (format == "cloudfront") return std::string("#Version: 1.0\n") + kCloudFrontFields + "\n";
  return "";
}

// Returns the line without its newline, or an empty string for an unknown format, which is how
// main tests the --format value. A new format needs a branch here, and one in header() if it
// declares its fields.
std::string write(const std::string& format, int64_t when, const Request& q) {
  if (format == "combined") return combined(when, q);
  if (format == "vhost_combined") return kHost + ":443 " + combined(when, q);
  if (format == "nginx") return combined(when, q) + " \"-\"";
  if (format == "apache") return combined(when, q) + " " + std::to_string(900 + q.bytes % 1000);
  std::string method, target, protocol;
  split(q.request, method, target, protocol);
  // "/a?b" gives the stem "/a" and the query "b". Without a "?" mark is npos, so the first substr
  // takes the whole target and the query is empty.
  const size_t mark = target.find('?');
  const std::string stem = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  if (format == "caddy") {
    std::string headers = "\"Accept\":[\"*/*\"]";
    // Absent headers are left out rather than written empty, and an agent of "-" counts as absent.
    // "Accept" stands first unconditionally, so the others can begin with a comma.
    if (!q.agent.empty() && q.agent != "-") headers += ",\"User-Agent\":[" + json(q.agent) + "]";
    if (!q.referrer.empty()) headers += ",\"Referer\":[" + json(q.referrer) + "]";
    return "{\"level\":\"info\",\"ts\":" + std::to_string(when) +
           ".0,\"logger\":\"http.log.access.log0\",\"msg\":\"handled request\",\"request\":{"
           "\"remote_ip\":" +
           json(q.address) + ",\"remote_port\":\"41342\",\"client_ip\":" + json(q.address) +
           ",\"proto\":" + json(protocol) + ",\"method\":" + json(method) + ",\"host\":\"" + kHost +
           "\",\"uri\":" + json(target) + ",\"headers\":{" + headers +
           "}},\"bytes_read\":0,\"user_id\":\"\",\"duration\":0.000929675,\"size\":" +
           std::to_string(q.bytes) + ",\"status\":" + std::to_string(q.status) +
           ",\"resp_headers\":{\"Server\":[\"Caddy\"]}}";
  }
  if (format == "traefik") {
    std::string line =
        "{\"ClientAddr\":" + json(q.address + ":52046") + ",\"ClientHost\":" + json(q.address) +
        ",\"ClientPort\":\"52046\",\"ClientUsername\":\"-\","
        "\"DownstreamContentSize\":" +
        std::to_string(q.bytes) + ",\"DownstreamStatus\":" + std::to_string(q.status) +
        ",\"Duration\":48620,\"RequestAddr\":\"" + kHost + "\",\"RequestHost\":\"" + kHost +
        "\",\"RequestMethod\":" + json(method) + ",\"RequestPath\":" + json(target) +
        ",\"RequestPort\":\"-\",\"RequestProtocol\":" + json(protocol) +
        ",\"RouterName\":\"web@docker\",\"StartUTC\":\"" + utc(when, "%Y-%m-%dT%H:%M:%S") +
        ".000000000Z\",\"level\":\"info\"";
    // The referrer key is missing when there is none, but the agent is written each time, so a bot
    // without one shows up as "-".
    if (!q.referrer.empty()) line += ",\"request_Referer\":" + json(q.referrer);
    line += ",\"request_User-Agent\":" + json(q.agent) + "}";
    return line;
  }
  if (format == "w3c") {
    // Fields are separated by single blanks, so no value may contain one: the agent's blanks
    // become "+", and an empty query or referrer becomes "-". Date and time are in UTC.
    return utc(when, "%Y-%m-%d %H:%M:%S") + " 10.0.0.4 " + method + " " + stem + " " + dash(query) +
           " 443 " + q.address + " " + replaced(dash(q.agent), ' ', "+") + " " + dash(q.referrer) +
           " " + kHost + " " + std::to_string(q.status) + " 0 " + std::to_string(q.bytes) + " 15";
  }
  if (format == "cloudfront") {
    // One entry for each name in kCloudFrontFields, in the same order. dash() is applied after the
    // escaping, since an empty string escapes to an empty string. The agent gets only its blanks
    // escaped.
    std::vector<std::string> f = {utc(when, "%Y-%m-%d"),
                                  utc(when, "%H:%M:%S"),
                                  "LAX1",
                                  std::to_string(q.bytes),
                                  q.address,
                                  method,
                                  "d111111abcdef8.cloudfront.net",
                                  cloudFrontEscaped(stem),
                                  std::to_string(q.status),
                                  dash(cloudFrontEscaped(q.referrer)),
                                  replaced(dash(q.agent), ' ', "%20"),
                                  dash(cloudFrontEscaped(query)),
                                  "-",
                                  "Hit",
                                  "SOX4xwn4XV6Q4rgb7XiVGOHms_BGlTAC4KyHmureZmBNrjGdRLiNIQ==",
                                  kHost,
                                  "https",
                                  "23",
                                  "0.001",
                                  "-",
                                  "TLSv1.2",
                                  "ECDHE-RSA-AES128-GCM-SHA256",
                                  "Hit",
                                  protocol,
                                  "-",
                                  "-",
                                  "11040",
                                  "0.001",
                                  "Hit",
                                  "text/html",
                                  "78",
                                  "-",
                                  "-"};
    std::string line;
    // The tab goes before each field except the first. Testing line for emptiness works because
    // the first field, the date, is never empty.
    for (const auto& field : f) line += (line.empty() ? "" : "\t") + field;
    return line;
  }
  if (format == "alb") {
    const std::string time = utc(when, "%Y-%m-%dT%H:%M:%S") + ".000000Z";
    return "https " + time + " app/my-loadbalancer/50dc6c495c0c9188 " + q.address +
           ":2817 10.0.0.1:80 0.086 0.048 0.037 " + std::to_string(q.status) + " " +
           std::to_string(q.status) + " 0 " + std::to_string(q.bytes) + " \"" + method +
           " https://" + kHost + ":443" + target + " " + protocol + "\" \"" + q.agent +
           "\" ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 "
           "arn:aws:elasticloadbalancing:us-east-2:123456789012:targetgroup/my-targets/"
           "73e2d6bc24d8a067 \"Root=1-58337281-1d84f3d73c47ec4e58577259\" \"" +
           kHost + "\" \"-\" 1 " + time + " \"forward\" \"-\" \"-\" \"10.0.0.1:80\" \"" +
           std::to_string(q.status) + "\" \"-\" \"-\"";
  }
  return "";
}

// Must name the same host as kHost: page URLs built from it are the referrers of later clicks, and
// they are internal only if the host agrees with the logged one.
const std::string kSite = "https://www.example.com";

// One browser visit: a landing page, then clicks, each page with its resources.
// What a page view of --mix traffic may bring besides its resources: a link to a missing page, a
// failing search, a download whole or in parts.
void serverLogExtras(Random& r, Emitter& out, const Visitor& v, int64_t when,
                     const std::string& pageUrl) {
  // About 3 in 100 page views follow a dead link: a quarter of these ask for /removed and get 410,
  // the others for a page under /old/ and get 404. The current page is the referrer, so the log
  // shows where the link stands.
  if (r.Chance(0.03)) {
    const bool gone = r.Chance(0.25);
    out.Add(when + 2, v.address,
            gone ? "GET /removed HTTP/1.1" : "GET /old/" + r.Pick(kWords) + " HTTP/1.1",
            gone ? 410 : 404, 512, pageUrl, v.agent);
  }
  if (r.Chance(0.01)) {
    static const int kFailures[] = {500, 502, 503};
    out.Add(when + 1, v.address, "GET /api/search?q=" + r.Pick(kWords) + " HTTP/1.1",
            kFailures[r.Below(3)], 300, pageUrl, v.agent);
  }
  if (r.Chance(0.02)) {
    const bool pdf = r.Chance(0.3);
    const std::string request =
        pdf ? "GET /docs/manual.pdf HTTP/1.1" : "GET /downloads/hitloom-1.0.tar.gz HTTP/1.1";
    // Half of the downloads are one 200 answer of 4000000 bytes. The others are 2 to 4 answers of
    // 206 for the same path, 1000000 bytes each and a second apart, so one download spans several
    // lines.
    if (r.Chance(0.5)) {
      out.Add(when + 3, v.address, request, 200, 4000000, pageUrl, v.agent);
    } else {
      const int parts = 2 + int(r.Below(3));
      for (int i = 0; i < parts; ++i)
        out.Add(when + 3 + i, v.address, request, 206, 1000000, pageUrl, v.agent);
    }
  }
}

void session(Random& r, Emitter& out, const Visitor& v, int64_t start,
             const std::vector<std::string>& pages, bool traffic) {
  std::string referrer;
  std::string query;
  // One draw decides where the visit comes from: 35% search, 15% social, 12% other sites, 8%
  // campaigns and the remaining 30% direct.
  double channel = double(r.Below(1000)) / 1000;
  if (channel < 0.35) {
    referrer = r.Pick(kSearch);
  } else if (channel < 0.50) {
    referrer = r.Pick(kSocial);
  } else if (channel < 0.62) {
    referrer = r.Pick(kSites);
  } else if (channel < 0.70) {
    const auto& c = r.Pick(kCampaigns);
    query = "utm_source=" + c[0] + "&utm_medium=" + c[1] + "&utm_campaign=" + c[2];
    // Only the cpc campaign also has a referrer. Visits from the others can be told from direct
    // ones by their utm_ parameters alone.
    if (c[1] == "cpc") referrer = "https://www.google.com/";
  }  // else direct: no referrer
  int64_t when = start;
  // Gives 1 to 8 page views, and half of the sessions stop after one, since Skewed(8) is 0 for
  // half of its draws.
  int views = 1 + int(r.Skewed(8));
  std::string path = pages[r.Skewed(pages.size())];
  // A site that also has PHP pages.
  if (traffic && r.Chance(0.1)) path = "/index.php?p=" + std::to_string(1 + r.Below(20));
  for (int i = 0; i < views; ++i) {
    std::string target = path;
    if (path == "/search") {
      target += "?q=" + r.Pick(kWords);
    } else if (!query.empty()) {
      target += "?" + query;
      // The parameters go out once, so later clicks of the visit do not repeat the campaign.
      query.clear();
    }
    const bool head = r.Chance(0.01);
    // The second draw is made only when the first fails, so 3% are 404, 4.85% (5% of 97%) are 304
    // and the rest are 200.
    int status = r.Chance(0.03) ? 404 : (r.Chance(0.05) ? 304 : 200);
    // A 304 answer has no body, so its size is 0; the others get 2000 to 61999 bytes. The referrer
    // is the outside one for the first view and the previous page after that.
    out.Add(when, v.address, std::string(head ? "HEAD " : "GET ") + target + " HTTP/1.1", status,
            status == 304 ? 0 : int64_t(2000 + r.Below(60000)), referrer, v.agent);
    // The page's resources, a second apart at most; cached ones answer 304.
    const std::string pageUrl = kSite + target;
    int resources = int(r.Below(6));
    static const std::vector<std::string> kAssets = {
        "/static/site.css", "/static/app.js", "/static/logo.svg",
        "/images/hero.jpg", "/favicon.ico",   "/static/fonts/inter.woff2"};
    for (int k = 0; k < resources; ++k) {
      // The first page of a visit finds an empty cache, so its resources are all 200. From the
      // second page on, 60% are answered 304.
      int rs = i > 0 && r.Chance(0.6) ? 304 : 200;
      // The index starts at i and wraps around, so successive pages begin with different assets.
      // With at most 5 resources out of 6 assets, no page asks for the same one twice.
      out.Add(when + int64_t(r.Below(2)), v.address,
              "GET " + kAssets[(k + i) % kAssets.size()] + " HTTP/1.1", rs,
              rs == 304 ? 0 : int64_t(500 + r.Below(200000)), pageUrl, v.agent);
    }
    if (r.Chance(0.01)) {
      out.Add(when + 1, v.address, "POST /api/subscribe HTTP/1.1", 201, 12, pageUrl, v.agent);
    }
    if (traffic) serverLogExtras(r, out, v, when, pageUrl);
    // From here on the visit is internal: the next page names this one, query included, as its
    // referrer.
    referrer = pageUrl;
    // The pause is 5 to 604 seconds, mostly short. Eight views have seven pauses, so a session
    // lasts at most 4228 seconds plus a few for the extras, well within the three hours main keeps
    // free on the last day.
    when += 5 + int64_t(r.Skewed(600));
    path = pages[r.Skewed(pages.size())];
  }
}

// One bot sends 1 to 5 requests, a second apart and without a referrer. Bots are picked evenly,
// not skewed, so each agent gets a similar share. bot.bot passes the table index on to the tally.
void crawl(Random& r, Emitter& out, int64_t when, const std::vector<std::string>& pages,
           const std::vector<Visitor>& bots) {
  const Visitor& bot = r.Pick(bots);
  int n = 1 + int(r.Below(5));
  for (int i = 0; i < n; ++i) {
    std::string target = r.Chance(0.2) ? "/robots.txt" : pages[r.Below(pages.size())];
    out.Add(when + i, bot.address, "GET " + target + " HTTP/1.1", r.Chance(0.1) ? 404 : 200,
            int64_t(1000 + r.Below(30000)), "", bot.agent, bot.bot);
  }
}

}  // namespace

// The site, visitors and bots are drawn first. Then, day by day, sessions are made up until the
// day's share is reached, sorted and written. The order of these draws is part of what a seed
// means.
int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  // A trial line finds an unknown format before anything goes to standard output, so a wrong name
  // leaves the output empty.
  if (write(o.format, 0, Request{"192.0.2.1", "GET / HTTP/1.1", "", "x", 200, 1}).empty())
    usage("unknown --format");
  std::fputs(header(o.format).c_str(), stdout);
  Random r(o.seed);
  const std::vector<std::string> pages = makePages(r);

  // One visitor for 25 lines, but at least 50: 1000000 lines give 40000, 100 lines give 50.
  // Skewed() picks among them later, so some come back often and many rarely or not at all.
  std::vector<Visitor> people(size_t(std::max<int64_t>(50, o.lines / 25)));
  // Braces evaluate their values from left to right, so the address is drawn before the agent.
  for (auto& v : people) v = Visitor{makeAddress(r), makeAgent(r)};
  std::vector<Visitor> bots;
  if (o.traffic) {
    for (size_t b = 0; b < kTrafficBots.size(); ++b) {
      for (int i = 0; i < 3; ++i)
        bots.push_back(Visitor{makeAddress(r), kTrafficBots[b].agent, int(b)});
    }
  } else {
    for (const auto& agent : kBots) {
      // bot keeps its default of -1 here, as kBots has no entries for the tally.
      for (int i = 0; i < 3; ++i) bots.push_back(Visitor{makeAddress(r), agent});
    }
  }
  loggen::Tally tally(".php");

  // Lines per day follow a weekly rhythm; within a day, sessions start more often by day.
  std::vector<double> weight(size_t(o.days));
  double total = 0;
  for (int d = 0; d < o.days; ++d) {
    // Days 5 and 6 of each seven are the quiet ones, counted from the first day of the log and not
    // from the calendar week.
    weight[d] = (d % 7 == 5 || d % 7 == 6) ? 0.7 : 1.0;
    total += weight[d];
  }
  Emitter out;
  std::vector<std::pair<int64_t, Request>> carried;  // lines of sessions that passed midnight
  int64_t written = 0;
  // Day d at local midnight, where o.days - 1 is the end day and o.days the day after it. Counting
  // in tm_mday and leaving the carry to mktime stays right across months and on days of 23 or 25
  // hours. With 30 days ending 3 October, day 0 is 3 - 29 = -26, which mktime turns into 4
  // September.
  auto dayStart = [&o](int d) {
    std::tm tm{};
    time_t end = o.end;
    localtime_r(&end, &tm);
    tm.tm_mday -= o.days - 1 - d;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
  };
  for (int d = 0; d < o.days && written < o.lines; ++d) {
    const bool last = d == o.days - 1;
    const int64_t start = dayStart(d), next = dayStart(d + 1);
    // For 1000000 lines over 30 days the weights add up to 27.6, so a full day gets 36231 lines
    // and a quiet one 25362. The last day takes what is left, which makes up for rounding and
    // carried lines, so the total is exactly --lines.
    const int64_t budget =
        last ? o.lines - written
             : std::min(o.lines - written, int64_t(double(o.lines) * weight[d] / total));
    // Lines carried over from the day before count towards this day's share. The clear() after the
    // move is needed because a moved-from vector has no guaranteed content.
    out.lines = std::move(carried);
    carried.clear();
    // On the last day sessions start early enough to end before midnight.
    const int64_t latest = last ? 86400 - 3 * 3600 : 86400;
    // The last session may go beyond the share. The surplus is cut after sorting, so it is the
    // latest lines of the day that go, not the session added last.
    while (int64_t(out.lines.size()) < budget) {
      int64_t second;
      // A time before 6:00 is thrown back with a chance of 0.7, which leaves the night about 30%
      // of the daytime density. latest is at least 21 hours, so the loop finds a daytime second
      // quickly.
      do {
        second = int64_t(r.Below(uint64_t(latest)));
      } while (r.Chance(second < 6 * 3600 ? 0.7 : 0.0));  // quieter at night
      if (r.Chance(0.08)) {
        crawl(r, out, start + second, pages, bots);
      } else {
        session(r, out, people[r.Skewed(people.size())], start + second, pages, o.traffic);
      }
    }
    // The sort must be stable: a page and its resources often share a second, and equal times keep
    // the order of Add(), page first. It also keeps the output the same across library
    // implementations.
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    int64_t emitted = 0;
    for (auto& [when, line] : out.lines) {
      // Tested before the share, so a line past midnight is kept for the next day even when this
      // day is full. The last day has no next one and carries nothing.
      if (when >= next && !last) {
        carried.emplace_back(when, std::move(line));
      } else if (emitted < budget) {
        std::string text = write(o.format, when, line);
        text += '\n';
        std::fputs(text.c_str(), stdout);
        ++emitted;
        // Counted only here, after the line is written, so that carried or cut lines do not enter
        // the counts before or without being in the log.
        if (!o.counts.empty()) {
          static const loggen::Sender kBrowser;
          tally.Add(when, line.request, line.status, line.bytes, line.referrer,
                    line.bot < 0 ? kBrowser : kTrafficBots[size_t(line.bot)].sender);
        }
      }
    }
    written += emitted;
  }
  if (!o.counts.empty()) {
    FILE* counts = std::fopen(o.counts.c_str(), "w");
    if (!counts) usage("cannot write the --counts file");
    const std::string json = tally.Json();
    const bool written = std::fputs(json.c_str(), counts) >= 0;
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // in the condition so that the file is closed even when fputs has failed.
    if (std::fclose(counts) != 0 || !written) usage("cannot write the --counts file");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
