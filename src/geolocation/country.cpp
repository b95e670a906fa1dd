#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

namespace {

// Official long forms, as the database writes them, and the names people know them by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> countryNames = {{
    {"russian federation", "Russia"},
    {"antigua and barbuda", "Antigua & Barbuda"},
    {"korea (republic of)", "Korea"},
    {"palestine, state of", "Palestine"},
    {"trinidad and tobago", "Trinidad & Tobago"},
    {"syrian arab republic", "Syria"},
    {"moldova (republic of)", "Moldova"},
    {"saint kitts and nevis", "St. Kitts & Nevis"},
    {"bosnia and herzegovina", "Bosnia & Herzegovina"},
    {"united states of america", "United States"},
    {"iran (islamic republic of)", "Iran"},
    {"taiwan (province of china)", "Taiwan"},
    {"tanzania, united republic of", "Tanzania"},
    {"bolivia (plurinational state of)", "Bolivia"},
    {"bonaire, sint eustatius and saba", "Caribbean Netherlands"},
    {"lao people's democratic republic", "Laos"},
    {"saint vincent and the grenadines", "St. Vincent & Grenadines"},
    {"congo (democratic republic of the)", "Congo"},
    {"venezuela (bolivarian republic of)", "Venezuela"},
    {"united kingdom of great britain and northern ireland", "United Kingdom"},
}};

}  // namespace

std::string simplifyCountry(std::string_view country) {
  const std::string lower = ToAsciiLower(country);
  for (const auto& [longName, displayName] : countryNames) {
    if (lower == longName) return std::string(displayName);
  }
  return std::string(country);
}

}  // namespace hitloom::geolocation
