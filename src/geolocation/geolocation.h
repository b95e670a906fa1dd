#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hitloom::geolocation {

// Texts that an IP2Location lookup answers in every field in place of data (without an error).
inline constexpr std::string_view kInvalidAddress = "Invalid IP address.";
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

// A geolocation database opened from a file. Lookup is const and may run on several threads at
// once.
class Locator {
 public:
  // Opens the file at `path`, whose format is recognised from its contents, not its name:
  //  - a MaxMind DB file (GeoLite2, GeoIP2, DB-IP Lite; City or Country editions), read with
  //    libmaxminddb;
  //  - an IP2Location BIN file (IPv4 or IPv6 edition).
  // Fails, with a message that names the file and the cause, when the file cannot be read, is
  // damaged, or is of neither format (compressed archives and text files are named as such).
  static Result<std::unique_ptr<Locator>> Open(const std::string& path);

  // Looks up an IPv4 or IPv6 address given as text.
  //  - MaxMind DB: the English country name, the ISO country code, the English name of the first
  //    subdivision and the English city name; what the record lacks is empty, and an invalid or
  //    unknown address answers four empty fields.
  //  - IP2Location BIN: the fields as the file holds them, with the texts above in their place
  //    for an invalid or unknown address or a field that the edition lacks.
  // Fails only when the file's contents are damaged; then nothing is answered.
  virtual Result<Location> Lookup(std::string_view address) const = 0;

  // "MaxMind DB" or "IP2Location BIN", for messages.
  virtual std::string_view Format() const = 0;

  virtual ~Locator() = default;
  Locator() = default;
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;
};

// The display name of a long country name: one of 20 official long forms, compared without
// letter case, becomes its everyday name ("United States of America" -> "United States");
// any other text comes back unchanged.
std::string simplifyCountry(std::string_view country);

}  // namespace hitloom::geolocation
