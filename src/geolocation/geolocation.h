#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/database.h"

namespace hitloom::geolocation {

// The IP2Location LITE DB3 file that an import looks for, relative to the working directory.
inline constexpr std::string_view kDatabaseFile = "./IP2LOCATION-LITE-DB3.BIN";

// Texts that a lookup answers in every field in place of data (without an error).
inline constexpr std::string_view kInvalidAddress = "Invalid IP address.";
inline constexpr std::string_view kInvalidDatabase = "Invalid database file.";
inline constexpr std::string_view kUnavailable =
    "This parameter is unavailable for selected data file. Please upgrade the data file.";

// The answer for one address, as the file holds it (nothing trimmed or tested).
struct Location {
  std::string CountryCode;  // short code, "US"
  std::string Country;      // long name, "United States of America"
  std::string Region;
  std::string City;

  bool operator==(const Location&) const = default;
};

// A reader of IP2Location BIN files (IPv4 and IPv6 editions). The whole file is read into memory
// when opened, so later changes to the file do not matter. Lookup is const and may run on
// several threads at once.
class Locator {
 public:
  // Reads the file at `path`. Fails when it cannot be read, or when its layout is damaged (too
  // short for its header, shorter than its header says, or tables that reach past its end). A
  // file whose header names it as no IP2Location database opens, and every lookup answers
  // kInvalidDatabase.
  static Result<std::unique_ptr<Locator>> Open(const std::string& path);

  // Looks up an IPv4 or IPv6 address given as text. IPv4-mapped, 6to4 and Teredo IPv6
  // addresses are looked up as the IPv4 address they carry. Every field holds kInvalidAddress
  // when `address` is no valid address, kInvalidDatabase when the header was judged invalid,
  // and kUnavailable when the address lies in no range of the file; a field that the file does
  // not have holds kUnavailable. Fails only when the file's contents point outside the file
  // (damage); then nothing is answered.
  Result<Location> Lookup(std::string_view address) const;

  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

 private:
  struct Header;
  Locator(std::vector<uint8_t> data, std::unique_ptr<Header> header);

  std::vector<uint8_t> data_;
  std::unique_ptr<Header> header_;
};

// The display name of a long country name: one of 20 official long forms, compared without
// letter case, becomes its everyday name ("United States of America" -> "United States");
// any other text comes back unchanged.
std::string simplifyCountry(std::string_view country);

// The import's step for one visitor, called right after FindOrMakeVisitor. Does nothing unless
// the visitor was made by that call (`visitor.bnew`) and `locator` is not null. Otherwise looks
// up `address` and stores country (through simplifyCountry), country code, region and city with
// SetVisitorGeolocation on `db` (the import's transaction). A failed lookup stores nothing.
// Returns the lookup's or the store's error; the importer goes on regardless, leaving that
// visitor without location.
Result<void> GeolocateVisitor(database::Database& db, const Locator* locator,
                              const database::FoundRow& visitor, std::string_view address);

}  // namespace hitloom::geolocation
