#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "records.h"

namespace hitloom::reference {
// The reference takes raw entries with their records attached, as it always did.
namespace database = ::hitloom::testing::records;
}  // namespace hitloom::reference

namespace hitloom::reference::aggregator {

// One successful GET of a page within a session. Texts are views of strings that the owning
// Aggregator keeps for its whole life (each distinct text is stored once).
struct PageView {
  std::string_view Path;          // the stored page path
  TimePoint Time{};               // time of the request
  std::string_view PreviousURL;   // path of the referrer; "" without one; "-" for the referrer "-"
  hitloom::Duration Duration{0};  // time until the next page view of the session; 0 for the last
};

// The user-agent fields of a session's visitor, as texts owned by the Aggregator.
struct AgentTexts {
  std::string_view OperatingSystem;
  std::string_view OperatingSystemVersion;
  std::string_view Browser;
  std::string_view BrowserVersion;
  std::string_view DeviceType;
  std::string_view DeviceArch;
  std::string_view DeviceBits;
};

// Consecutive page views of one visitor with no gap of more than 30 minutes.
//
// Sessions live inside their Aggregator and are only read once it is built. Every text is a view
// of a string owned by the Aggregator and stored once, so equal texts are the same view (reports
// rely on this to key rows by address), and `Visitor` points at the record the Aggregator keeps for
// the visitor (one record shared by all of that visitor's sessions, so its address counts users).
struct Session {
  const database::Visitor* Visitor = nullptr;  // with its UserAgent loaded (may be null)
  // Dense number of the visitor within its Aggregator: 0 .. Aggregator::VisitorCount()-1. Lets
  // reports count distinct users with an array instead of a hash set.
  uint32_t VisitorIndex = 0;
  const AgentTexts* Agent = nullptr;  // the visitor's user-agent fields; never null
  std::vector<PageView> Pages;        // in order of time; never empty once PostProcess has run
  TimePoint StartTime{};              // time of the first page view
  hitloom::Duration Duration{0};      // last page view's time minus StartTime
  int64_t botScore = 0;               // set by PostProcess
  bool firstTimeVisit = false;    // StartTime <= Visitor->FirstSeen, fixed when the session starts
  std::string_view Referrer;      // referrer of the first page view, or "(not set)"
  std::string_view Source;        // traffic source, or "(direct)"
  std::string_view SourcePath;    // decoded path of the referrer, possibly empty
  std::string_view Channel;       // "Direct", "Organic", "Social" or "Referral"
  std::string_view Medium;        // "organic", "referral", a campaign medium, or "(none)"
  std::string_view Campaign;      // campaign name, or "(not set)"
  std::string_view SourceMedium;  // "Source / Medium", kept so readers never build text
  std::string_view Country;       // or "(not set)"
  std::string_view CountryCode;   // possibly empty
  std::string_view Region;        // or "(not set)"
  std::string_view City;          // or "(not set)"

  // True when the session starts no later than the visitor was first seen (a new user).
  bool IsFirstTimeVisit() const { return firstTimeVisit; }
};

}  // namespace hitloom::reference::aggregator
