// Fuzz target of the user-agent classifier and the ignore list, over any byte string. What must
// hold besides "no crash":
// - classification fails exactly when the string has no "(" or a ")" before its first "(",
//   and then with the documented message;
// - every field of a classification is one of its documented values, versions are digits and
//   dots, and an operating-system version never ends in ".0";
// - both are blind to ASCII letter case (the "Opera/" prefix aside, which is not matched in
//   either case form).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "uaspecs/uaspecs.h"

namespace {

using hitloom::uaspecs::IsIgnored;
using hitloom::uaspecs::ParseUserAgent;
using hitloom::uaspecs::UserAgentSpecs;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "user agent %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

bool isVersion(const std::string& value) {
  if (value == "Unknown") return true;
  return value.find_first_not_of("0123456789.") == std::string::npos;
}

std::string withCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

void checkFields(const UserAgentSpecs& s, std::string_view input) {
  if (!oneOf(s.OperatingSystem, {"Android", "Windows", "Mac OS", "iOS", "iPad OS", "Linux", "BSD",
                                 "Chrome OS", "Unknown"}))
    fail("operating system " + s.OperatingSystem, input);
  if (!oneOf(s.BrowserName, {"Vivo", "Huawei", "Yandex", "Opera", "Edge", "Firefox", "Chrome",
                             "Safari", "Internet Explorer", "Unknown"}))
    fail("browser " + s.BrowserName, input);
  if (!oneOf(s.DeviceType, {"Desktop", "Mobile", "Tablet", "Unknown"}))
    fail("device type " + s.DeviceType, input);
  if (!oneOf(s.DeviceArch, {"Intel", "ARM", "Power PC", "Unknown"}))
    fail("architecture " + s.DeviceArch, input);
  if (!oneOf(s.DeviceBits, {"64", "32", "Unknown"})) fail("bits " + s.DeviceBits, input);
  if (!isVersion(s.OperatingSystemVersion) || s.OperatingSystemVersion.ends_with(".0"))
    fail("operating system version " + s.OperatingSystemVersion, input);
  if (!isVersion(s.BrowserVersion)) fail("browser version " + s.BrowserVersion, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t open = input.find('(');
  const size_t close = input.find(')');
  const bool wellFormed =
      open != std::string_view::npos && (close == std::string_view::npos || close > open);

  auto classified = ParseUserAgent(input);
  if (classified.has_value() != wellFormed)
    fail(classified ? "classified a malformed string" : "refused a well-formed string", input);
  if (!classified && classified.error().message() != "invalid user agent format")
    fail("error " + classified.error().message(), input);
  if (classified) checkFields(*classified, input);

  const std::string lower = withCase(input, false), upper = withCase(input, true);
  auto fromLower = ParseUserAgent(lower), fromUpper = ParseUserAgent(upper);
  if (fromLower.has_value() != fromUpper.has_value() || (fromLower && *fromLower != *fromUpper))
    fail("classification depends on letter case", input);
  if (IsIgnored(lower) != IsIgnored(upper) || IsIgnored(input) != IsIgnored(lower))
    fail("ignore list depends on letter case", input);
  return 0;
}
