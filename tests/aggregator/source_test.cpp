#include "aggregator/source.h"

#include <gtest/gtest.h>

#include "aggregator/url.h"

namespace hitloom::aggregator {
namespace {

TEST(Source, HostClassification) {
  struct Case {
    std::string_view host, channel, source;
  };
  const Case cases[] = {
      {"", "Direct", ""},
      {"www.google.co.uk", "Organic", "google"},
      {"google.com:8080", "Organic", "google"},  // organic patterns have no end anchor
      {"search.yahoo.com", "Organic", "yahoo"},
      {"ya.ru", "Organic", "yandex"},
      {"www.ecosia.org", "Organic", "www.ecosia.org"},  // organic without a short name
      {"m.facebook.com", "Social", "facebook"},
      {"facebook.com:443", "Referral", "facebook.com:443"},  // the port defeats the end anchor
      {"t.co", "Social", "twitter"},
      {"microsoft.co", "Social", "twitter"},  // merely ends in the short-link domain
      {"vk.com", "Social", "vkontakte"},
      {"t.me", "Social", "telegram"},
      {"WWW.GOOGLE.COM", "Referral", "WWW.GOOGLE.COM"},  // patterns are case-sensitive
      {"example.org", "Referral", "example.org"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channelType(c.host), c.channel) << c.host;
    EXPECT_EQ(sourceSimplified(c.host), c.source) << c.host;
  }
}

TEST(Source, CampaignParameters) {
  struct Case {
    std::string_view query, source, medium, campaign;
  };
  const Case cases[] = {
      {"utm_source=newsletter&utm_medium=email&utm_campaign=spring", "newsletter", "email",
       "spring"},
      {"utm_source=+", "", "", ""},
      {"utm_source=a;b=c&utm_medium=x", "", "", ""},  // a ';' anywhere voids the query
      {"utm_source=ok&bad=%zz", "", "", ""},          // so does a malformed escape
      {"utm_source=Big%20News&utm_source=second", "Big News", "", ""},
      {"utm_campaign=%C3%A9t%C3%A9+2023", "", "", "\u00e9t\u00e9 2023"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    Utm utm = updateUtm(c.query);
    EXPECT_EQ(utm.source, c.source) << c.query;
    EXPECT_EQ(utm.medium, c.medium) << c.query;
    EXPECT_EQ(utm.campaign, c.campaign) << c.query;
  }
}

TEST(URL, Parse) {
  struct Case {
    std::string_view raw;
    bool ok;
    std::string_view host, path;
  };
  const Case cases[] = {
      {"https://www.example.com/a%20b?x=1#frag", true, "www.example.com", "/a b"},
      {"http://user:pw@host:8080/p", true, "host:8080", "/p"},
      {"/bare/path", true, "", "/bare/path"},
      {"//cdn.example.com/x", true, "cdn.example.com", "/x"},
      {"mailto:someone", true, "", ""},
      {"", true, "", ""},
      {"http://a b/", false, "", ""},
      {"http://host:80x/", false, "", ""},
      {"http://x/%zz", false, "", ""},
      {"http://x/#%zz", false, "", ""},
      {":nothing", false, "", ""},
      {"a:b/c", true, "", ""},    // a scheme with an opaque rest
      {"1a:b/c", false, "", ""},  // no scheme, and a colon in the first segment
      {"http://x/\x01", false, "", ""},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.raw);
    ASSERT_EQ(url.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(url->Host, c.host) << c.raw;
    EXPECT_EQ(url->Path, c.path) << c.raw;
  }
  EXPECT_EQ(ParseURL("http://x/%zz").error().message(),
            "parse \"http://x/%zz\": invalid URL escape \"%zz\"");
}

TEST(URL, TrimAndEscape) {
  EXPECT_EQ(TrimSpace("  \t Chrome \n"), "Chrome");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(FormEscape("a b&c/~é"), "a+b%26c%2F~%C3%A9");
}

}  // namespace
}  // namespace hitloom::aggregator
