#include <gtest/gtest.h>

#include <string>

#include "uaspecs/uaspecs.h"

namespace hitloom::uaspecs {
namespace {

TEST(IsIgnored, RecognisesBotsAndToolsInAnyCase) {
  const char* ignored[] = {
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "Mozilla/5.0 (compatible; bingbot/2.0)",
      "curl/8.1.2",
      "Wget/1.21.3",
      "python-requests/2.31.0",
      "Go-http-client/1.1",
      "Apache-HttpClient/4.5.13 (Java/17.0.8)",
      "facebookexternalhit/1.1",
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 HeadlessChrome/116.0.0.0 Safari/537.36",
      "WordPress/6.3; https://example.org",
      "Feedly/1.0 (+http://www.feedly.com/fetcher.html)",
      "Buck/2.3.0; (+https://app.hypefactors.com/media-monitoring/about.html)",
      "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Ask Jeeves)",
      "Mozilla/5.0 (Windows NT 10.0; WOW64) WinHttpRequest",
      "Microsoft Office/16.0 (Windows NT 10.0; MS-Office 16.0)",
      "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 com.tinyspeck.chatlyio/23.08",
      "dataaccessd/1.0",
      "SOME-UNKNOWN-AGENT/1.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Example.COM/1.0",
      "S\u212Aype/8.0 (Windows NT 10.0)",  // Kelvin sign lower-cases to "k"
  };
  for (const char* ua : ignored) EXPECT_TRUE(IsIgnored(ua)) << ua;
}

TEST(IsIgnored, KeepsBrowsers) {
  const char* kept[] = {
      "",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/116.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0",
      "Buck 2.3.0",                             // the marker is "buck/", with the slash
      "Mozilla/5.0 (Windows NT 10.0) Com/1.0",  // ".com" needs its dot
  };
  for (const char* ua : kept) EXPECT_FALSE(IsIgnored(ua)) << ua;
}

}  // namespace
}  // namespace hitloom::uaspecs
