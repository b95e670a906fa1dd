#include "aggregator/source.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hitloom::aggregator
