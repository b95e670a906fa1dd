/*
 * Checks how a user-agent string becomes a crawler name and a category. MatchCrawler recognises
 * known crawlers and gives no value for anything else, while NameBot also has to name the strings
 * MatchCrawler does not know. A shared table of real strings runs through both and they must
 * agree, browser strings cover the case of no match, and invented strings cover the fallback
 * naming. The last test checks that category ids convert back to their categories.
 */
#include "uaspecs/crawlers.h"

#include <gtest/gtest.h>

#include <string>

#include "uaspecs/uaspecs.h"

namespace hitloom::uaspecs {
namespace {

using C = CrawlerCategory;

// One input with the name and category expected for it, used both for the known crawlers and for
// the fallback cases. The name need not appear in the agent as written: bingbot is reported as
// Bingbot, Yeti as Naver Yeti, and an empty agent as (none).
struct PublishedAgent {
  const char* agent;  // as the vendor publishes it, or as seen in logs
  const char* name;
  CrawlerCategory category;
};

// Each named crawler on a real user-agent string.
const PublishedAgent kPublished[] = {
    // AI crawlers and assistants.
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.1; "
     "+https://openai.com/gptbot)",
     "GPTBot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; ChatGPT-User/1.0; "
     "+https://openai.com/bot",
     "ChatGPT-User", C::kAiAssistant},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko); compatible; OAI-SearchBot/1.0; "
     "+https://openai.com/searchbot",
     "OAI-SearchBot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; ClaudeBot/1.0; "
     "+claudebot@anthropic.com)",
     "ClaudeBot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Claude-User/1.0; "
     "+Claude-User@anthropic.com)",
     "Claude-User", C::kAiAssistant},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Claude-SearchBot/1.0; "
     "+Claude-SearchBot@anthropic.com)",
     "Claude-SearchBot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; PerplexityBot/1.0; "
     "+https://perplexity.ai/perplexitybot)",
     "PerplexityBot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Perplexity-User/1.0; "
     "+https://perplexity.ai/perplexity-user)",
     "Perplexity-User", C::kAiAssistant},
    {"CCBot/2.0 (https://commoncrawl.org/faq/)", "CCBot", C::kAiCrawler},
    {"Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile "
     "Safari/537.36 (compatible; Bytespider; spider-feedback@bytedance.com)",
     "Bytespider", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Amazonbot/0.1; "
     "+https://developer.amazon.com/support/amazonbot) Chrome/119.0.6045.214 Safari/537.36",
     "Amazonbot", C::kAiCrawler},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
     "Applebot", C::kAiCrawler},
    {"meta-externalagent/1.1 (+https://developers.facebook.com/docs/sharing/webmasters/crawler)",
     "meta-externalagent", C::kAiCrawler},
    {"meta-externalfetcher/1.1 (+https://developers.facebook.com/docs/sharing/webmasters/"
     "crawler)",
     "meta-externalfetcher", C::kAiAssistant},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Google-CloudVertexBot; "
     "+https://cloud.google.com/enterprise-search)",
     "Google-CloudVertexBot", C::kAiCrawler},
    {"cohere-ai", "cohere-ai", C::kAiCrawler},
    {"Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko; compatible; "
     "Diffbot/0.1; +http://www.diffbot.com)",
     "Diffbot", C::kAiCrawler},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; YouBot (+http://about.you.com"
     "/youbot/)",
     "YouBot", C::kAiCrawler},
    {"DuckAssistBot/1.2; (+http://duckduckgo.com/duckassistbot.html)", "DuckAssistBot",
     C::kAiAssistant},
    {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; MistralAI-User/1.0; "
     "+https://docs.mistral.ai/robots)",
     "MistralAI-User", C::kAiAssistant},
    {"Timpibot/0.8 (+http://www.timpi.io)", "Timpibot", C::kAiCrawler},
    // Search engines.
    {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Googlebot",
     C::kSearchEngine},
    {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like "
     "Gecko) Chrome/120.0.6099.71 Mobile Safari/537.36 (compatible; Googlebot/2.1; "
     "+http://www.google.com/bot.html)",
     "Googlebot", C::kSearchEngine},
    {"Googlebot-Image/1.0", "Googlebot-Image", C::kSearchEngine},
    {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "Bingbot",
     C::kSearchEngine},
    {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", "YandexBot",
     C::kSearchEngine},
    {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
     "Baiduspider", C::kSearchEngine},
    {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)", "DuckDuckBot", C::kSearchEngine},
    {"Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
     "Yahoo! Slurp", C::kSearchEngine},
    {"Sogou web spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", "Sogou",
     C::kSearchEngine},
    {"Mozilla/5.0 (compatible; SeznamBot/4.0; +https://o-seznam.cz/napoveda/vyhledavani/en/"
     "seznambot-crawler/)",
     "SeznamBot", C::kSearchEngine},
    {"Mozilla/5.0 (compatible; Yeti/1.1; +https://naver.me/spd)", "Naver Yeti", C::kSearchEngine},
    {"Mozilla/5.0 (Linux; Android 7.0;) AppleWebKit/537.36 (KHTML, like Gecko) Mobile "
     "Safari/537.36 (compatible; PetalBot;+https://webmaster.petalsearch.com/site/petalbot)",
     "PetalBot", C::kSearchEngine},
    // The other categories.
    {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)", "AhrefsBot",
     C::kSeoTool},
    {"Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)", "SemrushBot",
     C::kSeoTool},
    {"Mozilla/5.0+(compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", "UptimeRobot",
     C::kMonitoring},
    {"Feedly/1.0 (+http://www.feedly.com/fetcher.html; 5 subscribers; like FeedFetcher-Google)",
     "Feedly", C::kFeedReader},
    {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
     "facebookexternalhit", C::kSocialPreview},
    {"Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", "Slackbot", C::kSocialPreview},
    {"Mozilla/5.0 (compatible; CensysInspect/1.1; +https://about.censys.io/)", "CensysInspect",
     C::kScanner},
    {"Mozilla/5.0 (compatible; Nmap Scripting Engine; https://nmap.org/book/nse.html)", "Nmap",
     C::kScanner},
    {"curl/8.5.0", "curl", C::kLibrary},
    {"python-requests/2.31.0", "python-requests", C::kLibrary},
    {"Go-http-client/2.0", "Go-http-client", C::kLibrary},
};

