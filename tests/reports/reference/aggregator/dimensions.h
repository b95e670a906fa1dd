#pragma once

#include <string_view>

#include "reference/aggregator/session.h"

namespace hitloom::reference::aggregator {

// Reads one dimension's value off a session, or off one page view of that session (`page` may be
// null for readers that work per session). The result views text owned by the session's
// Aggregator (or a literal), so it stays valid as long as the Aggregator does. Readers keep no
// state and may run concurrently. Canonical values: within one Aggregator, a reader returns equal
// values as the same view (same data pointer and size), so values can be hashed by address.
using KeyValueFunc = std::string_view (*)(const Session& session, const PageView* page);

// A reader and the dimension's display name.
struct DimensionInfo {
  KeyValueFunc Func;
  std::string_view Name;
};

// Looks up a dimension id of the catalogue ("channel", "source-medium", "os-version", ...; exact
// match, letter case included). An unknown id, the empty one included, gives KeyNone and an empty
// name: callers recognise unknown ids by the empty name.
DimensionInfo DimensionParam(std::string_view id);

// The readers of the catalogue. Session-level readers ignore `page`.
std::string_view KeyChannel(const Session& s, const PageView* page);
std::string_view KeySourceMedium(const Session& s, const PageView* page);  // "source / medium"
std::string_view KeySource(const Session& s, const PageView* page);
std::string_view KeyMedium(const Session& s, const PageView* page);
std::string_view KeyCampaign(const Session& s, const PageView* page);
std::string_view KeySourcePath(const Session& s, const PageView* page);
std::string_view KeyReferrer(const Session& s, const PageView* page);
std::string_view KeyLandingPage(const Session& s, const PageView* page);  // first page's path
std::string_view KeyExitPage(const Session& s, const PageView* page);     // last page's path
// The given page view's path. Without a page view there is nothing to read: the value is empty,
// so a report that reads it per session shows one empty row instead of failing.
std::string_view KeyPage(const Session& s, const PageView* page);
std::string_view KeyCountry(const Session& s, const PageView* page);
std::string_view KeyCountryCode(const Session& s, const PageView* page);
std::string_view KeyRegion(const Session& s, const PageView* page);
std::string_view KeyCity(const Session& s, const PageView* page);
std::string_view KeyUserType(const Session& s,
                             const PageView* page);  // "New User" / "Returning User"
std::string_view KeyOperatingSystem(const Session& s, const PageView* page);
std::string_view KeyOperatingSystemVersion(const Session& s, const PageView* page);
std::string_view KeyBrowser(const Session& s, const PageView* page);
std::string_view KeyBrowserVersion(const Session& s, const PageView* page);
std::string_view KeyDeviceType(const Session& s, const PageView* page);
std::string_view KeyDeviceArch(const Session& s, const PageView* page);
std::string_view KeyDeviceBits(const Session& s, const PageView* page);
std::string_view KeyNone(const Session& s, const PageView* page);  // always ""

}  // namespace hitloom::reference::aggregator
