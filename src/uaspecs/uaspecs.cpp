/*
 * Classifies a user agent string by operating system, device and browser. ParseUserAgent cuts the
 * string at its first parentheses: the lower-cased text inside yields the system, the architecture
 * and sometimes the browser, and the text after it yields the browser when none is known yet. The
 * system parsers must run first, because the later steps read what they filled in. Fields that no
 * step recognises keep their defaults, so an unfamiliar agent is not an error, but a missing
 * platform part is.
 */
#include "uaspecs/uaspecs.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"

namespace hitloom::uaspecs {

namespace {

constexpr std::string_view kUnknown = "Unknown";

// Bits and architecture implied by a marker in the platform part.
struct devDetails {
  std::string_view bits;
  std::string_view arch;
};

struct archMarker {
  std::string_view marker;
  devDetails details;
};

constexpr std::array<archMarker, 10> archMarkers = {{
    {"x86_64", {"64", "Intel"}},
    {"x64", {"64", "Intel"}},
    {"amd64", {"64", "Intel"}},
    {"win64", {"64", "Intel"}},
    {"wow64", {"64", "Intel"}},
    {"i386", {"32", "Intel"}},
    {"i686", {"32", "Intel"}},
    {"aarch64", {"64", "ARM"}},
    {"arm_64", {"64", "ARM"}},
    {"armv7l", {"32", "ARM"}},
}};

// The pattern table, compiled once and only read afterwards (RE2 matching is thread-safe).
struct patterns {
  // Applied to the agent as received, hence the capital O; the other patterns see lower-cased
  // text.
  RE2 operaPrefix{R"(^Opera/([\d\.]+)\s)"};
  RE2 android{R"(android ([\d\.]+);?)"};
  RE2 windows{R"(windows\s(?:nt\s)?([\d\.]+);?)"};
  RE2 msie{R"( msie ([\d\.]+),?)"};
  RE2 mac{R"( (\d+)(?:\.|_)(\d+)(?:(?:\.|_)(\d+))?)"};
  RE2 ios{R"( (\d+)(?:\.|_)(\d+)(?:(?:\.|_)(\d+))? )"};
  RE2 chromeOS{R"( ([\d\.]+)\s?)"};
  RE2 opera{R"( opera ([\d\.]+))"};
  // A token needs a space before it, and the space after it is left unconsumed to start the next
  // match.
  RE2 productToken{R"( ([A-Za-z0-9]+)/([\d\.]+))"};
};

const patterns& pattern() {
  static const patterns table;
  return table;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A number that does not convert counts as 0.
int toNumber(std::string_view digits) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The text must convert to its last character. An empty string, as left by a pattern that did
  // not match, also ends up as 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}

void parseDeviceAndOS_Android(std::string_view platform, UserAgentSpecs& classified) {
  classified.OperatingSystem = "Android";
  std::string version;
  if (RE2::PartialMatch(platform, pattern().android, &version)) {
    classified.OperatingSystemVersion = version;
  }
  classified.DeviceArch = "ARM";
}

void parseDeviceAndOS_Windows(std::string_view platform, UserAgentSpecs& classified) {
  classified.OperatingSystem = "Windows";
  std::string version;
  if (RE2::PartialMatch(platform, pattern().windows, &version)) {
    classified.OperatingSystemVersion = version;
  }
  classified.DeviceArch = "Intel";
  // These agents name the browser inside the parentheses. Filling BrowserName here makes
  // ParseUserAgent skip the text after them, so "compatible; msie 9.0; windows nt 6.1;
  // trident/5.0" ends as Internet Explorer 9.0.
  if (contains(platform, "compatible") && contains(platform, "msie") &&
      contains(platform, "trident")) {
    classified.BrowserName = "Internet Explorer";
    std::string ieVersion;
    if (RE2::PartialMatch(platform, pattern().msie, &ieVersion)) classified.BrowserVersion = ieVersion;
  }
  if (classified.OperatingSystemVersion == "95" || classified.OperatingSystemVersion == "98") {
    classified.DeviceBits = "32";
  }
}

void parseDeviceAndOS_MacOS(std::string_view platform, UserAgentSpecs& classified) {
  classified.OperatingSystem = "Mac OS";
  std::string major, minor, patch;
  if (RE2::PartialMatch(platform, pattern().mac, &major, &minor, &patch)) {
    classified.OperatingSystemVersion = major + "." + minor;
    if (!patch.empty()) classified.OperatingSystemVersion += "." + patch;
  }
  // Without a version match both are 0 and the 64-bit test below fails. 10_15_7 passes it with 10
  // and 15; 10_14_6 leaves the bits open.
  const int majorNumber = toNumber(major);
  const int minorNumber = toNumber(minor);
  if (contains(platform, "intel")) {
    classified.DeviceArch = "Intel";
    // Every Intel Mac that runs 10.15 or later is 64-bit only.
    if (majorNumber > 10 || (majorNumber == 10 && minorNumber > 14)) classified.DeviceBits = "64";
  } else if (contains(platform, " ppc ")) {
    classified.DeviceArch = "Power PC";
  }
}

void parseDeviceAndOS_iOS(std::string_view platform, UserAgentSpecs& classified, bool iPad) {
  classified.OperatingSystem = iPad ? "iPad OS" : "iOS";
  std::string major, minor, patch;
  if (RE2::PartialMatch(platform, pattern().ios, &major, &minor, &patch)) {
    std::string version = major + "." + minor + "." + patch;
    // An absent third part leaves a dot behind: 16_5 is joined as "16.5." and cut to "16.5".
    if (version.ends_with('.')) version.pop_back();
    classified.OperatingSystemVersion = version;
  }
  classified.DeviceArch = "ARM";
  // iOS dropped 32-bit devices after version 10.
  if (toNumber(major) > 10) classified.DeviceBits = "64";
}

void parseDeviceAndOS_ChromeOS(std::string_view platform, UserAgentSpecs& classified) {
  classified.OperatingSystem = "Chrome OS";
  std::string version;
  // Takes the first number that follows a space: "x11; cros x86_64 14541.0.0" skips x86_64 and
  // gives 14541.0.0, which ParseUserAgent shortens to 14541.
  if (RE2::PartialMatch(platform, pattern().chromeOS, &version)) {
    classified.OperatingSystemVersion = version;
  }
}

void parseDeviceAndOS(std::string_view platform, UserAgentSpecs& classified) {
  // The order of the branches matters. Android platforms usually mention linux too, so android has
  // to be tested before it, and iPhone and iPad platforms contain "like mac os x", which the Mac
  // branch excludes.
  if (contains(platform, "android")) {
    parseDeviceAndOS_Android(platform, classified);
  } else if (contains(platform, "windows")) {
    parseDeviceAndOS_Windows(platform, classified);
  } else if (contains(platform, "macintosh") && contains(platform, "mac os x") &&
             !contains(platform, "like mac os x")) {
    parseDeviceAndOS_MacOS(platform, classified);
  } else if (contains(platform, "iphone") && contains(platform, "iphone os") &&
             contains(platform, "like mac os x")) {
    parseDeviceAndOS_iOS(platform, classified, false);
  } else if (contains(platform, "ipad") && contains(platform, "like mac os x")) {
    parseDeviceAndOS_iOS(platform, classified, true);
  } else if (contains(platform, "linux")) {
    classified.OperatingSystem = "Linux";
  } else if (contains(platform, "openbsd") || contains(platform, "freebsd") ||
             contains(platform, "netbsd")) {
    classified.OperatingSystem = "BSD";
  } else if (contains(platform, "cros")) {
    parseDeviceAndOS_ChromeOS(platform, classified);
  }

  // Set before ParseUserAgent derives a type from the system, which would otherwise make an Opera
  // tablet on Android a Mobile.
  if (contains(platform, "opera tablet/")) {
    classified.DeviceType = "Tablet";
  } else if (contains(platform, "opera mini/")) {
    classified.DeviceType = "Mobile";
  }
}

// Collects the name/version tokens, settles whether Opera and Safari are present, then picks one
// browser by precedence. OperatingSystem must already be filled, since the Safari rules depend on
// it. When nothing matches, the browser fields stay untouched.
void parseBrowserInfo(std::string_view rest, std::string_view operaPrefixVersion,
                      UserAgentSpecs& classified) {
  bool operaFound = false;
  std::string operaVersion;
  if (RE2::PartialMatch(rest, pattern().opera, &operaVersion)) operaFound = true;

  std::map<std::string, std::string, std::less<>> tokens;
  {
    re2::StringPiece input(rest.data(), rest.size());
    std::string name, version;
    while (RE2::FindAndConsume(&input, pattern().productToken, &name, &version)) {
      // A repeated name keeps its last version.
      tokens[name] = version;
    }
  }
  auto token = [&](std::string_view name) -> const std::string* {
    auto it = tokens.find(name);
    return it == tokens.end() ? nullptr : &it->second;
  };

  if (!operaFound) {
    if (const std::string* v = token("opera")) {
      operaFound = true;
      operaVersion = *v;
    }
  }

  bool safariFound = false;
  std::string safariVersion;
  if (const std::string* v = token("safari")) {
    safariFound = true;
    safariVersion = *v;
  }
  const std::string& os = classified.OperatingSystem;
  // On Apple systems an agent may carry applewebkit without a safari token, as embedded web views
  // do; it counts as Safari unless another browser wins below.
  if (!safariFound && (os == "iOS" || os == "Mac OS" || os == "iPad OS")) {
    if (const std::string* v = token("applewebkit")) {
      safariFound = true;
      safariVersion = *v;
    }
  }

  if (!operaFound && !operaPrefixVersion.empty()) {
    operaFound = true;
    // The version token is preferred and the prefix number is the fallback: an agent with
    // Opera/9.80 in front and Version/12.16 at the end yields 12.16.
    const std::string* v = token("version");
    operaVersion = v ? *v : std::string(operaPrefixVersion);
  }

  // Chromium browsers on these systems carry a Safari token too; it names no Safari there.
  if (safariFound && (os == "BSD" || os == "Linux" || os == "Android" || os == "Chrome OS")) {
    safariFound = false;
  }

  auto set = [&](std::string_view name, const std::string& version) {
    classified.BrowserName = name;
    classified.BrowserVersion = version;
  };
  struct tokenBrowser {
    std::string_view token;
    std::string_view name;
  };
  // Tried ahead of the trailing list because these browsers carry a chrome token as well.
  constexpr std::array<tokenBrowser, 3> leading = {
      {{"vivobrowser", "Vivo"}, {"huaweibrowser", "Huawei"}, {"yabrowser", "Yandex"}}};
  // Chrome stands last because Edge agents include a chrome token too. Names are matched whole, so
  // edg does not catch edge.
  constexpr std::array<tokenBrowser, 5> trailing = {{{"edg", "Edge"},
                                                     {"edga", "Edge"},
                                                     {"edge", "Edge"},
                                                     {"firefox", "Firefox"},
                                                     {"chrome", "Chrome"}}};
  for (const auto& [name, browser] : leading) {
    if (const std::string* v = token(name)) return set(browser, *v);
  }
  if (operaFound) return set("Opera", operaVersion);
  for (const auto& [name, browser] : trailing) {
    if (const std::string* v = token(name)) return set(browser, *v);
  }
  // Safari comes last, since Chrome on Windows and Mac OS also sends a safari token.
  if (safariFound) return set("Safari", safariVersion);
}

}  // namespace

UserAgentSpecs AllUnknownUserAgentSpecs() { return UserAgentSpecs{}; }

Result<UserAgentSpecs> ParseUserAgent(std::string_view userAgent) {
  UserAgentSpecs classified = AllUnknownUserAgentSpecs();

  std::string operaPrefixVersion;
  if (userAgent.starts_with("Opera/")) {
    RE2::PartialMatch(userAgent, pattern().operaPrefix, &operaPrefixVersion);
  }

  const size_t open = userAgent.find('(');
  const size_t close = userAgent.find(')');
  // Fails without an opening parenthesis or with a closing one before it. An unclosed one passes,
  // and the platform then runs to the end of the string.
  if (open == std::string_view::npos || (close != std::string_view::npos && close < open)) {
    return Fail("invalid user agent format");
  }
  const size_t platformEnd = close == std::string_view::npos ? userAgent.size() : close;
  const std::string platform =
      ToAsciiLowerFoldingKelvin(userAgent.substr(open + 1, platformEnd - open - 1));

  parseDeviceAndOS(platform, classified);

  // Bits already set by a system parser win, and the markers are then not consulted for the
  // architecture either. Otherwise a marker sets both: Android with x86_64 changes from ARM to
  // Intel.
  if (classified.DeviceBits == kUnknown) {
    for (const auto& [marker, details] : archMarkers) {
      if (contains(platform, marker)) {
        classified.DeviceBits = details.bits;
        classified.DeviceArch = details.arch;
        break;
      }
    }
  }

  if (classified.DeviceType == kUnknown) {
    const std::string& os = classified.OperatingSystem;
    if (os == "Windows" || os == "Mac OS" || os == "Linux" || os == "BSD" || os == "Chrome OS") {
      classified.DeviceType = "Desktop";
    } else if (os == "Android" || os == "iOS") {
      classified.DeviceType = "Mobile";
    } else if (os == "iPad OS") {
      classified.DeviceType = "Tablet";
    }
  }

  if (classified.BrowserName == kUnknown && close != std::string_view::npos) {
    parseBrowserInfo(ToAsciiLowerFoldingKelvin(userAgent.substr(close + 1)), operaPrefixVersion,
                     classified);
  }

  // Old Internet Explorer strings can be cut before the closing parenthesis.
  if (close == std::string_view::npos && classified.BrowserName == kUnknown &&
      classified.OperatingSystem == "Windows") {
    classified.BrowserName = "Internet Explorer";
  }

  // Done last, so the comparisons above see the full version. The loop removes repeated endings:
  // 10.0.0 becomes 10, while 14.10 stays, as it does not end in ".0".
  std::string& version = classified.OperatingSystemVersion;
  while (version.size() >= 2 && version.ends_with(".0")) version.resize(version.size() - 2);

  return classified;
}

}  // namespace hitloom::uaspecs
