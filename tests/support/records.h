#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"

// Raw entries with their related records attached, as tests write them by hand and as the frozen
// reference of the differential test takes them. The program itself reads page requests in
// batches (database/records.h); request_feed.h turns these into such batches.
namespace hitloom::testing::records {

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
  std::shared_ptr<const records::UserAgent> UserAgent;  // may be null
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
  std::shared_ptr<const records::Visitor> Visitor;
  std::shared_ptr<const records::Page> Page;
};

}  // namespace hitloom::testing::records
