#include "aggregator/aggregator.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>

#include "aggregator/source.h"
#include "aggregator/traffic.h"
#include "base/growing_array.h"
#include "base/url.h"

namespace hitloom::aggregator {
namespace {

constexpr Duration kSessionTimeout = std::chrono::minutes(30);
constexpr Duration kShortPageView = std::chrono::seconds(2);
constexpr int32_t kBotThreshold = 20;
constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

// Per stored visitor while building, what each of its requests reads and writes: 24 bytes, as a
// year of a busy site has millions of visitors met all over memory. What a session's start reads
// lies beside it, in building::infos and building::addresses.
struct Aggregator::visitorState {
  TimePoint lastTime{};          // time of the last session's last page view
  uint32_t index = kNone;        // VisitorIndex, given at the visitor's first request
  uint32_t lastSession = kNone;  // index into sessions_
  uint32_t lastPage = kNone;     // index into pages_ of the last session's last page view
};

// What a referrer gives the page views and sessions that carry it. Referrers repeat (internal
// links, the same search page), so each distinct one is parsed once, and only as far as needed.
struct Aggregator::referrerInfo {
  // The referrer's path as PreviousURL (text id + 1), 0 when it does not parse, kNone before it
  // was parsed.
  uint32_t previous = kNone;
  bool sessionFieldsKnown = false;
  TextId text = 0;        // the referrer itself as Session::Referrer
  TextId source = kNone;  // of the host, or kNone
  TextId channel = 0;     // of the host, or "Direct"
  TextId sourcePath = 0;  // path of the referrer, or ""
};

// What building needs and the finished Aggregator does not keep.
struct Aggregator::building {
  // Walk numbers -> path text id, index into agents_.
  std::vector<TextId> pageNumbers;
  std::vector<uint32_t> agentNumbers;
  uint32_t emptyAgent = kNone;  // stands for user agents that could not be read

  // Visitors by walk number. Their infos become visitors_, in the order of their VisitorIndex,
  // once building is done; until then each is kept once, here.
  GrowingArray<visitorState> visitors;
  GrowingArray<VisitorInfo> infos;
  uint32_t requested = 0;  // visitors given a VisitorIndex so far
  // For messages only: the visitors' addresses, and the user agents' strings by index of agents_.
  GrowingArray<std::string_view> addresses;
  Arena addressBytes{64 * 1024};
  std::vector<TextId> agentValues;
  TextTable messages;
  TextTable referrers;  // -> index into referrerInfos
  std::vector<referrerInfo> referrerInfos;
  std::unordered_map<std::string, std::pair<TextId, TextId>> hosts;  // -> (source, channel)
  // Campaign fields of a query (text ids of source, medium, campaign; kNone for unset), by the
  // query's id in `queries`: sessions of one campaign carry the same query.
  TextTable queries;
  std::vector<std::array<TextId, 3>> queryUtm;
  // Origins by what makes them: referrer index << 32 | (query index + 1, or 0 without a query).
  // Different queries often make the same origin (no campaign fields), so origins themselves are
  // interned too.
  FlatMap originOfStart;
  struct originHash {
    size_t operator()(const SessionOrigin& o) const {
      uint64_t h = 0;
      for (TextId id :
           {o.Referrer, o.Source, o.SourcePath, o.Channel, o.Medium, o.Campaign, o.SourceMedium})
        h = (h ^ id) * 0x9E3779B97F4A7C15ull;
      return size_t(h ^ (h >> 29));
    }
  };
  std::unordered_map<SessionOrigin, uint32_t, originHash> origins;
  FlatMap sourceMediums;  // source << 32 | medium -> text id of "source / medium"

