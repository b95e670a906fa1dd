#include "uaspecs/uaspecs.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include "uaspecs/lower.h"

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
  RE2 operaPrefix{R"(^Opera/([\d\.]+)\s)"};
  RE2 android{R"(android ([\d\.]+);?)"};
  RE2 windows{R"(windows\s(?:nt\s)?([\d\.]+);?)"};
  RE2 msie{R"( msie ([\d\.]+),?)"};
  RE2 mac{R"( (\d+)(?:\.|_)(\d+)(?:(?:\.|_)(\d+))?)"};
  RE2 ios{R"( (\d+)(?:\.|_)(\d+)(?:(?:\.|_)(\d+))? )"};
  RE2 chromeOS{R"( ([\d\.]+)\s?)"};
  RE2 opera{R"( opera ([\d\.]+))"};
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
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}

void parseDeviceAndOS_Android(std::string_view platform, UserAgentSpecs& specs) {
  specs.OperatingSystem = "Android";
  std::string version;
  if (RE2::PartialMatch(platform, pattern().android, &version)) {
    specs.OperatingSystemVersion = version;
  }
  specs.DeviceArch = "ARM";
}

void parseDeviceAndOS_Windows(std::string_view platform, UserAgentSpecs& specs) {
  specs.OperatingSystem = "Windows";
  std::string version;
  if (RE2::PartialMatch(platform, pattern().windows, &version)) {
    specs.OperatingSystemVersion = version;
  }
  specs.DeviceArch = "Intel";
  if (contains(platform, "compatible") && contains(platform, "msie") &&
      contains(platform, "trident")) {
    specs.BrowserName = "Internet Explorer";
    std::string ieVersion;
    if (RE2::PartialMatch(platform, pattern().msie, &ieVersion)) specs.BrowserVersion = ieVersion;
  }
  if (specs.OperatingSystemVersion == "95" || specs.OperatingSystemVersion == "98") {
    specs.DeviceBits = "32";
  }
}

void parseDeviceAndOS_MacOS(std::string_view platform, UserAgentSpecs& specs) {
  specs.OperatingSystem = "Mac OS";
  std::string major, minor, patch;
  if (RE2::PartialMatch(platform, pattern().mac, &major, &minor, &patch)) {
    specs.OperatingSystemVersion = major + "." + minor;
    if (!patch.empty()) specs.OperatingSystemVersion += "." + patch;
  }
  const int majorNumber = toNumber(major);
  const int minorNumber = toNumber(minor);
  if (contains(platform, "intel")) {
    specs.DeviceArch = "Intel";
    // Every Intel Mac that runs 10.15 or later is 64-bit only.
    if (majorNumber > 10 || (majorNumber == 10 && minorNumber > 14)) specs.DeviceBits = "64";
  } else if (contains(platform, " ppc ")) {
    specs.DeviceArch = "Power PC";
  }
}

void parseDeviceAndOS_iOS(std::string_view platform, UserAgentSpecs& specs, bool iPad) {
  specs.OperatingSystem = iPad ? "iPad OS" : "iOS";
  std::string major, minor, patch;
  if (RE2::PartialMatch(platform, pattern().ios, &major, &minor, &patch)) {
    std::string version = major + "." + minor + "." + patch;
    if (version.ends_with('.')) version.pop_back();
    specs.OperatingSystemVersion = version;
  }
  specs.DeviceArch = "ARM";
  // iOS dropped 32-bit devices after version 10.
  if (toNumber(major) > 10) specs.DeviceBits = "64";
}

void parseDeviceAndOS_ChromeOS(std::string_view platform, UserAgentSpecs& specs) {
  specs.OperatingSystem = "Chrome OS";
  std::string version;
  if (RE2::PartialMatch(platform, pattern().chromeOS, &version)) {
    specs.OperatingSystemVersion = version;
  }
}

void parseDeviceAndOS(std::string_view platform, UserAgentSpecs& specs) {
  if (contains(platform, "android")) {
    parseDeviceAndOS_Android(platform, specs);
  } else if (contains(platform, "windows")) {
    parseDeviceAndOS_Windows(platform, specs);
  } else if (contains(platform, "macintosh") && contains(platform, "mac os x") &&
             !contains(platform, "like mac os x")) {
    parseDeviceAndOS_MacOS(platform, specs);
  } else if (contains(platform, "iphone") && contains(platform, "iphone os") &&
             contains(platform, "like mac os x")) {
    parseDeviceAndOS_iOS(platform, specs, false);
  } else if (contains(platform, "ipad") && contains(platform, "like mac os x")) {
    parseDeviceAndOS_iOS(platform, specs, true);
  } else if (contains(platform, "linux")) {
    specs.OperatingSystem = "Linux";
  } else if (contains(platform, "openbsd") || contains(platform, "freebsd") ||
             contains(platform, "netbsd")) {
    specs.OperatingSystem = "BSD";
  } else if (contains(platform, "cros")) {
    parseDeviceAndOS_ChromeOS(platform, specs);
  }

  if (contains(platform, "opera tablet/")) {
    specs.DeviceType = "Tablet";
  } else if (contains(platform, "opera mini/")) {
    specs.DeviceType = "Mobile";
  }
}

