#include <array>
#include <string>
#include <string_view>

#include "base/text.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::uaspecs {

namespace {

// Lower-case substrings of agents whose requests are not counted, tested in this order. The
// duplicate ".com" is harmless and kept so the list reads as it always has.
constexpr std::array<std::string_view, 62> userAgentsToIgnore = {
    "bot",
    "feedburner",
    "spider",
    "facebook",
    "google",
    "yahoo",
    "python",
    "go-http-client",
    "qwantify",
    "mechanize",
    "skype",
    "feed",
    "apache-httpclient",
    "jira",
    "rss",
    "duckduckgo",
    "naver",
    "sqlmap",
    "grammarly",
    "chatwork",
    "favicon",
    "crawler",
    "curl",
    "validator",
    "libwww",
    "cfnetwork",
    "wget",
    "wordpress",
    "experiment",
    "scrapy",
    "bookmark",
    "macupdater",
    "buck/",
    "notion",
    "iframely",
    "node-fetch",
    "wechat",
    "pocketparser",
    "apache",
    "lua-resty-http",
    "github",
    "rome client",
    "banner",
    "xenforo",
    "baidu",
    "headless",
    "brokenlinkcheck",
    "powershell",
    "https://",
    "http://",
    "jsdom",
    "netcraft",
    "survey",
    "agent",
    "ms-office",
    ".com",
    "ask jeeves",
    "teoma",
    "winhttprequest",
    ".com",
    // Slack's desktop client announces itself by its application identifier.
    "com.tinyspeck.",
    "dataaccessd",
};

}  // namespace

bool IsIgnored(std::string_view userAgent) {
  const std::string lower = ToAsciiLowerFoldingKelvin(userAgent);
  for (std::string_view marker : userAgentsToIgnore) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace hitloom::uaspecs
