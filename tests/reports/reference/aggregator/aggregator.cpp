/*
 * Turns time-ordered raw log entries into visitor sessions with page views, traffic sources and
 * bot scores. AddRecord finds the visitor's state, then either extends that visitor's latest
 * session or builds a new one; both paths end in addPageView. PostProcess then drops sessions that
 * score too high and builds the by-visitor index. Session texts go through one interning set, so
 * equal texts share an address.
 */
#include "reference/aggregator/aggregator.h"

#include <fmt/format.h>

#include <algorithm>

#include "aggregator/source.h"
#include "base/url.h"

namespace hitloom::reference::aggregator {

using hitloom::aggregator::channelType;
using hitloom::ParseURL;
using hitloom::aggregator::sourceSimplified;
using hitloom::aggregator::updateUtm;
using hitloom::aggregator::Utm;

namespace {

constexpr Duration kSessionTimeout = std::chrono::minutes(30);
constexpr Duration kShortPageView = std::chrono::seconds(2);
// Sessions scoring this much or more are dropped: four short page views give 4 * 5 = 20 and go,
// three give 15 and stay.
constexpr int64_t kBotThreshold = 20;

}  // namespace

Aggregator::Aggregator(TimePoint from, TimePoint to, Zone zone)
    : from_(from), to_(to), zone_(zone) {}
// Sessions keep views into texts_ and pointers into agents_. Both containers are node-based and a
// move hands over their nodes, so those addresses stay valid in the new owner.
Aggregator::Aggregator(Aggregator&&) noexcept = default;
Aggregator& Aggregator::operator=(Aggregator&&) noexcept = default;
Aggregator::~Aggregator() = default;

// Looks up by view, so a std::string is built only for a new text. The returned view points into a
// set node, which rehashing does not move; erasing from texts_ would leave sessions with dangling
// views.
std::string_view Aggregator::intern(std::string_view text) {
  if (auto it = texts_.find(text); it != texts_.end()) return *it;
  return *texts_.emplace(text).first;
}

// Host classification runs regular expressions; a range has few distinct referrer hosts, so each
// is classified once per aggregator.
const Aggregator::SourceInfo& Aggregator::classifyHost(std::string_view host) {
  if (auto it = hosts_.find(host); it != hosts_.end()) return it->second;
  SourceInfo info{intern(sourceSimplified(host)), intern(channelType(host))};
  return hosts_.emplace(std::string(host), info).first->second;
}

// Every visitor with one user-agent record shares one set of texts.
const AgentTexts* Aggregator::agentTexts(const database::UserAgent* agent) {
  // A null agent is a valid key too, so visitors without a user agent share one entry. Rehashing
  // keeps map elements in place, so the returned pointer survives later insertions.
  auto [it, inserted] = agents_.try_emplace(agent);
  if (inserted && agent) {
    it->second = AgentTexts{intern(agent->OperatingSystem), intern(agent->OperatingSystemVersion),
                            intern(agent->Browser),         intern(agent->BrowserVersion),
                            intern(agent->DeviceType),      intern(agent->DeviceArch),
                            intern(agent->DeviceBits)};
  } else if (inserted) {
    std::string_view empty = intern("");
    it->second = AgentTexts{empty, empty, empty, empty, empty, empty, empty};
  }
  return &it->second;
}

Result<void> Aggregator::AddRecord(const database::RawLogEntry& entry) {
  if (entry.Status != 200 || entry.Method != "GET") return {};
  if (!entry.Time) return Fail(std::string("addRecord: entry has no time"));
  if (!entry.Visitor || !entry.Page) {
    return Fail(std::string("addRecord: entry has no visitor or no page"));
  }
  const TimePoint time = *entry.Time;

  bool inserted = false;
  // The visitor is registered before the range and first-seen checks, so an entry rejected below
  // still counts in VisitorCount. The reference holds only until the next findOrAdd, which may
  // move the slots.
  VisitorState& visitor = visitors_.findOrAdd(entry.VisitorID, inserted);
  if (inserted) {
    visitor.record = entry.Visitor;
    visitor.index = uint32_t(visitors_.size() - 1);
    visitor.agent = agentTexts(entry.Visitor->UserAgent.get());
    visitor.firstSeen = entry.Visitor->FirstSeen;
  }

  // The limit is inclusive: after a view at 10:00:00, one at 10:30:00 joins the session and one at
  // 10:30:01 does not. An earlier time also takes this branch, and addPageView rejects it. The
  // range is not checked here, so a session may run past to_.
  if (visitor.lastSession >= 0 && visitor.lastTime + kSessionTimeout >= time) {
    auto added =
        addPageView(sessions_[visitor.lastSession], entry.Page->Path, time, entry.Referrer);
    if (added) visitor.lastTime = time;
    return added;
  }

  if (time < from_ || time >= to_) {
    auto zoned = zone_ == Zone::UTC ? FormatTimeUTC : FormatTimeLocal;
    return Fail(fmt::format("addRecord: entry time {} is out of range [{}; {})",
                            FormatTimeUTC(time), zoned(from_), zoned(to_)));
  }
  if (time < visitor.firstSeen) {
    const database::Visitor& record = *visitor.record;
    return Fail(fmt::format(
        "session start time ({}) is earlier than the visitor's first seen time ({}), visitor ip "
        "= '{}', ua='{}'",
        FormatTimeUTC(time), FormatTimeUTC(record.FirstSeen), record.Address,
        record.UserAgent ? record.UserAgent->Value : ""));
  }

  Session session;
  session.Visitor = visitor.record.get();
  session.VisitorIndex = visitor.index;
  session.Agent = visitor.agent;
  session.StartTime = time;
  // Earlier times were rejected above, so this holds only when both times are equal.
  session.firstTimeVisit = time <= visitor.firstSeen;
  session.Channel = intern("Direct");
  if (!entry.Referrer.empty()) {
    if (auto url = ParseURL(entry.Referrer)) {
      const SourceInfo& info = classifyHost(url->Host);
      session.Source = info.source;
      session.Channel = info.channel;
      session.SourcePath = intern(url->Path);
    }
  }
  if (session.Channel == "Organic") session.Medium = intern("organic");
  if (session.Channel == "Referral") session.Medium = intern("referral");
  if (!entry.Query.empty()) {
    // Campaign parameters override what the referrer gave; empty ones leave it as it is.
    Utm utm = updateUtm(entry.Query);
    if (!utm.source.empty()) session.Source = intern(utm.source);
    if (!utm.medium.empty()) session.Medium = intern(utm.medium);
    if (!utm.campaign.empty()) session.Campaign = intern(utm.campaign);
  }
  auto orDefault = [this](std::string_view value, std::string_view fallback) {
    return intern(value.empty() ? fallback : value);
  };
  session.Referrer = orDefault(entry.Referrer, "(not set)");
  session.Campaign = orDefault(session.Campaign, "(not set)");
  session.Medium = orDefault(session.Medium, "(none)");
  session.Source = orDefault(session.Source, "(direct)");
  session.SourcePath = intern(session.SourcePath);
  // Needs the defaults filled in first: without a referrer or query this gives "(direct) /
  // (none)".
  session.SourceMedium = intern(fmt::format("{} / {}", session.Source, session.Medium));
  const database::Visitor& record = *visitor.record;
  session.Country = orDefault(record.Country, "(not set)");
  session.CountryCode = intern(record.CountryCode);
  session.Region = orDefault(record.Region, "(not set)");
  session.City = orDefault(record.City, "(not set)");

  visitor.lastSession = int64_t(sessions_.size());
  visitor.lastTime = time;
  sessions_.push_back(std::move(session));
  return addPageView(sessions_.back(), entry.Page->Path, time, entry.Referrer);
}

Aggregator::VisitorState& Aggregator::VisitorTable::findOrAdd(int64_t id, bool& inserted) {
  // Keeps at least half of the slots free, so the probe loop always meets an unused one. With 1024
  // slots, 512 ids fit and the next call doubles the array.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  size_t mask = slots_.size() - 1;
  // The slot count is a power of two, so the mask replaces a modulo. grow must compute the same
  // start slot, or stored ids would not be found.
  size_t i = size_t(uint64_t(id) * 0x9E3779B97F4A7C15ull >> 20) & mask;
  while (slots_[i].used) {
    if (slots_[i].id == id) {
      inserted = false;
      return slots_[i].state;
    }
    i = (i + 1) & mask;
  }
  slots_[i].used = true;
  slots_[i].id = id;
  ++size_;
  inserted = true;
  return slots_[i].state;
}

void Aggregator::VisitorTable::grow() {
  // The larger array trades places with slots_, leaving the entries to move in old. Their ids are
  // distinct, so finding a free slot is enough.
  std::vector<slot> old(slots_.size() * 2);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (slot& s : old) {
    if (!s.used) continue;
    size_t i = size_t(uint64_t(s.id) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

// Both checks come before any change to the session, so a rejected view leaves it as it was. Views
// at 0, 10 and 40 seconds end with durations 10, 30 and 0, and a session duration of 40.
Result<void> Aggregator::addPageView(Session& session, std::string_view path, TimePoint time,
                                     std::string_view referrer) {
  std::string_view previous = "-";
  if (referrer != "-") {
    auto url = ParseURL(referrer);
    if (!url) return Fail(url.error().Wrap(fmt::format("Can't parse referer url: {}", referrer)));
    previous = intern(url->Path);
  }
  if (!session.Pages.empty()) {
    PageView& last = session.Pages.back();
    if (last.Time > time) {
      return Fail(fmt::format("next page has time before the previous one: {} vs {}",
                              FormatTimeUTC(time), FormatTimeUTC(last.Time)));
    }
    last.Duration = time - last.Time;
  }
  session.Duration = time - session.StartTime;
  session.Pages.push_back(PageView{intern(path), time, previous, hitloom::Duration(0)});
  return {};
}

void Aggregator::PostProcess() {
  for (Session& session : sessions_) {
    if (session.Pages.empty()) session.botScore += 100;
    if (!session.Visitor || session.Visitor->ResourceViews == 0) session.botScore += 100;
    // The last page view is left out, since its duration stays 0 with no successor to measure by.
    for (size_t i = 0; i + 1 < session.Pages.size(); ++i) {
      if (session.Pages[i].Duration < kShortPageView) session.botScore += 5;
    }
  }
  std::erase_if(sessions_, [](const Session& s) { return s.botScore >= kBotThreshold; });
  // The list is final now; give back what growing it reserved.
  sessions_.shrink_to_fit();
  for (Session& session : sessions_) session.Pages.shrink_to_fit();

  byVisitor_.resize(sessions_.size());
  for (uint32_t i = 0; i < byVisitor_.size(); ++i) byVisitor_[i] = i;
  // Built after the erase, which shifts indices. Stability keeps each visitor's sessions in time
  // order: visitor indices 1, 0, 1 give 1, 0, 2.
  std::stable_sort(byVisitor_.begin(), byVisitor_.end(), [this](uint32_t a, uint32_t b) {
    return sessions_[a].VisitorIndex < sessions_[b].VisitorIndex;
  });
}

size_t Aggregator::MemoryUsage() const {
  size_t bytes = sessions_.capacity() * sizeof(Session);
  for (const Session& s : sessions_) bytes += s.Pages.capacity() * sizeof(PageView);
  constexpr size_t kNode = sizeof(std::string) + 2 * sizeof(void*);
  for (const std::string& text : texts_) {
    // Capacities up to 15 are taken as held inside the string object; a capacity of 30 adds 31
    // bytes, terminator included.
    bytes += kNode + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  }
  bytes += texts_.bucket_count() * sizeof(void*);
  bytes += byVisitor_.capacity() * sizeof(uint32_t);
  bytes += agents_.size() * (sizeof(AgentTexts) + 3 * sizeof(void*));
  bytes += visitors_.capacity() * (sizeof(VisitorState) + 2 * sizeof(int64_t));
  return bytes;
}

}  // namespace hitloom::reference::aggregator
