/*
 * Maps dimension ids to the reader functions and display names that reports use, through one
 * constant table searched from top to bottom.
 */
#include "reference/aggregator/dimensions.h"

#include <array>

namespace hitloom::reference::aggregator {
namespace {

struct catalogueEntry {
  std::string_view id;
  std::string_view name;
  KeyValueFunc func;
};

// The size must equal the number of rows. A spare element would have an empty id and a null
// reader, and DimensionParam would return it for an empty id instead of KeyNone.
constexpr std::array<catalogueEntry, 22> kCatalogue = {{
    {"channel", "Channel", KeyChannel},
    {"source-medium", "Source / Medium", KeySourceMedium},
    {"source", "Source", KeySource},
    {"medium", "Medium", KeyMedium},
    {"campaign", "Campaign", KeyCampaign},
    {"source-path", "Source Path", KeySourcePath},
    {"referrer", "Referrer", KeyReferrer},
    {"landing-page", "Landing Page", KeyLandingPage},
    {"exit-page", "Page", KeyExitPage},
    {"page", "Page", KeyPage},
    {"country", "Country", KeyCountry},
    {"country-code", "Country Code", KeyCountryCode},
    {"region", "Region", KeyRegion},
    {"city", "City", KeyCity},
    {"user-type", "User Type", KeyUserType},
    {"os", "Operating System", KeyOperatingSystem},
    {"os-version", "Operating System Version", KeyOperatingSystemVersion},
    {"browser", "Browser", KeyBrowser},
    {"browser-version", "Browser Version", KeyBrowserVersion},
    {"device-type", "Device Type", KeyDeviceType},
    {"device-arch", "Device Architecture", KeyDeviceArch},
    {"device-bits", "Device Bits", KeyDeviceBits},
}};

}  // namespace

DimensionInfo DimensionParam(std::string_view id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id == id) return {entry.func, entry.name};
  }
  // KeyNone rather than a null pointer, so the result can be called even for an unknown id.
  return {KeyNone, {}};
}

}  // namespace hitloom::reference::aggregator
