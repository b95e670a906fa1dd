#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"

namespace hitloom::database {

// The five stored records. Relation members hold related records only where the operation that
// returns them says so; they are shared and immutable, so a reader may keep them beyond a batch.

struct Property {
  int64_t ID = 0;
  std::string Name;
};

struct Page {
  int64_t ID = 0;
  std::string Path;
};

struct UserAgent {
  int64_t ID = 0;
  std::string Value;
  std::string OperatingSystem;
  std::string OperatingSystemVersion;
  std::string Browser;
  std::string BrowserVersion;
  std::string DeviceType;
  std::string DeviceArch;
  std::string DeviceBits;
};

struct Visitor {
  int64_t ID = 0;
  std::string Address;
  int64_t UserAgentID = 0;
  int64_t ResourceViews = 0;
  TimePoint FirstSeen{};
  std::string Country;
  std::string CountryCode;
  std::string Region;
  std::string City;
  // Filled when raw entries are read.
  std::shared_ptr<const database::UserAgent> UserAgent;
};

struct RawLogEntry {
  int64_t ID = 0;
  int64_t PropertyID = 0;
  int64_t VisitorID = 0;
  std::optional<TimePoint> Time;
  int64_t Status = 0;
  std::string Method;
  int64_t PageID = 0;
  std::string Query;
  std::string Referrer;
  // Filled when raw entries are read; the visitor's UserAgent too.
  std::shared_ptr<const database::Visitor> Visitor;
  std::shared_ptr<const database::Page> Page;
};

}  // namespace hitloom::database
