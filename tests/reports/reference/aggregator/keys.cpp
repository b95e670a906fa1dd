/*
 * Reads single dimension values from a session or one of its page views. The readers build no
 * text: they return stored views, literals or an empty view, and change nothing. DimensionParam
 * hands them out through one shared signature, which is why each takes both parameters even when
 * it uses only one.
 */
#include "reference/aggregator/dimensions.h"

namespace hitloom::reference::aggregator {
std::string_view KeyChannel(const Session& s, const PageView*) { return s.Channel; }
std::string_view KeySourceMedium(const Session& s, const PageView*) { return s.SourceMedium; }
std::string_view KeySource(const Session& s, const PageView*) { return s.Source; }
std::string_view KeyMedium(const Session& s, const PageView*) { return s.Medium; }
std::string_view KeyCampaign(const Session& s, const PageView*) { return s.Campaign; }
std::string_view KeySourcePath(const Session& s, const PageView*) { return s.SourcePath; }
std::string_view KeyReferrer(const Session& s, const PageView*) { return s.Referrer; }

// Pages are appended in time order, so the first is the landing page and the last, in KeyExitPage,
// the exit page. The empty case covers sessions without page views, which PostProcess drops.
std::string_view KeyLandingPage(const Session& s, const PageView*) {
  return s.Pages.empty() ? std::string_view() : s.Pages.front().Path;
}
std::string_view KeyExitPage(const Session& s, const PageView*) {
  return s.Pages.empty() ? std::string_view() : s.Pages.back().Path;
}
std::string_view KeyPage(const Session&, const PageView* page) {
  return page ? page->Path : std::string_view();
}

std::string_view KeyCountry(const Session& s, const PageView*) { return s.Country; }
std::string_view KeyCountryCode(const Session& s, const PageView*) { return s.CountryCode; }
std::string_view KeyRegion(const Session& s, const PageView*) { return s.Region; }
std::string_view KeyCity(const Session& s, const PageView*) { return s.City; }

// The literals live as long as the program, so no Aggregator needs to own them.
std::string_view KeyUserType(const Session& s, const PageView*) {
  return s.IsFirstTimeVisit() ? "New User" : "Returning User";
}

// The null check covers a Session made without AddRecord, which sets Agent on each one it creates.
#define HITLOOM_UA_KEY(name, field)                          \
  std::string_view name(const Session& s, const PageView*) { \
    return s.Agent ? s.Agent->field : std::string_view();    \
  }
HITLOOM_UA_KEY(KeyOperatingSystem, OperatingSystem)
HITLOOM_UA_KEY(KeyOperatingSystemVersion, OperatingSystemVersion)
HITLOOM_UA_KEY(KeyBrowser, Browser)
HITLOOM_UA_KEY(KeyBrowserVersion, BrowserVersion)
HITLOOM_UA_KEY(KeyDeviceType, DeviceType)
HITLOOM_UA_KEY(KeyDeviceArch, DeviceArch)
HITLOOM_UA_KEY(KeyDeviceBits, DeviceBits)
#undef HITLOOM_UA_KEY

std::string_view KeyNone(const Session&, const PageView*) { return {}; }

}  // namespace hitloom::reference::aggregator
