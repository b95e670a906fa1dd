#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregator/dimensions.h"
#include "aggregator/memo.h"
#include "aggregator/session.h"
#include "aggregator/texts.h"
#include "base/error.h"
#include "base/flat_map.h"
#include "base/growing_array.h"
#include "base/time.h"
#include "database/records.h"

namespace hitloom::aggregator {

class Traffic;

// The zone in which a range's calendar days are counted: the process's local zone (named
// intervals) or UTC (explicit date ranges). Reports count every session on the day, in this zone,
// on which it started, so a range never misses a day block whatever the server's own zone is.
enum class Zone { Local, UTC };

// The sessions of one property within one time range, as compact records: sessions of 40 bytes,
// page views of 16 bytes in one array, texts interned once and named by 32-bit ids.
//
// Filled by one thread: construct, then AddUserAgent, AddVisitor and AddPage for the stored
// records before AddRequest for every request that names them, in ascending time order (AddBatch
// of build.h does this for a walk's batch); then PostProcess once. After that it is only read (Memo
// aside, which is thread-safe), and any number of reports may read it at once. It owns everything
// its sessions name, so it can be moved but not copied; keep it alive (e.g. in a shared_ptr) while
// reports use it.
class Aggregator {
 public:
  // An empty Aggregator for [from, to): from included, to not (the midnight after the last day).
  // `zone` is the zone the range was made in.
  Aggregator(TimePoint from, TimePoint to, Zone zone = Zone::Local);

  Aggregator(Aggregator&&) noexcept;
  Aggregator& operator=(Aggregator&&) noexcept;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;
  ~Aggregator();

  // The records of a walk (Database::GetPageRequests, which name each other by walk numbers):
  // makes user agents, visitors and pages known, each kind in walk-number order (the n-th call of
  // a kind gives the record of number n), before requests name them; a visitor's user agent is
  // made known before the visitor. A visitor naming an unread user agent gets empty fields. The
  // first visitor record of a number stands for that visitor.
  //
  // AddRequest adds one page request of a known visitor and page; requests must come in
  // ascending order of time per visitor. A gap of more than 30 minutes since the visitor's last
  // page view starts a new session. Errors refuse the request only (see the messages in the .cpp
  // for their exact texts): a new session outside [from, to), a session that would start before
  // the visitor's FirstSeen, a referrer that does not parse, a request earlier than the session's
  // last page view, a request naming an unknown or unread visitor or page. Callers log them and
  // go on.
  void AddUserAgent(const database::StoredUserAgent& agent);
  void AddVisitor(const database::StoredVisitor& visitor);
  void AddPage(const database::StoredPage& page);
  Result<void> AddRequest(const database::PageRequest& request);
  // AddRequest for each request in turn (the error of a refused one goes to `onRefused`, which
  // may be empty), reading ahead what the later ones will touch.
  void AddRequests(std::span<const database::PageRequest> requests,
                   const std::function<void(const Error&)>& onRefused);

  // Called once after the last request: scores sessions and drops those that look automated
  // (no page views, a visitor that never fetched a static resource, more than three page views
  // under 2 seconds not counting the last); orders the rest by visitor and lays the page views of
  // each session out next to each other; gives back what building alone needed. Without
  // `requireResources` a visitor that fetched no static resource is not held against its
  // sessions (a site whose assets come from elsewhere).
  void PostProcess(bool requireResources = true);

  TimePoint From() const { return from_; }
  TimePoint To() const { return to_; }
  Zone TimeZone() const { return zone_; }

  // The sessions. After PostProcess: all sessions of one visitor next to each other, in order of
  // time, and visitors in the order of their first request; a pass over them meets each
  // visitor's sessions together (reports count distinct users with a "last seen" marker) and
  // reads sessions, visitors and page views in memory order. Before it: every session started so
  // far, in order of creation. Valid until the Aggregator changes.
  std::span<const Session> Sessions() const { return sessions_.view(); }

  // A session's page views in order of time. Valid after PostProcess.
  std::span<const PageView> Pages(const Session& s) const {
    return {pages_.data() + s.FirstPage, s.PageCount};
  }

  std::string_view Text(TextId id) const { return texts_[id]; }
  // Number of distinct texts; every TextId of this build is below it.
  size_t TextCount() const { return texts_.Size(); }
  const VisitorInfo& VisitorOf(const Session& s) const { return visitors_[s.VisitorIndex]; }
  const SessionOrigin& OriginOf(const Session& s) const { return origins_[s.Origin]; }
  const AgentTexts& AgentOf(const Session& s) const {
    return agents_[visitors_[s.VisitorIndex].Agent];
  }

  // Number of distinct visitors met; every Session::VisitorIndex is below it.
  uint32_t VisitorCount() const { return uint32_t(visitors_.size()); }

  // Bytes held by everything this build keeps: sessions, page views, visitors, texts, indexes
  // and the memo of computed views. It grows as views are memoised, never past the memo's
  // budget. Safe to call from any thread once PostProcess has run.
  size_t MemoryUsage() const;

  // Views computed from this build and kept with it; thread-safe. See memo.h.
  ViewMemo& Memo() const { return *memo_; }

  // The counts of every request of the range (traffic.h), set once by whoever built this, before
  // reports read it; empty counts until then.
  void SetTraffic(std::shared_ptr<const Traffic> traffic);
  const Traffic& TrafficCounts() const;

  // Text ids every Aggregator has, for readers that return fixed texts.
  struct FixedTexts {
    TextId empty, notSet, none, direct, channelDirect, channelOrganic, channelReferral, organic,
        referral, dash, newUser, returningUser;
  };
  const FixedTexts& Fixed() const { return fixed_; }

 private:
  struct visitorState;
  struct building;

  struct referrerInfo;

  const visitorState* stateOf(const database::PageRequest& request) const;
  uint32_t addAgent(const database::StoredUserAgent& agent);
  void addVisitorState(const database::StoredVisitor& visitor, uint32_t agent);
  Result<void> addRequest(uint32_t walkNumber, TextId path, TimePoint time, std::string_view query,
                          std::string_view referrer);
  Result<void> startSession(uint32_t walkNumber, TimePoint time, std::string_view query,
                            uint32_t referrer, std::string_view referrerText);
  Result<void> addPageView(visitorState& visitor, TextId path, TimePoint time,
                           referrerInfo& referrer, std::string_view referrerText);
  uint32_t referrerOf(std::string_view referrer);
  void sessionFieldsOf(referrerInfo& info, std::string_view referrer);
  uint32_t originOf(uint32_t referrerIndex, referrerInfo& referrer, std::string_view query);
  void setUtm(SessionOrigin& origin, TextId& source, TextId& medium, uint32_t queryIndex);
  TextId sourceMedium(TextId source, TextId medium);

  TimePoint from_;
  TimePoint to_;
  Zone zone_;
  TextTable texts_;
  FixedTexts fixed_{};
  GrowingArray<Session> sessions_;
  GrowingArray<PageView> pages_;  // in order of arrival until PostProcess lays them out
  std::vector<VisitorInfo> visitors_;
  std::vector<SessionOrigin> origins_;
  std::vector<AgentTexts> agents_;
  std::unique_ptr<ViewMemo> memo_;
  std::shared_ptr<const Traffic> traffic_;
  std::unique_ptr<building> building_;  // what only building needs; dropped by PostProcess
};

}  // namespace hitloom::aggregator
