#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "database/database.h"
#include "importer/importer.h"
#include "importer/parser/format.h"
#include "importer/privacy.h"

namespace hitloom::importer {

// Where the locations of new visitors come from.
struct GeolocationSource {
  std::string File;          // a MaxMind DB or IP2Location BIN file; empty for no geolocation
  bool MayBeAbsent = false;  // a missing File then means no geolocation instead of an error
};

class Importer;

// The property named `name`; when there is none, an error that says how to add it.
Result<database::Property> FindProperty(database::Database& db, std::string_view name);

// Opens the source's file in `importer`; nothing when there is none (or it may be absent and is).
Result<void> OpenGeolocation(Importer& importer, const GeolocationSource& source);

// How the log is read and where its lines go.
struct ImportOptions {
  parser::LogFormat Format;  // combined unless chosen
  // Each line goes to the property named as its virtual host (without case and port), and
  // lines of other hosts are skipped and counted; the property name is then not used. Only for
  // formats that log the host.
  bool ByHost = false;
  // What is stored of each visitor's address (Importer::SetAddressPolicy).
  AddressPolicy Addresses = AddressPolicy::kKeep;
  // Proxies whose X-Forwarded-For names the client (Importer::SetTrustedProxies).
  std::vector<IpRange> TrustedProxies;
  // Each log is read from its start even where the import ledger says it was read before; its
  // entries already stored are skipped, its resource requests counted again.
  bool FromStart = false;
  // What is a page, what a download, and whether visitors must fetch resources.
  ImportRules Rules;
};

// The whole `import` verb below the command line: reads an access log (combined format, plain
// or compressed as Decompressor reads) from standard input to its end, keeps the page requests
// of real browsers and counts their static-resource requests, and stores everything for the
// property named `propertyName` in one transaction of `db`: on any error nothing of the run is
// stored. Entries already stored are skipped. The input is a log of the import ledger
// (importer/ledger.h): what the ledger says was read of it before is passed over, and the
// transaction records how far it was read, so that no line adds to the counts twice (not with
// ByHost, which reads every log whole). Progress goes to the logger at info level (messages
// beginning " - "), and, when standard error is a terminal, a live progress line is drawn there;
// the end says what became of the lines read, and a log of which no line is in the format fails,
// storing nothing. New visitors are geolocated from `geolocation`'s
// file, which is opened before any input is read: a file that cannot be used fails the import
// then.
Result<void> ImportFromStdin(database::Database& db, std::string_view propertyName,
                             const GeolocationSource& geolocation,
                             const ImportOptions& options = {});

// As ImportFromStdin, reading the named files in order as if they were one log instead; each
// file is a log of the ledger of its own. A file that cannot be opened fails the import before
// anything is read.
Result<void> ImportFiles(database::Database& db, std::string_view propertyName,
                         std::span<const std::string> files, const GeolocationSource& geolocation,
                         const ImportOptions& options = {});

}  // namespace hitloom::importer
