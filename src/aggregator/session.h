#pragma once

#include <cstdint>

#include "aggregator/texts.h"
#include "base/time.h"

namespace hitloom::aggregator {

// One successful GET of a page within a session: 16 bytes. Texts are ids of the owning
// Aggregator's TextTable (Aggregator::Text).
struct PageView {
  hitloom::Duration Duration{0};  // time until the next page view of the session; 0 for the last
  TextId Path = 0;                // the stored page path
  TextId PreviousURL = 0;         // path of the referrer; "" without one; "-" for the referrer "-"
};

// The user-agent fields of a visitor, as text ids.
struct AgentTexts {
  TextId OperatingSystem = 0;
  TextId OperatingSystemVersion = 0;
  TextId Browser = 0;
  TextId BrowserVersion = 0;
  TextId DeviceType = 0;
  TextId DeviceArch = 0;
  TextId DeviceBits = 0;
};

// What sessions need of a visitor; one record per distinct visitor of the range, shared by all
// of that visitor's sessions (Aggregator::VisitorOf).
struct VisitorInfo {
  TimePoint FirstSeen{};
  TextId Country = 0;             // or "(not set)"
  TextId CountryCode = 0;         // possibly empty
  TextId Region = 0;              // or "(not set)"
  TextId City = 0;                // or "(not set)"
  uint32_t Agent = 0;             // index of the visitor's user-agent fields (Aggregator::AgentOf)
  bool FetchedResources = false;  // the visitor fetched at least one static resource
};

// Where a session came from: its referrer and what the referrer and its first page's campaign
// fields make of it. Sessions share them (Aggregator::OriginOf): a site's sessions come from far
// fewer places than there are sessions, and 28 bytes of ids in each session were nearly half of it.
struct SessionOrigin {
  TextId Referrer = 0;      // referrer of the first page view, or "(not set)"
  TextId Source = 0;        // traffic source, or "(direct)"
  TextId SourcePath = 0;    // decoded path of the referrer, possibly empty
  TextId Channel = 0;       // "Direct", "Organic", "Social" or "Referral"
  TextId Medium = 0;        // "organic", "referral", a campaign medium, or "(none)"
  TextId Campaign = 0;      // campaign name, or "(not set)"
  TextId SourceMedium = 0;  // "Source / Medium", kept so readers never build text

  bool operator==(const SessionOrigin&) const = default;
};

// Consecutive page views of one visitor with no gap of more than 30 minutes: 40 bytes.
//
// Sessions live inside their Aggregator and are only read once it is built. Texts are ids of the
// Aggregator's TextTable, equal texts having equal ids; the page views are a run of the
// Aggregator's one page-view array (Aggregator::Pages).
struct Session {
  TimePoint StartTime{};          // time of the first page view
  hitloom::Duration Duration{0};  // last page view's time minus StartTime
  uint32_t FirstPage = 0;         // index of the first page view (after PostProcess)
  uint32_t PageCount = 0;         // number of page views; never 0 once PostProcess has run
  // Dense number of the visitor within its Aggregator: 0 .. Aggregator::VisitorCount()-1. Lets
  // reports count distinct users with an array instead of a hash set.
  uint32_t VisitorIndex = 0;
  uint32_t Origin = 0;          // index of its SessionOrigin (Aggregator::OriginOf)
  int32_t botScore = 0;         // set by PostProcess
  bool firstTimeVisit = false;  // StartTime <= the visitor's FirstSeen, fixed at the start

  // True when the session starts no later than the visitor was first seen (a new user).
  bool IsFirstTimeVisit() const { return firstTimeVisit; }
};
static_assert(sizeof(Session) == 40);

}  // namespace hitloom::aggregator