  GrowingArray<uint32_t> pageSession;  // page view (in order of arrival) -> its session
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
  fixed_.channelOrganic = texts_.Intern("Organic");
  fixed_.channelReferral = texts_.Intern("Referral");
  fixed_.organic = texts_.Intern("organic");
  fixed_.referral = texts_.Intern("referral");
  fixed_.dash = texts_.Intern("-");
  fixed_.newUser = texts_.Intern("New User");
  fixed_.returningUser = texts_.Intern("Returning User");
}
Aggregator::Aggregator(Aggregator&&) noexcept = default;
Aggregator& Aggregator::operator=(Aggregator&&) noexcept = default;
Aggregator::~Aggregator() = default;

uint32_t Aggregator::addAgent(const database::StoredUserAgent& a) {
  agents_.push_back(AgentTexts{texts_.Intern(a.OperatingSystem),
                               texts_.Intern(a.OperatingSystemVersion), texts_.Intern(a.Browser),
                               texts_.Intern(a.BrowserVersion), texts_.Intern(a.DeviceType),
                               texts_.Intern(a.DeviceArch), texts_.Intern(a.DeviceBits)});
  building_->agentValues.push_back(building_->messages.Intern(a.Value));
  return uint32_t(agents_.size() - 1);
}

void Aggregator::addVisitorState(const database::StoredVisitor& v, uint32_t agent) {
  auto orNotSet = [this](std::string_view t) {
    return t.empty() ? fixed_.notSet : texts_.Intern(t);
  };
  VisitorInfo info;
  info.FirstSeen = v.FirstSeen;
  info.Country = orNotSet(v.Country);
  info.CountryCode = texts_.Intern(v.CountryCode);
  info.Region = orNotSet(v.Region);
  info.City = orNotSet(v.City);
  info.Agent = agent;
  info.FetchedResources = v.ResourceViews != 0;
  building& b = *building_;
  b.infos.push_back(info);
  b.addresses.push_back(v.Address.empty() ? std::string_view() : b.addressBytes.Copy(v.Address));
  b.visitors.push_back(visitorState{});
}

void Aggregator::AddUserAgent(const database::StoredUserAgent& agent) {
  building_->agentNumbers.push_back(addAgent(agent));
}

void Aggregator::AddVisitor(const database::StoredVisitor& visitor) {
  building& b = *building_;
  uint32_t agent;
  if (visitor.UserAgent < b.agentNumbers.size()) {
    agent = b.agentNumbers[visitor.UserAgent];
  } else {
    // A visitor whose user agent is unknown gets empty fields, as one without a user agent.
    if (b.emptyAgent == kNone) b.emptyAgent = addAgent({});
    agent = b.emptyAgent;
  }
  addVisitorState(visitor, agent);
}

void Aggregator::AddPage(const database::StoredPage& page) {
  building_->pageNumbers.push_back(texts_.Intern(page.Path));
}

Result<void> Aggregator::AddRequest(const database::PageRequest& request) {
  building& b = *building_;
  if (request.Visitor >= b.visitors.size() || request.Page >= b.pageNumbers.size()) {
    return Fail(std::string("addRecord: entry has no visitor or no page"));
  }
  return addRequest(request.Visitor, b.pageNumbers[request.Page], request.Time, request.Query,
                    request.Referrer);
}

const Aggregator::visitorState* Aggregator::stateOf(const database::PageRequest& request) const {
  const building& b = *building_;
  if (request.Visitor >= b.visitors.size()) return nullptr;
  return &b.visitors[request.Visitor];
}

// Requests come in order of time, so their visitors, and those visitors' last sessions and page
// views (or infos, for a session's start), lie all over memory: each request waited for up to
// three cache misses in turn. Asking for a visitor well ahead, and for the rest a little less
// ahead (once the visitor is in the cache), overlaps the misses of several requests.
void Aggregator::AddRequests(std::span<const database::PageRequest> requests,
                             const std::function<void(const Error&)>& onRefused) {
  constexpr size_t kVisitorAhead = 16, kSessionAhead = 8;
  const size_t n = requests.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kVisitorAhead < n) {
      if (const visitorState* v = stateOf(requests[i + kVisitorAhead])) __builtin_prefetch(v);
    }
    if (i + kSessionAhead < n) {
      const database::PageRequest& ahead = requests[i + kSessionAhead];
      if (const visitorState* v = stateOf(ahead)) {
        if (v->lastSession != kNone) {
          __builtin_prefetch(&sessions_[v->lastSession], 1);
          __builtin_prefetch(&pages_[v->lastPage], 1);
        }
        // A session's start reads the visitor's info.
        if (v->lastSession == kNone || v->lastTime + kSessionTimeout < ahead.Time)
          __builtin_prefetch(&building_->infos[ahead.Visitor]);
      }
    }
    if (auto added = AddRequest(requests[i]); !added && onRefused) onRefused(added.error());
  }
}

uint32_t Aggregator::referrerOf(std::string_view referrer) {
  building& b = *building_;
  const TextId known = b.referrers.Intern(referrer);
  if (known >= b.referrerInfos.size()) b.referrerInfos.resize(known + 1);
  return known;
}