// Several rows hold more than one word that could match, so they also guard precedence.
// Googlebot-Image/1.0 begins with Googlebot but must keep its longer name, the Feedly string
// mentions FeedFetcher-Google but must stay a feed reader, and some crawlers wrap their name in a
// complete mobile browser string. A new crawler entry that matches too broadly is likely to show
// up here.
TEST(MatchCrawler, NamesEachPublishedAgentWithItsCategory) {
  for (const PublishedAgent& c : kPublished) {
    // The checks below do not print the agent themselves, so the trace tells which row failed.
    SCOPED_TRACE(c.agent);
    auto found = MatchCrawler(c.agent);
    // An unrecognised agent ends the test here because the result is dereferenced next. Wrong
    // names or categories are only recorded, and the remaining rows still run.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Name, c.name);
    EXPECT_EQ(CategoryId(found->Category), CategoryId(c.category));
    // For a known crawler NameBot must return the same pair as the match. The extra parentheses
    // keep the preprocessor from splitting the macro argument at the comma inside the braces.
    EXPECT_EQ(NameBot(c.agent), (BotName{c.name, c.category}));
  }
}

// Guards against false positives on ordinary desktop and mobile browsers. The empty string must
// also give no match, although NameBot still has a name for it.
TEST(MatchCrawler, LeavesBrowsersUnnamed) {
  for (const char* browser : {
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/120.0.0.0 Safari/537.36",
           "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
           "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
           "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
           "",
       }) {
    EXPECT_FALSE(MatchCrawler(browser).has_value()) << browser;
  }
}

// Covers the fallback for agents outside the crawler table. A word containing bot, crawler or
// spider gives the name wherever it stands, so FooBot wins over the leading Mozilla, and the
// version after the slash is dropped. Without such a word the first word is taken and the agent
// counts as a library: Acme-Fetch/2.1 (Linux) gives Acme-Fetch. Leading spaces are skipped, and
// both an empty agent and a lone dash become (none).
TEST(NameBot, NamesUnknownBotsByTheirOwnWordAndToolsByTheirFirst) {
  const PublishedAgent cases[] = {
      {"Mozilla/5.0 (compatible; FooBot/1.0; +https://foo.example/bot)", "FooBot", C::kOtherBot},
      {"SiteCrawler-X (https://x.example)", "SiteCrawler-X", C::kOtherBot},
      {"my-spider", "my-spider", C::kOtherBot},
      {"Acme-Fetch/2.1 (Linux)", "Acme-Fetch", C::kLibrary},
      {"  Lone", "Lone", C::kLibrary},
      {"-", "(none)", C::kLibrary},
      {"", "(none)", C::kLibrary},
  };
  for (const PublishedAgent& c : cases) {
    EXPECT_EQ(NameBot(c.agent), (BotName{c.name, c.category})) << c.agent;
  }
  // A client chooses the name, so it is bounded, and not cut inside a character.
  std::string longName = "Bot" + std::string(60, 'x') + "\xC3\xA9" + "yyyy";
  // "Bot" and 60 x's fill 63 bytes, and the next character takes two bytes in UTF-8. A cut at 64
  // bytes would keep only half of it, so the name must end at 63.
  BotName named = NameBot(longName);
  EXPECT_EQ(named.Name, longName.substr(0, 63));
  // With plain ASCII the full 64 bytes are kept. The word that marks this agent as a bot lies
  // beyond the cut, and only the length of the name is checked.
  EXPECT_EQ(NameBot(std::string(100, 'a') + "bot").Name.size(), 64u);
}

TEST(CategoryId, RoundTripsEveryCategory) {
  // The loop relies on the enumerators running without gaps from zero and on kOtherBot being the
  // last. A category placed after it would not be visited.
  for (int c = 0; c <= int(C::kOtherBot); ++c) {
    auto category = CrawlerCategory(c);
    // CategoryOfId returns an optional, and an empty one never equals a category, so an id that is
    // not recognised fails here without a separate check.
    EXPECT_EQ(CategoryOfId(CategoryId(category)), category);
    EXPECT_FALSE(CategoryName(category).empty());
  }
  // Text that is not an id must give no value, not some default category.
  EXPECT_FALSE(CategoryOfId("Search engine").has_value());
}

}  // namespace
}  // namespace hitloom::uaspecs
