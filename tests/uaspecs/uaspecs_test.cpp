#include "uaspecs/uaspecs.h"

#include <gtest/gtest.h>

#include <string>

namespace hitloom::uaspecs {

void PrintTo(const UserAgentSpecs& s, std::ostream* os) {
  *os << "{" << s.OperatingSystem << ", " << s.OperatingSystemVersion << ", " << s.BrowserName
      << ", " << s.BrowserVersion << ", " << s.DeviceType << ", " << s.DeviceArch << ", "
      << s.DeviceBits << "}";
}

namespace {

struct Case {
  const char* ua;
  UserAgentSpecs want;
};

// Fields in declaration order: OS, OS version, browser, browser version, type, arch, bits.
const Case kCases[] = {
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Safari/537.36",
     {"Windows", "10", "Chrome", "116.0.0.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/16.6 Safari/605.1.15",
     {"Mac OS", "10.15.7", "Safari", "605.1.15", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_6) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/14.1 Safari/605.1.15",
     {"Mac OS", "10.14.6", "Safari", "605.1.15", "Desktop", "Intel", "Unknown"}},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:109.0) Gecko/20100101 Firefox/116.0",
     {"Mac OS", "10.15", "Firefox", "116.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 11_2) AppleWebKit/605.1.15",
     {"Mac OS", "11.2", "Safari", "605.1.15", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Macintosh; U; PPC Mac OS X 10_5_8; en-us) AppleWebKit/531.22.7 (KHTML, like "
     "Gecko) Version/4.0.5 Safari/531.22.7",
     {"Mac OS", "10.5.8", "Safari", "531.22.7", "Desktop", "Power PC", "Unknown"}},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
     {"iOS", "16.6", "Safari", "604.1", "Mobile", "ARM", "64"}},
    // No Safari token: AppleWebKit stands in for it on Apple systems.
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 10_3_3 like Mac OS X) AppleWebKit/603.3.8 (KHTML, like "
     "Gecko) Mobile/14G60",
     {"iOS", "10.3.3", "Safari", "603.3.8", "Mobile", "ARM", "Unknown"}},
    {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/16.6 Mobile/15E148 Safari/604.1",
     {"iPad OS", "16.6", "Safari", "604.1", "Tablet", "ARM", "64"}},
    {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Mobile Safari/537.36",
     {"Android", "10", "Chrome", "116.0.0.0", "Mobile", "ARM", "Unknown"}},
    // An architecture marker overrides the ARM that Android implies.
    {"Mozilla/5.0 (Linux; Android 9; Build/x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/80.0.3987.99 Mobile Safari/537.36",
     {"Android", "9", "Chrome", "80.0.3987.99", "Mobile", "Intel", "64"}},
    {"Mozilla/5.0 (Linux; Android 10; VOG-L29) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/99.0.4844.88 HuaweiBrowser/12.1.0.300 Mobile Safari/537.36",
     {"Android", "10", "Huawei", "12.1.0.300", "Mobile", "ARM", "Unknown"}},
    {"Mozilla/5.0 (Linux; Android 12; V2111) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/87.0.4280.141 Mobile Safari/537.36 VivoBrowser/10.2.10.0",
     {"Android", "12", "Vivo", "10.2.10.0", "Mobile", "ARM", "Unknown"}},
    {"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0",
     {"Linux", "Unknown", "Firefox", "116.0", "Desktop", "Intel", "64"}},
    // Safari on Linux is a WebKit browser of another name, not Safari.
    {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 "
     "Safari/605.1.15",
     {"Linux", "Unknown", "Unknown", "Unknown", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (X11; FreeBSD amd64; rv:109.0) Gecko/20100101 Firefox/115.0",
     {"BSD", "Unknown", "Firefox", "115.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Safari/537.36",
     {"Chrome OS", "14541", "Chrome", "116.0.0.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2; Trident/6.0)",
     {"Windows", "6.2", "Internet Explorer", "10.0", "Desktop", "Intel", "Unknown"}},
    {"Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko",
     {"Windows", "10", "Unknown", "Unknown", "Desktop", "Intel", "Unknown"}},
    // Cut before the closing parenthesis: Internet Explorer by default.
    {"Mozilla/4.0 (compatible; MSIE 6.0; Windows 98",
     {"Windows", "98", "Internet Explorer", "Unknown", "Desktop", "Intel", "32"}},
    // Closed, without Trident and with nothing after it: no browser.
    {"Mozilla/4.0 (compatible; MSIE 5.5; Windows 95)",
     {"Windows", "95", "Unknown", "Unknown", "Desktop", "Intel", "32"}},
    {"Mozilla/5.0 (Windows NT .0) Firefox/1.0",
     {"Windows", "", "Firefox", "1.0", "Desktop", "Intel", "Unknown"}},
    {"Mozilla/5.0 (Windows NT 6.1) Firefox/3.0 Firefox/4.0",
     {"Windows", "6.1", "Firefox", "4.0", "Desktop", "Intel", "Unknown"}},
    {"Opera/9.80 (Windows NT 6.1; U; en) Presto/2.10.229 Version/11.62",
     {"Windows", "6.1", "Opera", "11.62", "Desktop", "Intel", "Unknown"}},
    {"Opera/9.80 (Windows NT 6.1; U; en) Presto/2.10.229",
     {"Windows", "6.1", "Opera", "9.80", "Desktop", "Intel", "Unknown"}},
    // The prefix is case-sensitive.
    {"OPERA/9.80 (Windows NT 6.1; U; en) Presto/2.10.229",
     {"Windows", "6.1", "Unknown", "Unknown", "Desktop", "Intel", "Unknown"}},
    {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; en) Opera 8.54",
     {"Windows", "5.1", "Opera", "8.54", "Desktop", "Intel", "Unknown"}},
    {"Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) "
     "Presto/2.5.25 Version/10.54",
     {"Unknown", "Unknown", "Opera", "10.54", "Mobile", "Unknown", "Unknown"}},
    {"Opera/9.80 (Android 2.3.3; Linux; Opera Tablet/ADR-1111101157; U; en) Presto/2.9.201 "
     "Version/11.50",
     {"Android", "2.3.3", "Opera", "11.50", "Tablet", "ARM", "Unknown"}},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Safari/537.36 OPR/102.0.0.0",
     {"Windows", "10", "Chrome", "116.0.0.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Safari/537.36 Edg/116.0.1938.69",
     {"Windows", "10", "Edge", "116.0.1938.69", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/114.0.0.0 YaBrowser/23.7.1.1140 Yowser/2.5 Safari/537.36",
     {"Windows", "10", "Yandex", "23.7.1.1140", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (Windows NT 6.1; WOW64; rv:52.0) Gecko/20100101 Firefox/52.0",
     {"Windows", "6.1", "Firefox", "52.0", "Desktop", "Intel", "64"}},
    {"Mozilla/5.0 (X11; Ubuntu; Linux i686; rv:52.0) Gecko/20100101 Firefox/52.0",
     {"Linux", "Unknown", "Firefox", "52.0", "Desktop", "Intel", "32"}},
    {"Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/116.0.0.0 Safari/537.36",
     {"Linux", "Unknown", "Chrome", "116.0.0.0", "Desktop", "ARM", "32"}},
    // Bytes that are no UTF-8 change nothing around them.
    {"Mozilla/5.0 (Windows NT 10.0; \xff\xfe Win64; x64) \xc3 Firefox/1.0",
     {"Windows", "10", "Firefox", "1.0", "Desktop", "Intel", "64"}},
    // A well-formed string that names nothing known.
    {"Mozilla/5.0 (Nintendo Switch; WifiWebAuthApplet) AppleWebKit/606.4 (KHTML, like Gecko) "
     "NF/6.0.1.15.4 NintendoBrowser/5.1.0.20393",
     {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown"}},
    {"Mozilla/5.0 ()",
     {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown"}},
};

TEST(ParseUserAgent, ClassifiesKnownStrings) {
  for (const Case& c : kCases) {
    auto got = ParseUserAgent(c.ua);
    ASSERT_TRUE(got.has_value()) << c.ua << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ua;
  }
}

TEST(ParseUserAgent, RejectsStringsWithoutPlatformPart) {
  for (const char* ua : {"curl/8.1.2", "", ")(", "Foo) (Windows NT 10.0)", "Mozilla/5.0 )"}) {
    auto got = ParseUserAgent(ua);
    ASSERT_FALSE(got.has_value()) << ua;
    EXPECT_EQ(got.error().message(), "invalid user agent format") << ua;
  }
}

TEST(ParseUserAgent, AllUnknownIsTheEmptyClassification) {
  const UserAgentSpecs all = AllUnknownUserAgentSpecs();
  for (const std::string* field :
       {&all.OperatingSystem, &all.OperatingSystemVersion, &all.BrowserName, &all.BrowserVersion,
        &all.DeviceType, &all.DeviceArch, &all.DeviceBits}) {
    EXPECT_EQ(*field, "Unknown");
  }
}

}  // namespace
}  // namespace hitloom::uaspecs
