#include "aggregator/aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "aggregator/source.h"
#include "base/url.h"

namespace hitloom::aggregator {
namespace {

constexpr Duration kSessionTimeout = std::chrono::minutes(30);
constexpr Duration kShortPageView = std::chrono::seconds(2);
constexpr int32_t kBotThreshold = 20;
constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

// Per stored visitor while building.
struct Aggregator::visitorState {
  VisitorInfo info;
  TextId address = 0;  // in building::messages
  TextId agentValue = 0;
  uint32_t index = kNone;        // VisitorIndex, given at the visitor's first request
  uint32_t lastSession = kNone;  // index into sessions_
  uint32_t lastPage = kNone;     // index into pages_ of the last session's last page view
  TimePoint lastTime{};          // time of the last session's last page view
};

// What building needs and the finished Aggregator does not keep.
struct Aggregator::building {
  FlatMap visitorIds;  // stored visitor id -> index into visitors
  std::vector<visitorState> visitors;
  FlatMap pageIds;                  // stored page id -> text id of the path
  FlatMap agentKeys;                // user-agent id (or record address) -> index into agents_
  std::vector<TextId> agentValues;  // index into agents_ -> the user-agent string in messages
  TextTable messages;               // addresses and user-agent strings, for messages only
  // Referrer -> its path as PreviousURL (text id + 1), 0 when it does not parse, or kNone before
  // it was parsed. Referrers
  // repeat (internal links), so each distinct one is parsed once.
  TextTable referrers;
  std::vector<uint32_t> referrerPaths;
  std::unordered_map<std::string, std::pair<TextId, TextId>> hosts;  // -> (source, channel)
  std::vector<uint32_t> pageSession;  // page view -> its session, until layOutPages
};

Aggregator::Aggregator(TimePoint from, TimePoint to, Zone zone)
    : from_(from),
      to_(to),
      zone_(zone),
      memo_(std::make_unique<ViewMemo>()),
      building_(std::make_unique<building>()) {
  fixed_.empty = texts_.Intern("");
  fixed_.notSet = texts_.Intern("(not set)");
  fixed_.none = texts_.Intern("(none)");
  fixed_.direct = texts_.Intern("(direct)");
  fixed_.channelDirect = texts_.Intern("Direct");
  fixed_.organic = texts_.Intern("organic");
  fixed_.referral = texts_.Intern("referral");
  fixed_.dash = texts_.Intern("-");
  fixed_.newUser = texts_.Intern("New User");
  fixed_.returningUser = texts_.Intern("Returning User");
}
Aggregator::Aggregator(Aggregator&&) noexcept = default;
Aggregator& Aggregator::operator=(Aggregator&&) noexcept = default;
Aggregator::~Aggregator() = default;

uint32_t Aggregator::agentFor(uint64_t key, const database::StoredUserAgent& a) {
  bool inserted = false;
  uint32_t index = building_->agentKeys.FindOrAdd(key, uint32_t(agents_.size()), inserted);
  if (inserted) {
    agents_.push_back(AgentTexts{texts_.Intern(a.OperatingSystem),
                                 texts_.Intern(a.OperatingSystemVersion), texts_.Intern(a.Browser),
                                 texts_.Intern(a.BrowserVersion), texts_.Intern(a.DeviceType),
                                 texts_.Intern(a.DeviceArch), texts_.Intern(a.DeviceBits)});
    building_->agentValues.push_back(building_->messages.Intern(a.Value));
  }
  return index;
}

void Aggregator::addVisitorState(const database::StoredVisitor& v, uint32_t agent,
                                 std::string_view agentValue) {
  auto orNotSet = [this](std::string_view t) {
    return t.empty() ? fixed_.notSet : texts_.Intern(t);
  };
  visitorState state;
  state.info.FirstSeen = v.FirstSeen;
  state.info.Country = orNotSet(v.Country);
  state.info.CountryCode = texts_.Intern(v.CountryCode);
  state.info.Region = orNotSet(v.Region);
  state.info.City = orNotSet(v.City);
  state.info.Agent = agent;
  state.info.FetchedResources = v.ResourceViews != 0;
  state.address = building_->messages.Intern(v.Address);
  state.agentValue = building_->messages.Intern(agentValue);
  building_->visitors.push_back(state);
}

void Aggregator::AddUserAgent(const database::StoredUserAgent& agent) {
  agentFor(uint64_t(agent.ID), agent);
}

void Aggregator::AddVisitor(const database::StoredVisitor& visitor) {
  bool inserted = false;
  building_->visitorIds.FindOrAdd(uint64_t(visitor.ID), uint32_t(building_->visitors.size()),
                                  inserted);
  if (!inserted) return;
  // A visitor whose user agent is unknown gets empty fields, as one without a user agent.
  const uint32_t* known = building_->agentKeys.Find(uint64_t(visitor.UserAgent));
  const uint32_t agent = known ? *known : agentFor(uint64_t(visitor.UserAgent), {});
  addVisitorState(visitor, agent, building_->messages[building_->agentValues[agent]]);
}

void Aggregator::AddPage(const database::StoredPage& page) {
  if (building_->pageIds.Find(uint64_t(page.ID))) return;
  bool inserted = false;
  building_->pageIds.FindOrAdd(uint64_t(page.ID), texts_.Intern(page.Path), inserted);
}

Result<void> Aggregator::AddRequest(const database::PageRequest& request) {
  const uint32_t* visitor = building_->visitorIds.Find(uint64_t(request.Visitor));
  const uint32_t* path = building_->pageIds.Find(uint64_t(request.Page));
  if (!visitor || !path) return Fail(std::string("addRecord: entry has no visitor or no page"));
  return addRequest(building_->visitors[*visitor], *path, request.Time, request.Query,
                    request.Referrer);
}

Result<void> Aggregator::AddRecord(const database::RawLogEntry& entry) {
  if (entry.Status != 200 || entry.Method != "GET") return {};
  if (!entry.Time) return Fail(std::string("addRecord: entry has no time"));
  if (!entry.Visitor || !entry.Page) {
    return Fail(std::string("addRecord: entry has no visitor or no page"));
  }
  bool inserted = false;
  const uint32_t index = building_->visitorIds.FindOrAdd(
      uint64_t(entry.VisitorID), uint32_t(building_->visitors.size()), inserted);
  if (inserted) {
    const database::Visitor& v = *entry.Visitor;
    database::StoredUserAgent agent;
    if (const database::UserAgent* ua = v.UserAgent.get()) {
      agent = {ua->ID,        ua->Value,          ua->OperatingSystem, ua->OperatingSystemVersion,
               ua->Browser,   ua->BrowserVersion, ua->DeviceType,      ua->DeviceArch,
               ua->DeviceBits};
    }
    // Records, not ids, tell user agents apart here: callers may hand over records never stored.
    const uint32_t key = agentFor(uint64_t(reinterpret_cast<uintptr_t>(v.UserAgent.get())), agent);
    addVisitorState(
        database::StoredVisitor{v.ID, v.Address, v.UserAgentID, v.ResourceViews, v.FirstSeen,
                                v.Country, v.CountryCode, v.Region, v.City},
        key, agent.Value);
  }
  return addRequest(building_->visitors[index], texts_.Intern(entry.Page->Path), *entry.Time,
                    entry.Query, entry.Referrer);
}

Result<void> Aggregator::addRequest(visitorState& visitor, TextId path, TimePoint time,
                                    std::string_view query, std::string_view referrer) {
  if (visitor.index == kNone) {
    visitor.index = uint32_t(visitors_.size());
    visitors_.push_back(visitor.info);
  }
  if (visitor.lastSession != kNone && visitor.lastTime + kSessionTimeout >= time) {
    return addPageView(visitor, path, time, referrer);
  }
  if (auto started = startSession(visitor, time, query, referrer); !started) return started;
  return addPageView(visitor, path, time, referrer);
}

Result<void> Aggregator::startSession(visitorState& visitor, TimePoint time, std::string_view query,
                                      std::string_view referrer) {
  if (time < from_ || time > to_) {
    auto zoned = zone_ == Zone::UTC ? FormatTimeUTC : FormatTimeLocal;
    return Fail(fmt::format("addRecord: entry time {} is out of range [{}; {}]",
                            FormatTimeUTC(time), zoned(from_), zoned(to_)));
  }
  if (time < visitor.info.FirstSeen) {
    return Fail(fmt::format(
        "session start time ({}) is earlier than the visitor's first seen time ({}), visitor ip "
        "= '{}', ua='{}'",
        FormatTimeUTC(time), FormatTimeUTC(visitor.info.FirstSeen),
        building_->messages[visitor.address], building_->messages[visitor.agentValue]));
  }

  Session session;
  session.VisitorIndex = visitor.index;
  session.StartTime = time;
  session.firstTimeVisit = time <= visitor.info.FirstSeen;
  session.Channel = fixed_.channelDirect;
  TextId sourceId = kNone, mediumId = kNone;
  if (!referrer.empty()) {
    if (auto url = ParseURL(referrer)) {
      auto [it, inserted] = building_->hosts.try_emplace(url->Host);
      if (inserted) {
        it->second = {texts_.Intern(sourceSimplified(url->Host)),
                      texts_.Intern(channelType(url->Host))};
      }
      sourceId = it->second.first;
      session.Channel = it->second.second;
      session.SourcePath = texts_.Intern(url->Path);
    }
  }
  const std::string_view channel = texts_[session.Channel];
  if (channel == "Organic") mediumId = fixed_.organic;
  if (channel == "Referral") mediumId = fixed_.referral;
  if (!query.empty()) {
    Utm utm = updateUtm(query);
    if (!utm.source.empty()) sourceId = texts_.Intern(utm.source);
    if (!utm.medium.empty()) mediumId = texts_.Intern(utm.medium);
    if (!utm.campaign.empty()) session.Campaign = texts_.Intern(utm.campaign);
  }
  // An id of the empty text counts as unset, as an empty text did.
  auto orDefault = [](TextId id, TextId fallback) {
    return id == kNone || id == 0 ? fallback : id;
  };
  session.Referrer = referrer.empty() ? fixed_.notSet : texts_.Intern(referrer);
  session.Campaign = orDefault(session.Campaign, fixed_.notSet);
  session.Medium = orDefault(mediumId, fixed_.none);
  session.Source = orDefault(sourceId, fixed_.direct);
  session.SourceMedium =
      texts_.Intern(fmt::format("{} / {}", texts_[session.Source], texts_[session.Medium]));

  visitor.lastSession = uint32_t(sessions_.size());
  visitor.lastTime = time;
  sessions_.push_back(session);
  return {};
}

Result<TextId> Aggregator::previousURL(std::string_view referrer) {
  if (referrer == "-") return fixed_.dash;
  building& b = *building_;
  const TextId known = b.referrers.Intern(referrer);
  if (known >= b.referrerPaths.size()) b.referrerPaths.resize(known + 1, kNone);
  uint32_t& path = b.referrerPaths[known];
  if (path == kNone) {
    auto url = ParseURL(referrer);
    path = url ? texts_.Intern(url->Path) + 1 : 0;
  }
  if (path != 0) return path - 1;
  auto url = ParseURL(referrer);
  return Fail(url.error().Wrap(fmt::format("Can't parse referer url: {}", referrer)));
}

Result<void> Aggregator::addPageView(visitorState& visitor, TextId path, TimePoint time,
                                     std::string_view referrer) {
  auto previous = previousURL(referrer);
  if (!previous) return Fail(previous.error());
  Session& session = sessions_[visitor.lastSession];
  if (session.PageCount > 0) {
    if (visitor.lastTime > time) {
      return Fail(fmt::format("next page has time before the previous one: {} vs {}",
                              FormatTimeUTC(time), FormatTimeUTC(visitor.lastTime)));
    }
    pages_[visitor.lastPage].Duration = time - visitor.lastTime;
  }
  session.Duration = time - session.StartTime;
  session.PageCount += 1;
  visitor.lastPage = uint32_t(pages_.size());
  visitor.lastTime = time;
  pages_.push_back(PageView{Duration(0), path, *previous});
  building_->pageSession.push_back(visitor.lastSession);
  return {};
}

// Page views arrive interleaved across sessions; a stable counting sort by session puts each
// session's page views next to each other, in time order.
void Aggregator::layOutPages() {
  uint32_t next = 0;
  for (Session& s : sessions_) {
    s.FirstPage = next;
    next += s.PageCount;
  }
  std::vector<PageView> laidOut(pages_.size());
  std::vector<uint32_t> fill(sessions_.size(), 0);
  const std::vector<uint32_t>& owner = building_->pageSession;
  for (size_t i = 0; i < pages_.size(); ++i) {
    const uint32_t s = owner[i];
    laidOut[sessions_[s].FirstPage + fill[s]++] = pages_[i];
  }
  pages_.swap(laidOut);
}

void Aggregator::PostProcess() {
  layOutPages();
  building_.reset();

  size_t keptSessions = 0, keptPages = 0;
  for (Session& session : sessions_) {
    if (session.PageCount == 0) session.botScore += 100;
    if (!visitors_[session.VisitorIndex].FetchedResources) session.botScore += 100;
    const PageView* pages = pages_.data() + session.FirstPage;
    for (size_t i = 0; i + 1 < session.PageCount; ++i) {
      if (pages[i].Duration < kShortPageView) session.botScore += 5;
    }
    if (session.botScore >= kBotThreshold) continue;
    // Runs only move towards the front, so copying in place never overwrites a kept one.
    std::memmove(pages_.data() + keptPages, pages, session.PageCount * sizeof(PageView));
    session.FirstPage = uint32_t(keptPages);
    keptPages += session.PageCount;
    sessions_[keptSessions++] = session;
  }
  sessions_.resize(keptSessions);
  pages_.resize(keptPages);
  // The lists are final now; give back what growing them reserved.
  sessions_.shrink_to_fit();
  pages_.shrink_to_fit();
  visitors_.shrink_to_fit();
  agents_.shrink_to_fit();

  // Sessions grouped by visitor, in order within each: a stable counting sort.
  std::vector<uint32_t> start(visitors_.size() + 1, 0);
  for (const Session& s : sessions_) start[s.VisitorIndex + 1]++;
  for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  byVisitor_.assign(sessions_.size(), 0);
  for (uint32_t i = 0; i < sessions_.size(); ++i) {
    byVisitor_[start[sessions_[i].VisitorIndex]++] = i;
  }
}

size_t Aggregator::MemoryUsage() const {
  return sizeof(*this) + sessions_.capacity() * sizeof(Session) +
         pages_.capacity() * sizeof(PageView) + visitors_.capacity() * sizeof(VisitorInfo) +
         agents_.capacity() * sizeof(AgentTexts) + byVisitor_.capacity() * sizeof(uint32_t) +
         texts_.MemoryUsage() + memo_->MemoryUsage();
}

}  // namespace hitloom::aggregator
