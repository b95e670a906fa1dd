/*
 * Turns a session, or one of its page views, into the text id of a dimension's value. Sessions
 * hold indexes rather than texts, so a reader follows one through the Aggregator to a shared
 * origin, visitor or agent record, or to the session's run of page views, and returns the id
 * stored there. No reader interns a text, so a const Aggregator is enough. Where there is no page
 * to read, the empty text's id stands in.
 */
#include "aggregator/aggregator.h"
#include "aggregator/dimensions.h"

namespace hitloom::aggregator {

#define HITLOOM_SESSION_KEY(name, field)                                  \
  TextId name(const Aggregator& agg, const Session& s, const PageView*) { \
    return agg.OriginOf(s).field;                                         \
  }
HITLOOM_SESSION_KEY(KeyChannel, Channel)
HITLOOM_SESSION_KEY(KeySourceMedium, SourceMedium)
HITLOOM_SESSION_KEY(KeySource, Source)
HITLOOM_SESSION_KEY(KeyMedium, Medium)
HITLOOM_SESSION_KEY(KeyCampaign, Campaign)
HITLOOM_SESSION_KEY(KeySourcePath, SourcePath)
HITLOOM_SESSION_KEY(KeyReferrer, Referrer)
#undef HITLOOM_SESSION_KEY

TextId KeyLandingPage(const Aggregator& agg, const Session& s, const PageView*) {
  // The count is checked first because front() on an empty run is undefined; sessions are sure to
  // have pages only after PostProcess.
  return s.PageCount == 0 ? agg.Fixed().empty : agg.Pages(s).front().Path;
}
TextId KeyExitPage(const Aggregator& agg, const Session& s, const PageView*) {
  return s.PageCount == 0 ? agg.Fixed().empty : agg.Pages(s).back().Path;
}
TextId KeyPage(const Aggregator& agg, const Session&, const PageView* page) {
  return page ? page->Path : agg.Fixed().empty;
}

#define HITLOOM_VISITOR_KEY(name, field)                                  \
  TextId name(const Aggregator& agg, const Session& s, const PageView*) { \
    return agg.VisitorOf(s).field;                                        \
  }
HITLOOM_VISITOR_KEY(KeyCountry, Country)
HITLOOM_VISITOR_KEY(KeyCountryCode, CountryCode)
HITLOOM_VISITOR_KEY(KeyRegion, Region)
HITLOOM_VISITOR_KEY(KeyCity, City)
#undef HITLOOM_VISITOR_KEY

TextId KeyUserType(const Aggregator& agg, const Session& s, const PageView*) {
  // Both labels were interned beforehand, so reports can group by their ids like those of any
  // other dimension.
  return s.IsFirstTimeVisit() ? agg.Fixed().newUser : agg.Fixed().returningUser;
}

#define HITLOOM_UA_KEY(name, field)                                       \
  TextId name(const Aggregator& agg, const Session& s, const PageView*) { \
    return agg.AgentOf(s).field;                                          \
  }
HITLOOM_UA_KEY(KeyOperatingSystem, OperatingSystem)
HITLOOM_UA_KEY(KeyOperatingSystemVersion, OperatingSystemVersion)
HITLOOM_UA_KEY(KeyBrowser, Browser)
HITLOOM_UA_KEY(KeyBrowserVersion, BrowserVersion)
HITLOOM_UA_KEY(KeyDeviceType, DeviceType)
HITLOOM_UA_KEY(KeyDeviceArch, DeviceArch)
HITLOOM_UA_KEY(KeyDeviceBits, DeviceBits)
#undef HITLOOM_UA_KEY

TextId KeyNone(const Aggregator& agg, const Session&, const PageView*) { return agg.Fixed().empty; }

}  // namespace hitloom::aggregator
