// The crawler table against the field's shared list of crawlers (npm's crawler-user-agents, MIT):
// every user-agent string it has seen in logs for the AI crawlers and the search engines is
// named as its vendor publishes it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "uaspecs/crawlers.h"

namespace hitloom::uaspecs {
namespace {

// One entry of the list. The pattern serves only as a key here and is never run as a regular
// expression; the instances may be empty.
struct Listed {
  std::string pattern;
  std::vector<std::string> instances;
};

std::vector<Listed> corpus() {
  std::ifstream in(HITLOOM_CRAWLER_CORPUS);
  // The path is a macro that must be defined for the build. If the file cannot be read, the test
  // is marked failed with a hint and an empty list goes back, which the caller's size check then
  // stops on.
  EXPECT_TRUE(in.good()) << "run scripts/setup: " << HITLOOM_CRAWLER_CORPUS;
  std::vector<Listed> out;
  if (!in.good()) return out;
  for (const auto& entry : nlohmann::json::parse(in)) {
    // A missing pattern makes at() throw, while instances are optional.
    Listed l{entry.at("pattern").get<std::string>(), {}};
    if (entry.contains("instances"))
      for (const auto& i : entry.at("instances")) l.instances.push_back(i.get<std::string>());
    out.push_back(std::move(l));
  }
  return out;
}

TEST(CrawlerCorpus, NamesEveryInstanceOfTheAiCrawlersAndSearchEngines) {
  struct Want {
    const char* pattern;  // the list's pattern, as it stands
    const char* name;     // nullptr: any name of the category
    CrawlerCategory category;
  };
  using C = CrawlerCategory;
  // Patterns must equal the list's text exactly, including its escapes: "PerplexityBot\\/" in C++
  // is PerplexityBot, a backslash and a slash.
  const Want wants[] = {
      {"GPTBot", "GPTBot", C::kAiCrawler},
      {"ChatGPT-User", "ChatGPT-User", C::kAiAssistant},
      {"OAI-SearchBot", "OAI-SearchBot", C::kAiCrawler},
      {"Claude-User", "Claude-User", C::kAiAssistant},
      {"Claude-SearchBot", "Claude-SearchBot", C::kAiCrawler},
      {"PerplexityBot\\/", "PerplexityBot", C::kAiCrawler},
      {"Perplexity-User", "Perplexity-User", C::kAiAssistant},
      {"CCBot", "CCBot", C::kAiCrawler},
      {"Bytespider", "Bytespider", C::kAiCrawler},
      {"Amazonbot", "Amazonbot", C::kAiCrawler},
      {"Applebot", "Applebot", C::kAiCrawler},
      {"meta-externalagent\\/", "meta-externalagent", C::kAiCrawler},
      {"Google-CloudVertexBot", "Google-CloudVertexBot", C::kAiCrawler},
      {"cohere-ai", "cohere-ai", C::kAiCrawler},
      {"Diffbot\\/", "Diffbot", C::kAiCrawler},
      {"YouBot", "YouBot", C::kAiCrawler},
      {"DuckAssistBot", "DuckAssistBot", C::kAiAssistant},
      {"MistralAI-User", "MistralAI-User", C::kAiAssistant},
      {"Timpibot", "Timpibot", C::kAiCrawler},
      {"bingbot", "Bingbot", C::kSearchEngine},
      {"yandex\\.com\\/bots", nullptr, C::kSearchEngine},
      {"DuckDuckBot", "DuckDuckBot", C::kSearchEngine},
      {"SeznamBot", "SeznamBot", C::kSearchEngine},
  };
  const std::vector<Listed> listed = corpus();
  // An empty or truncated list stops the test here, once, instead of failing separately for each
  // wanted pattern.
  ASSERT_GT(listed.size(), 1000u);
  for (const Want& want : wants) {
    SCOPED_TRACE(want.pattern);
    size_t instances = 0;
    for (const Listed& l : listed) {
      if (l.pattern != want.pattern) continue;
      for (const std::string& agent : l.instances) {
        // Instances are counted because a pattern that was renamed or dropped from the list would
        // otherwise check nothing and still pass.
        ++instances;
        auto found = MatchCrawler(agent);
        // This ends the whole test at the first unrecognised string, since the lines below
        // dereference the result.
        ASSERT_TRUE(found.has_value()) << agent;
        // Without a fixed name, as for the Yandex pattern, only the category is checked.
        if (want.name) {
          EXPECT_EQ(found->Name, want.name) << agent;
        }
        EXPECT_EQ(CategoryId(found->Category), CategoryId(want.category)) << agent;
      }
    }
    EXPECT_GT(instances, 0u) << "the list has no instance of this pattern";
  }
}

}  // namespace
}  // namespace hitloom::uaspecs
