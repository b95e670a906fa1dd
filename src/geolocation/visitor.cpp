#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

Result<void> GeolocateVisitor(database::Database& db, const Locator* locator,
                              const database::FoundRow& visitor, std::string_view address) {
  // Visitors stored by earlier runs keep whatever they got then, also when the file came later.
  if (!visitor.bnew || locator == nullptr) return {};
  auto location = locator->Lookup(address);
  if (!location) return Fail(location.error());
  return db.SetVisitorGeolocation(visitor.id, simplifyCountry(location->Country),
                                  location->CountryCode, location->Region, location->City);
}

}  // namespace hitloom::geolocation