void parseBrowserInfo(std::string_view rest, std::string_view operaPrefixVersion,
                      UserAgentSpecs& specs) {
  bool operaFound = false;
  std::string operaVersion;
  if (RE2::PartialMatch(rest, pattern().opera, &operaVersion)) operaFound = true;

  std::map<std::string, std::string, std::less<>> tokens;
  {
    re2::StringPiece input(rest.data(), rest.size());
    std::string name, version;
    while (RE2::FindAndConsume(&input, pattern().productToken, &name, &version)) {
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
  const std::string& os = specs.OperatingSystem;
  if (!safariFound && (os == "iOS" || os == "Mac OS" || os == "iPad OS")) {
    if (const std::string* v = token("applewebkit")) {
      safariFound = true;
      safariVersion = *v;
    }
  }

  if (!operaFound && !operaPrefixVersion.empty()) {
    operaFound = true;
    const std::string* v = token("version");
    operaVersion = v ? *v : std::string(operaPrefixVersion);
  }

  // Chromium browsers on these systems carry a Safari token too; it names no Safari there.
  if (safariFound && (os == "BSD" || os == "Linux" || os == "Android" || os == "Chrome OS")) {
    safariFound = false;
  }

  auto set = [&](std::string_view name, const std::string& version) {
    specs.BrowserName = name;
    specs.BrowserVersion = version;
  };
  struct tokenBrowser {
    std::string_view token;
    std::string_view name;
  };
  constexpr std::array<tokenBrowser, 3> leading = {
      {{"vivobrowser", "Vivo"}, {"huaweibrowser", "Huawei"}, {"yabrowser", "Yandex"}}};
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
  if (safariFound) return set("Safari", safariVersion);
}

}  // namespace

UserAgentSpecs AllUnknownUserAgentSpecs() { return UserAgentSpecs{}; }

Result<UserAgentSpecs> ParseUserAgent(std::string_view userAgent) {
  UserAgentSpecs specs = AllUnknownUserAgentSpecs();

  std::string operaPrefixVersion;
  if (userAgent.starts_with("Opera/")) {
    RE2::PartialMatch(userAgent, pattern().operaPrefix, &operaPrefixVersion);
  }

  const size_t open = userAgent.find('(');
  const size_t close = userAgent.find(')');
  if (open == std::string_view::npos || (close != std::string_view::npos && close < open)) {
    return Fail("invalid user agent format");
  }
  const size_t platformEnd = close == std::string_view::npos ? userAgent.size() : close;
  const std::string platform = toLower(userAgent.substr(open + 1, platformEnd - open - 1));

  parseDeviceAndOS(platform, specs);

  if (specs.DeviceBits == kUnknown) {
    for (const auto& [marker, details] : archMarkers) {
      if (contains(platform, marker)) {
        specs.DeviceBits = details.bits;
        specs.DeviceArch = details.arch;
        break;
      }
    }
  }

  if (specs.DeviceType == kUnknown) {
    const std::string& os = specs.OperatingSystem;
    if (os == "Windows" || os == "Mac OS" || os == "Linux" || os == "BSD" || os == "Chrome OS") {
      specs.DeviceType = "Desktop";
    } else if (os == "Android" || os == "iOS") {
      specs.DeviceType = "Mobile";
    } else if (os == "iPad OS") {
      specs.DeviceType = "Tablet";
    }
  }

  if (specs.BrowserName == kUnknown && close != std::string_view::npos) {
    parseBrowserInfo(toLower(userAgent.substr(close + 1)), operaPrefixVersion, specs);
  }

  // Old Internet Explorer strings can be cut before the closing parenthesis.
  if (close == std::string_view::npos && specs.BrowserName == kUnknown &&
      specs.OperatingSystem == "Windows") {
    specs.BrowserName = "Internet Explorer";
  }

  std::string& version = specs.OperatingSystemVersion;
  while (version.size() >= 2 && version.ends_with(".0")) version.resize(version.size() - 2);

  return specs;
}

}  // namespace hitloom::uaspecs
