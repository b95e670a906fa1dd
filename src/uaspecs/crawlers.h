#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hitloom::uaspecs {

// What a bot does, as far as its vendor says.
enum class CrawlerCategory {
  kSearchEngine,   // indexes the web for a search engine
  kAiCrawler,      // gathers text to train AI models
  kAiAssistant,    // fetches a page because a user asked an AI assistant
  kSeoTool,        // crawls for search-engine optimisation and backlink data
  kMonitoring,     // checks uptime and speed
  kFeedReader,     // reads feeds for subscribers
  kSocialPreview,  // fetches a page to show a preview of a shared link
  kScanner,        // probes for vulnerabilities or surveys the address space
  kLibrary,        // a library or command-line tool (curl, python-requests)
  kOtherBot,       // a bot no entry names
};

// A stable lower-case id, for storage and addresses: "search-engine", "ai-crawler",
// "ai-assistant", "seo-tool", "monitoring", "feed-reader", "social-preview", "scanner",
// "library-tool", "other-bot".
std::string_view CategoryId(CrawlerCategory category);
// The name reports show: "Search engine", "AI crawler (training)", "AI assistant", "SEO tool",
// "Monitoring", "Feed reader", "Social preview", "Scanner", "Library or tool", "Other bot".
std::string_view CategoryName(CrawlerCategory category);
// The category of an id made by CategoryId; nullopt for any other text.
std::optional<CrawlerCategory> CategoryOfId(std::string_view id);

// A named crawler. The name points into the crawler table, built at start-up and never changed.
struct KnownCrawler {
  std::string_view Name;
  CrawlerCategory Category;
};

// The crawler the table names for this user-agent string: the first entry whose pattern the
// string contains, without regard to case (entries that contain others' patterns come first).
// Nullopt when no entry matches. Pure and thread-safe.
std::optional<KnownCrawler> MatchCrawler(std::string_view userAgent);

// A bot as counted: its name and category.
struct BotName {
  std::string Name;
  CrawlerCategory Category;
  bool operator==(const BotName&) const = default;
};

// Names the agent of a line that the ignore list (or the importer's shape test) dropped: the
// table's entry when one matches; otherwise a kOtherBot named after the word of the string that
// says "bot", "crawl" or "spider" ("FooBot" in "Mozilla/5.0 (compatible; FooBot/1.0)"); otherwise
// a kLibrary named after the string's first word ("Java/17" is "Java"), "(none)" for an empty
// string or "-". Names are at most 64 bytes. Whether the agent is a bot at all is not its
// question: the ignore list decides that. Pure and thread-safe.
BotName NameBot(std::string_view userAgent);

}  // namespace hitloom::uaspecs
