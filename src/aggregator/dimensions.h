#pragma once

#include <string_view>

#include "aggregator/session.h"

namespace hitloom::aggregator {

class Aggregator;

// Reads one dimension's value off a session, or off one page view of that session (`page` may be
// null for readers that work per session), as the id of a text of `agg` (Aggregator::Text). Equal
// values are equal ids, so reports key their rows by ids. Readers keep no state and may run
// concurrently.
using KeyValueFunc = TextId (*)(const Aggregator& agg, const Session& session,
                                const PageView* page);

// A reader and the dimension's display name.
struct DimensionInfo {
  KeyValueFunc Func;
  std::string_view Name;
};

// Looks up a dimension id of the catalogue ("channel", "source-medium", "os-version", ...; exact
// match, letter case included). An unknown id, the empty one included, gives KeyNone and an empty
// name: callers recognise unknown ids by the empty name.
DimensionInfo DimensionParam(std::string_view id);

// The readers of the catalogue. Every reader but KeyPage reads the session and ignores `page`;
// page-view reports rely on that to read them once per session.
TextId KeyChannel(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeySourceMedium(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeySource(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyMedium(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyCampaign(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeySourcePath(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyReferrer(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyLandingPage(const Aggregator& agg, const Session& s, const PageView* page);  // first
TextId KeyExitPage(const Aggregator& agg, const Session& s, const PageView* page);     // last
// The given page view's path. Without a page view there is nothing to read: the value is empty,
// so a report that reads it per session shows one empty row instead of failing.
TextId KeyPage(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyCountry(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyCountryCode(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyRegion(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyCity(const Aggregator& agg, const Session& s, const PageView* page);
// "New User" / "Returning User".
TextId KeyUserType(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyOperatingSystem(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyOperatingSystemVersion(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyBrowser(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyBrowserVersion(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyDeviceType(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyDeviceArch(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyDeviceBits(const Aggregator& agg, const Session& s, const PageView* page);
TextId KeyNone(const Aggregator& agg, const Session& s, const PageView* page);  // always ""

}  // namespace hitloom::aggregator
