/*
 * Puts a name and a category on the client behind a user-agent string. MatchCrawler lower-cases
 * the string and walks a fixed table in order, taking the first pattern found. NameBot asks it
 * first and, without a match, takes a name from the string itself: the word around "bot", "crawl"
 * or "spider", or else the first word. Names taken from the string are bounded by cut, since the
 * client controls them. CategoryId and CategoryOfId convert categories to text ids and back, and
 * CategoryName gives the label for display. Nothing here changes after initialisation, so calls
 * share no mutable state.
 */
#include "uaspecs/crawlers.h"

#include <array>
#include <string>

namespace hitloom::uaspecs {
namespace {

using C = CrawlerCategory;

// One row of the table. MatchCrawler lower-cases only the agent string, never the pattern, so a
// pattern with a capital letter would not match anything.
struct Entry {
  std::string_view pattern;  // lower case, found anywhere in the lower-cased string
  // Points to a string literal, so it stays valid for the whole run and MatchCrawler can hand it
  // out without a copy. Several patterns may share a name: "qwantbot" and "qwantify" both report
  // "Qwantbot".
  std::string_view name;
  CrawlerCategory category;
};

// The crawlers by the tokens their vendors publish. An entry whose pattern holds another's
// comes before it ("googlebot-image" before "googlebot", "claude-searchbot" before
// "searchbot"), as the first match names the agent.
constexpr Entry kCrawlers[] = {
    // AI assistants: fetching a page a user asked about.
    {"chatgpt-user", "ChatGPT-User", C::kAiAssistant},
    {"claude-user", "Claude-User", C::kAiAssistant},
    {"claude-web", "Claude-Web", C::kAiAssistant},
    {"perplexity-user", "Perplexity-User", C::kAiAssistant},
    {"mistralai-user", "MistralAI-User", C::kAiAssistant},
    {"duckassistbot", "DuckAssistBot", C::kAiAssistant},
    {"meta-externalfetcher", "meta-externalfetcher", C::kAiAssistant},
    {"gemini-deep-research", "Gemini-Deep-Research", C::kAiAssistant},
    {"google-notebooklm", "Google-NotebookLM", C::kAiAssistant},
    // AI search and training crawlers.
    {"oai-searchbot", "OAI-SearchBot", C::kAiCrawler},
    {"gptbot", "GPTBot", C::kAiCrawler},
    {"claude-searchbot", "Claude-SearchBot", C::kAiCrawler},
    {"claudebot", "ClaudeBot", C::kAiCrawler},
    {"anthropic-ai", "anthropic-ai", C::kAiCrawler},
    {"perplexitybot", "PerplexityBot", C::kAiCrawler},
    {"ccbot", "CCBot", C::kAiCrawler},
    {"bytespider", "Bytespider", C::kAiCrawler},
    {"amazonbot", "Amazonbot", C::kAiCrawler},
    {"applebot", "Applebot", C::kAiCrawler},
    {"meta-externalagent", "meta-externalagent", C::kAiCrawler},
    {"facebookbot", "FacebookBot", C::kAiCrawler},
    {"google-cloudvertexbot", "Google-CloudVertexBot", C::kAiCrawler},
    {"cohere-training-data-crawler", "cohere-training-data-crawler", C::kAiCrawler},
    {"cohere-ai", "cohere-ai", C::kAiCrawler},
    {"diffbot", "Diffbot", C::kAiCrawler},
    {"youbot", "YouBot", C::kAiCrawler},
    {"timpibot", "Timpibot", C::kAiCrawler},
    {"ai2bot", "AI2Bot", C::kAiCrawler},
    {"imagesiftbot", "ImagesiftBot", C::kAiCrawler},
    {"omgili", "omgili", C::kAiCrawler},
    {"pangubot", "PanguBot", C::kAiCrawler},
    {"kangaroo bot", "Kangaroo Bot", C::kAiCrawler},
    // Search engines.
    {"googlebot-image", "Googlebot-Image", C::kSearchEngine},
    {"googlebot-video", "Googlebot-Video", C::kSearchEngine},
    {"googlebot-news", "Googlebot-News", C::kSearchEngine},
    {"googlebot", "Googlebot", C::kSearchEngine},
    {"storebot-google", "Storebot-Google", C::kSearchEngine},
    {"adsbot-google", "AdsBot-Google", C::kSearchEngine},
    {"mediapartners-google", "Mediapartners-Google", C::kSearchEngine},
    {"googleother", "GoogleOther", C::kSearchEngine},
    {"bingbot", "Bingbot", C::kSearchEngine},
    {"bingpreview", "BingPreview", C::kSearchEngine},
    {"msnbot", "msnbot", C::kSearchEngine},
    {"yandexbot", "YandexBot", C::kSearchEngine},
    {"yandeximages", "YandexImages", C::kSearchEngine},
    {"yandex.com/bots", "Yandex", C::kSearchEngine},
    {"baiduspider", "Baiduspider", C::kSearchEngine},
    {"duckduckbot", "DuckDuckBot", C::kSearchEngine},
    {"yahoo! slurp", "Yahoo! Slurp", C::kSearchEngine},
    {"sogou", "Sogou", C::kSearchEngine},
    {"seznambot", "SeznamBot", C::kSearchEngine},
    {"yeti/", "Naver Yeti", C::kSearchEngine},
    {"qwantbot", "Qwantbot", C::kSearchEngine},
    {"qwantify", "Qwantbot", C::kSearchEngine},
    {"petalbot", "PetalBot", C::kSearchEngine},
    {"mojeekbot", "MojeekBot", C::kSearchEngine},
    {"exabot", "Exabot", C::kSearchEngine},
    {"coccocbot", "coccocbot", C::kSearchEngine},
    {"bravebot", "Bravebot", C::kSearchEngine},
    // SEO tools.
    {"ahrefsbot", "AhrefsBot", C::kSeoTool},
    {"ahrefssiteaudit", "AhrefsSiteAudit", C::kSeoTool},
    {"semrushbot", "SemrushBot", C::kSeoTool},
    {"siteauditbot", "SiteAuditBot", C::kSeoTool},
    {"mj12bot", "MJ12bot", C::kSeoTool},
    {"dotbot", "DotBot", C::kSeoTool},
    {"rogerbot", "rogerbot", C::kSeoTool},
    {"screaming frog", "Screaming Frog SEO Spider", C::kSeoTool},
    {"dataforseobot", "DataForSeoBot", C::kSeoTool},
    {"blexbot", "BLEXBot", C::kSeoTool},
    {"serpstatbot", "serpstatbot", C::kSeoTool},
    {"barkrowler", "Barkrowler", C::kSeoTool},
    {"seokicks", "SEOkicks", C::kSeoTool},
    {"sistrix", "SISTRIX", C::kSeoTool},
    // Monitoring.
    {"uptimerobot", "UptimeRobot", C::kMonitoring},
    {"pingdom", "Pingdom", C::kMonitoring},
    {"statuscake", "StatusCake", C::kMonitoring},
    {"site24x7", "Site24x7", C::kMonitoring},
    {"better uptime", "Better Uptime", C::kMonitoring},
    {"betterstack", "Better Stack", C::kMonitoring},
    {"datadog", "Datadog", C::kMonitoring},
    {"newrelicpinger", "New Relic", C::kMonitoring},
    {"freshping", "Freshping", C::kMonitoring},
    {"uptime-kuma", "Uptime Kuma", C::kMonitoring},
    {"gtmetrix", "GTmetrix", C::kMonitoring},
    {"chrome-lighthouse", "Lighthouse", C::kMonitoring},
    // Feed readers.
    {"feedly", "Feedly", C::kFeedReader},
    {"inoreader", "Inoreader", C::kFeedReader},
    {"newsblur", "NewsBlur", C::kFeedReader},
    {"feedbin", "Feedbin", C::kFeedReader},
    {"freshrss", "FreshRSS", C::kFeedReader},
    {"tiny tiny rss", "Tiny Tiny RSS", C::kFeedReader},
    {"miniflux", "Miniflux", C::kFeedReader},
    {"theoldreader", "The Old Reader", C::kFeedReader},
    {"feedfetcher-google", "Feedfetcher-Google", C::kFeedReader},
    {"netnewswire", "NetNewsWire", C::kFeedReader},
    // Social previews.
    {"facebookexternalhit", "facebookexternalhit", C::kSocialPreview},
    {"facebookcatalog", "facebookcatalog", C::kSocialPreview},
    {"twitterbot", "Twitterbot", C::kSocialPreview},
    {"linkedinbot", "LinkedInBot", C::kSocialPreview},
    {"slackbot", "Slackbot", C::kSocialPreview},
    {"discordbot", "Discordbot", C::kSocialPreview},
    {"telegrambot", "TelegramBot", C::kSocialPreview},
    {"whatsapp", "WhatsApp", C::kSocialPreview},
    {"pinterestbot", "Pinterestbot", C::kSocialPreview},
    {"pinterest", "Pinterest", C::kSocialPreview},
    {"redditbot", "redditbot", C::kSocialPreview},
    {"mastodon", "Mastodon", C::kSocialPreview},
    {"skypeuripreview", "SkypeUriPreview", C::kSocialPreview},
    {"embedly", "Embedly", C::kSocialPreview},
    {"iframely", "Iframely", C::kSocialPreview},
    {"vkshare", "VK", C::kSocialPreview},
    // Scanners.
    {"censysinspect", "CensysInspect", C::kScanner},
    {"zgrab", "zgrab", C::kScanner},
    {"masscan", "masscan", C::kScanner},
    {"nmap scripting engine", "Nmap", C::kScanner},
    {"nuclei", "Nuclei", C::kScanner},
    {"nikto", "Nikto", C::kScanner},
    {"sqlmap", "sqlmap", C::kScanner},
    {"wpscan", "WPScan", C::kScanner},
    {"nessus", "Nessus", C::kScanner},
    {"expanse, a palo alto", "Expanse", C::kScanner},
    {"internetmeasurement", "InternetMeasurement", C::kScanner},
    {"l9explore", "l9explore", C::kScanner},
    {"netcraft", "Netcraft", C::kScanner},
    {"odin.io", "ODIN", C::kScanner},
    // Libraries and tools.
    {"python-requests", "python-requests", C::kLibrary},
    {"python-urllib", "Python-urllib", C::kLibrary},
    {"python-httpx", "python-httpx", C::kLibrary},
    {"aiohttp", "aiohttp", C::kLibrary},
    {"scrapy", "Scrapy", C::kLibrary},
    {"go-http-client", "Go-http-client", C::kLibrary},
    {"okhttp", "okhttp", C::kLibrary},
    {"apache-httpclient", "Apache-HttpClient", C::kLibrary},
    {"axios", "axios", C::kLibrary},
    {"node-fetch", "node-fetch", C::kLibrary},
    {"undici", "undici", C::kLibrary},
    {"libwww-perl", "libwww-perl", C::kLibrary},
    {"guzzlehttp", "GuzzleHttp", C::kLibrary},
    {"headlesschrome", "HeadlessChrome", C::kLibrary},
    {"phantomjs", "PhantomJS", C::kLibrary},
    {"curl/", "curl", C::kLibrary},
    {"wget/", "Wget", C::kLibrary},
    {"httpie", "HTTPie", C::kLibrary},
    {"powershell", "PowerShell", C::kLibrary},
    {"java/", "Java", C::kLibrary},
};

// Names are cut to this many bytes: a client chooses them.
constexpr size_t kMaxName = 64;

// Changes A-Z alone, independent of the locale. Bytes of multi-byte UTF-8 characters pass through
// unchanged, which also avoids handing negative char values to std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Writes exactly one byte for each byte read. NameBot depends on this: it finds an offset in the
// lowered copy and uses it in the original string. toLower in lower.h does not keep offsets, as it
// shortens the three-byte Kelvin sign to one byte.
std::string lowered(std::string_view s) {
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = lower(s[i]);
  return out;
}

// The characters that end a word in a user-agent string. Hyphen, dot and underscore are not among
// them, so a name such as "my-bot.v2" stays in one piece, while "/" splits the name from its
// version.
bool isDelimiter(char c) {
  return c == ' ' || c == ';' || c == '(' || c == ')' || c == '/' || c == '+' || c == ',' ||
         c == '\t' || c == '"' || c == '\'' || c == '[' || c == ']' || c == ':';
}

// The word around position `at` of `s`, between delimiters.
std::string_view wordAround(std::string_view s, size_t at) {
  // Both ends start at the given position and move outward until a delimiter or the edge of the
  // string. In "(compatible; FooBot/1.0)" a start at the "B" moves back to just after the space
  // and forward to the "/", giving "FooBot". The result is a view into the argument and lives no
  // longer than its text.
  size_t begin = at, end = at;
  while (begin > 0 && !isDelimiter(s[begin - 1])) --begin;
  while (end < s.size() && !isDelimiter(s[end])) ++end;
  return s.substr(begin, end - begin);
}

std::string cut(std::string_view name) {
  // A name of exactly 64 bytes is returned whole. For a longer one name[64], the first byte to be
  // left out, exists and can be examined. If a two-byte character occupies bytes 63 and 64, byte
  // 64 is a continuation byte, so the cut moves back to 63 and drops the whole character.
  if (name.size() <= kMaxName) return std::string(name);
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  size_t n = kMaxName;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  // Bytes that are no UTF-8 at all are cut where the bound falls.
  return std::string(name.substr(0, n > 0 ? n : kMaxName));
}

}  // namespace

// CategoryOfId searches these ids to get back to the category, so each has to stay distinct. The
// switch has no default, which lets compilers that check enum switches point out a category added
// without an id.
std::string_view CategoryId(CrawlerCategory category) {
  switch (category) {
    case C::kSearchEngine:
      return "search-engine";
    case C::kAiCrawler:
      return "ai-crawler";
    case C::kAiAssistant:
      return "ai-assistant";
    case C::kSeoTool:
      return "seo-tool";
    case C::kMonitoring:
      return "monitoring";
    case C::kFeedReader:
      return "feed-reader";
    case C::kSocialPreview:
      return "social-preview";
    case C::kScanner:
      return "scanner";
    case C::kLibrary:
      return "library-tool";
    case C::kOtherBot:
      return "other-bot";
  }
  // Reached only by a value that is none of the enumerators, such as an integer cast to the type.
  return "other-bot";
}

// For display only: CategoryOfId compares against the ids, so passing it one of these labels, such
// as "Scanner", yields nullopt.
std::string_view CategoryName(CrawlerCategory category) {
  switch (category) {
    case C::kSearchEngine:
      return "Search engine";
    case C::kAiCrawler:
      return "AI crawler (training)";
    case C::kAiAssistant:
      return "AI assistant";
    case C::kSeoTool:
      return "SEO tool";
    case C::kMonitoring:
      return "Monitoring";
    case C::kFeedReader:
      return "Feed reader";
    case C::kSocialPreview:
      return "Social preview";
    case C::kScanner:
      return "Scanner";
    case C::kLibrary:
      return "Library or tool";
    case C::kOtherBot:
      return "Other bot";
  }
  return "Other bot";
}

std::optional<CrawlerCategory> CategoryOfId(std::string_view id) {
  // Counts through the enum's numeric values, which relies on them running from 0 without gaps and
  // on kOtherBot being last. A category placed after kOtherBot would have an id that is never
  // found here. For "ai-assistant" the loop stops at c = 2. The comparison is exact, including
  // case.
  for (int c = 0; c <= int(C::kOtherBot); ++c)
    if (CategoryId(CrawlerCategory(c)) == id) return CrawlerCategory(c);
  return std::nullopt;
}

std::optional<KnownCrawler> MatchCrawler(std::string_view userAgent) {
  const std::string s = lowered(userAgent);
  // Table order decides, not the position in the string. An agent with both "YandexBot/3.0" and
  // "yandex.com/bots" is named YandexBot, because that entry stands earlier. No pattern is empty,
  // so an empty agent matches nothing.
  for (const Entry& e : kCrawlers)
    if (s.find(e.pattern) != std::string::npos) return KnownCrawler{e.name, e.category};
  return std::nullopt;
}

BotName NameBot(std::string_view userAgent) {
  // Table names skip cut, as each of them is far shorter than 64 bytes.
  if (auto known = MatchCrawler(userAgent))
    return BotName{std::string(known->Name), known->Category};
  const std::string s = lowered(userAgent);
  // The words are tried in this order wherever they stand, and only the first occurrence of each
  // is used. "MySpider/1.0 (robot)" is therefore named "robot": "bot" is searched for before
  // "spider".
  for (std::string_view word : {"bot", "crawl", "spider"}) {
    if (size_t at = s.find(word); at != std::string::npos) {
      // Takes the word from the original string rather than the lowered copy, so the name keeps
      // the client's capitals.
      std::string_view name = wordAround(userAgent, at);
      if (!name.empty()) return BotName{cut(name), C::kOtherBot};
    }
  }
  // Leading delimiters have to be skipped, because wordAround would return an empty word at the
  // start of a string like "(Foo/1.0)". With the skip it starts at the "F" and returns "Foo".
  size_t start = 0;
  while (start < userAgent.size() && isDelimiter(userAgent[start])) ++start;
  // A string that is empty or made up of delimiters leaves start at the end, and the empty word
  // then leads to "(none)".
  std::string_view first = start < userAgent.size() ? wordAround(userAgent, start) : "";
  // Web server logs commonly write "-" for a header that was not sent. The hyphen is no delimiter,
  // so it arrives here as a word and needs its own test.
  if (first.empty() || first == "-") return BotName{"(none)", C::kLibrary};
  // With no bot word in the string, the first word is taken as the name of a program:
  // "MyClient/2.1" is counted as "MyClient" under kLibrary.
  return BotName{cut(first), C::kLibrary};
}

}  // namespace hitloom::uaspecs