Result<void> Aggregator::addRequest(uint32_t walkNumber, TextId path, TimePoint time,
                                    std::string_view query, std::string_view referrer) {
  visitorState& visitor = building_->visitors[walkNumber];
  if (visitor.index == kNone) visitor.index = building_->requested++;
  const uint32_t known = referrerOf(referrer);
  referrerInfo& info = building_->referrerInfos[known];
  if (visitor.lastSession != kNone && visitor.lastTime + kSessionTimeout >= time) {
    return addPageView(visitor, path, time, info, referrer);
  }
  if (auto started = startSession(walkNumber, time, query, known, referrer); !started)
    return started;
  return addPageView(visitor, path, time, info, referrer);
}

void Aggregator::sessionFieldsOf(referrerInfo& info, std::string_view referrer) {
  info.sessionFieldsKnown = true;
  info.text = referrer.empty() ? fixed_.notSet : texts_.Intern(referrer);
  info.channel = fixed_.channelDirect;
  if (referrer.empty()) return;
  auto url = ParseURL(referrer);
  if (!url) return;
  auto [it, inserted] = building_->hosts.try_emplace(url->Host);
  if (inserted) {
    it->second = {texts_.Intern(sourceSimplified(url->Host)),
                  texts_.Intern(channelType(url->Host))};
  }
  info.source = it->second.first;
  info.channel = it->second.second;
  info.sourcePath = texts_.Intern(url->Path);
}

void Aggregator::setUtm(SessionOrigin& origin, TextId& source, TextId& medium, uint32_t known) {
  building& b = *building_;
  if (known >= b.queryUtm.size()) {
    const std::string_view query = b.queries[known];
    b.queryUtm.resize(known + 1, {kNone, kNone, kNone});
    Utm utm = updateUtm(query);
    auto id = [this](const std::string& t) { return t.empty() ? kNone : texts_.Intern(t); };
    b.queryUtm[known] = {id(utm.source), id(utm.medium), id(utm.campaign)};
  }
  const auto& [utmSource, utmMedium, utmCampaign] = b.queryUtm[known];
  if (utmSource != kNone) source = utmSource;
  if (utmMedium != kNone) medium = utmMedium;
  if (utmCampaign != kNone) origin.Campaign = utmCampaign;
}

TextId Aggregator::sourceMedium(TextId source, TextId medium) {
  const uint64_t key = uint64_t(source) << 32 | medium;
  if (const TextId* known = building_->sourceMediums.Find(key)) return *known;
  bool inserted = false;
  return building_->sourceMediums.FindOrAdd(
      key, texts_.Intern(fmt::format("{} / {}", texts_[source], texts_[medium])), inserted);
}

uint32_t Aggregator::originOf(uint32_t referrerIndex, referrerInfo& referrer,
                              std::string_view query) {
  building& b = *building_;
  const uint32_t queryIndex = query.empty() ? kNone : b.queries.Intern(query);
  const uint64_t key = uint64_t(referrerIndex) << 32 | (queryIndex + 1);
  if (const uint32_t* known = b.originOfStart.Find(key)) return *known;

  SessionOrigin origin;
  origin.Channel = referrer.channel;
  origin.SourcePath = referrer.sourcePath;
  TextId sourceId = referrer.source, mediumId = kNone;
  if (origin.Channel == fixed_.channelOrganic) mediumId = fixed_.organic;
  if (origin.Channel == fixed_.channelReferral) mediumId = fixed_.referral;
  if (queryIndex != kNone) setUtm(origin, sourceId, mediumId, queryIndex);
  // An id of the empty text counts as unset, as an empty text did.
  auto orDefault = [](TextId id, TextId fallback) {
    return id == kNone || id == 0 ? fallback : id;
  };
  origin.Referrer = referrer.text;
  origin.Campaign = orDefault(origin.Campaign, fixed_.notSet);
  origin.Medium = orDefault(mediumId, fixed_.none);
  origin.Source = orDefault(sourceId, fixed_.direct);
  origin.SourceMedium = sourceMedium(origin.Source, origin.Medium);

  auto [at, inserted] = b.origins.try_emplace(origin, uint32_t(origins_.size()));
  if (inserted) origins_.push_back(origin);
  b.originOfStart.Put(key, at->second);
  return at->second;
}

