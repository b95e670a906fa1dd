#pragma once

#include <string_view>

#include "base/error.h"
#include "database/database.h"

namespace hitloom::importer {

// The whole `import` verb below the command line: reads an access log (combined format) from
// standard input to its end, keeps the page requests of real browsers and counts their
// static-resource requests, and stores everything for the property named `propertyName` in one
// transaction of `db`: on any error nothing of the run is stored. Entries already stored are
// skipped. Progress goes to the logger at info level (messages beginning " - "), and, when
// standard error is a terminal, a live progress line is drawn there. New visitors are
// geolocated from ./IP2LOCATION-LITE-DB3.BIN when that file can be read.
Result<void> ImportFromStdin(database::Database& db, std::string_view propertyName);

}  // namespace hitloom::importer
