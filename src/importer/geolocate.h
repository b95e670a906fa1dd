#pragma once

#include <string_view>

#include "base/error.h"
#include "geolocation/geolocation.h"

namespace hitloom::importer {

// Where the import places a visitor at `address`: the locator's country (through
// simplifyCountry), country code, region and city, exactly as it answers them (its texts for an
// invalid address or file included); four empty texts when `locator` is null. Fails when the
// lookup fails; the import then stores that visitor without location. Only visitors that an
// import stores for the first time get a location; stored ones keep theirs.
Result<geolocation::Location> LocateVisitor(const geolocation::Locator* locator,
                                            std::string_view address);

}  // namespace hitloom::importer
