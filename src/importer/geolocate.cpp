/*
 * Looks up one address per call and keeps no state; only the country is rewritten, in place,
 * before the location goes back.
 */
#include "importer/geolocate.h"

namespace hitloom::importer {

Result<geolocation::Location> LocateVisitor(const geolocation::Locator* locator,
                                            std::string_view address) {
  if (locator == nullptr) return geolocation::Location{};
  auto location = locator->Lookup(address);
  if (!location) return Fail(location.error());
  location->Country = geolocation::simplifyCountry(location->Country);
  return location;
}

}  // namespace hitloom::importer