Result<void> Aggregator::startSession(uint32_t walkNumber, TimePoint time, std::string_view query,
                                      uint32_t referrer, std::string_view referrerText) {
  if (time < from_ || time >= to_) {
    auto zoned = zone_ == Zone::UTC ? FormatTimeUTC : FormatTimeLocal;
    return Fail(fmt::format("addRecord: entry time {} is out of range [{}; {})",
                            FormatTimeUTC(time), zoned(from_), zoned(to_)));
  }
  building& b = *building_;
  visitorState& visitor = b.visitors[walkNumber];
  const VisitorInfo& info = b.infos[walkNumber];
  if (time < info.FirstSeen) {
    return Fail(fmt::format(
        "session start time ({}) is earlier than the visitor's first seen time ({}), visitor ip "
        "= '{}', ua='{}'",
        FormatTimeUTC(time), FormatTimeUTC(info.FirstSeen), b.addresses[walkNumber],
        b.messages[b.agentValues[info.Agent]]));
  }
  referrerInfo& fromReferrer = b.referrerInfos[referrer];
  if (!fromReferrer.sessionFieldsKnown) sessionFieldsOf(fromReferrer, referrerText);

  Session session;
  session.VisitorIndex = visitor.index;
  session.StartTime = time;
  session.firstTimeVisit = time <= info.FirstSeen;
  session.Origin = originOf(referrer, fromReferrer, query);
  visitor.lastSession = uint32_t(sessions_.size());
  visitor.lastTime = time;
  sessions_.push_back(session);
  return {};
}

Result<void> Aggregator::addPageView(visitorState& visitor, TextId path, TimePoint time,
                                     referrerInfo& referrer, std::string_view referrerText) {
  if (referrer.previous == kNone) {
    if (referrerText == "-") {
      referrer.previous = fixed_.dash + 1;
    } else {
      auto url = ParseURL(referrerText);
      referrer.previous = url ? texts_.Intern(url->Path) + 1 : 0;
    }
  }
  if (referrer.previous == 0) {
    auto url = ParseURL(referrerText);
    return Fail(url.error().Wrap(fmt::format("Can't parse referer url: {}", referrerText)));
  }
  building& b = *building_;
  Session& session = sessions_[visitor.lastSession];
  if (session.PageCount > 0) {
    if (visitor.lastTime > time) {
      return Fail(fmt::format("next page has time before the previous one: {} vs {}",
                              FormatTimeUTC(time), FormatTimeUTC(visitor.lastTime)));
    }
    const Duration onPage = time - visitor.lastTime;
    pages_[visitor.lastPage].Duration = onPage;
    // Scored as it is known; PostProcess adds the rest of the score.
    if (onPage < kShortPageView) session.botScore += 5;
  }
  session.Duration = time - session.StartTime;
  session.PageCount += 1;
  visitor.lastPage = uint32_t(pages_.size());
  visitor.lastTime = time;
  pages_.push_back(PageView{Duration(0), path, referrer.previous - 1});
  b.pageSession.push_back(visitor.lastSession);
  return {};
}

namespace {

// The items with element i at place to[i], for the places below `kept` (the others are left out).
// The places are filled in kScatterPasses ranges, a pass each: a pass moves the items of its range
// to their places and those of later ranges to the front of `items`, whose tail goes back to the
// system. So the old and the new array are never both whole: the peak is the items' memory and a
// third, not twice it (a year of a busy site: the server's peak 1.50 GiB against 1.75), for two
// reads of each item instead of one. Each half of the items is read on a thread of its own. Reads
// go in order and no write waits for another, where following the permutation's cycles in place
// waited for a cache miss at every step.
constexpr size_t kScatterPasses = 3;
constexpr size_t kItemsForTwoThreads = 1 << 16;
template <typename T>
GrowingArray<T> scattered(GrowingArray<T> items, GrowingArray<uint32_t> to, size_t kept) {
  GrowingArray<T> out;
  out.resize_for_overwrite(kept);
  for (size_t pass = 0; pass < kScatterPasses; ++pass) {
    const size_t end = kept * (pass + 1) / kScatterPasses;
    // Places the items of [begin, stop) below `end` and moves the later ones to the front of
    // the range; returns the end of those.
    auto place = [&](size_t begin, size_t stop) {
      size_t later = begin;
      for (size_t i = begin; i < stop; ++i) {
        const uint32_t at = to[i];
        if (at < end) {
          out[at] = items[i];
        } else if (at < kept) {
          items[later] = items[i];
          to[later] = at;
          ++later;
        }
      }
      return later;
    };
    // A thread for the first half only where there is enough to share.
    const size_t half = items.size() < kItemsForTwoThreads ? 0 : items.size() / 2;
    std::future<size_t> firstHalf;
    if (half > 0) firstHalf = std::async(std::launch::async, place, size_t(0), half);
    const size_t secondLater = place(half, items.size()) - half;
    const size_t firstLater = half > 0 ? firstHalf.get() : 0;
    if (secondLater > 0 && firstLater < half) {
      std::memmove(items.data() + firstLater, items.data() + half, secondLater * sizeof(T));
      std::memmove(to.data() + firstLater, to.data() + half, secondLater * sizeof(uint32_t));
    }
    items.truncate(firstLater + secondLater);
    to.truncate(firstLater + secondLater);
  }
  return out;
}

}  // namespace

// Sessions and page views are copied to their places in new arrays of the kept size. Reordering
// them in place instead kept the peak lower (a month of 10M lines: 185 MB against about 270 MB)
// but took 0.65 s of a 3 s build, where copying takes 0.25 s. The peak is held down otherwise:
// what only building needed goes first, and the page views are copied before the sessions, each
// in passes that give the old array back as the new one fills (scattered).
void Aggregator::PostProcess(bool requireResources) {
  // The visitors' infos take their places once the rest of building has gone.
  GrowingArray<uint32_t> pageTo = std::move(building_->pageSession);  // page view -> its session
  GrowingArray<visitorState> states = std::move(building_->visitors);
  GrowingArray<VisitorInfo> infos = std::move(building_->infos);
  const uint32_t requested = building_->requested;
  building_.reset();
  malloc_trim(0);  // the building's small blocks, or the peak below would count them too
  visitors_.resize(requested);
  for (size_t walk = 0; walk < states.size(); ++walk) {
    if (const uint32_t index = states[walk].index; index != kNone) visitors_[index] = infos[walk];
  }
  states = {};
  infos = {};
  const size_t built = sessions_.size();

  // Kept sessions, counted per visitor, take the places in visitor order; dropped ones follow.
  std::vector<uint32_t> start(visitors_.size() + 1, 0);
  uint32_t kept = 0;
  for (size_t i = 0; i < built; ++i) {
    Session& s = sessions_[i];
    if (s.PageCount == 0) s.botScore += 100;
    if (requireResources && !visitors_[s.VisitorIndex].FetchedResources) s.botScore += 100;
    if (s.botScore < kBotThreshold) start[s.VisitorIndex + 1]++, kept++;
  }
  for (size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  GrowingArray<uint32_t> place;               // session in order of creation -> its final place
  std::vector<uint32_t> first(built + 1, 0);  // final place -> its first page view
  uint32_t dropped = kept;
  for (size_t i = 0; i < built; ++i) {
    const Session& s = sessions_[i];
    place.push_back(s.botScore < kBotThreshold ? start[s.VisitorIndex]++ : dropped++);
    first[place.back() + 1] = s.PageCount;
  }
  for (size_t f = 1; f <= built; ++f) first[f] += first[f - 1];
  const uint32_t keptPages = first[kept];

  // Page views follow their sessions; within a session they arrived in order of time.
  for (size_t i = 0; i < pageTo.size(); ++i) pageTo[i] = first[place[pageTo[i]]]++;
  std::vector<uint32_t>().swap(first);
  pages_ = scattered(std::move(pages_), std::move(pageTo), keptPages);
  sessions_ = scattered(std::move(sessions_), std::move(place), kept);
  uint32_t next = 0;
  for (size_t i = 0; i < kept; ++i) {
    sessions_[i].FirstPage = next;
    next += sessions_[i].PageCount;
  }

  visitors_.shrink_to_fit();
  agents_.shrink_to_fit();
  origins_.shrink_to_fit();
}

size_t Aggregator::MemoryUsage() const {
  return sizeof(*this) + sessions_.capacity() * sizeof(Session) +
         pages_.capacity() * sizeof(PageView) + visitors_.capacity() * sizeof(VisitorInfo) +
         agents_.capacity() * sizeof(AgentTexts) + origins_.capacity() * sizeof(SessionOrigin) +
         texts_.MemoryUsage() + memo_->MemoryUsage() + (traffic_ ? traffic_->MemoryUsage() : 0);
}

void Aggregator::SetTraffic(std::shared_ptr<const Traffic> traffic) {
  traffic_ = std::move(traffic);
}

const Traffic& Aggregator::TrafficCounts() const {
  if (traffic_) return *traffic_;
  // A build nobody counted for: no request, over the same range.
  static const Traffic* const kNone = [] {
    auto* none = new Traffic(TimePoint{}, TimePoint{}, Zone::UTC);
    none->Finish();
    return none;
  }();
  return *kNone;
}

}  // namespace hitloom::aggregator
