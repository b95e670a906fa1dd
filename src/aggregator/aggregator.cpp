#include "aggregator/aggregator.h"

#include <algorithm>

#include <fmt/format.h>

#include "aggregator/source.h"
#include "aggregator/url.h"

namespace hitloom::aggregator {
namespace {

constexpr Duration kSessionTimeout = std::chrono::minutes(30);
constexpr Duration kShortPageView = std::chrono::seconds(2);
constexpr int64_t kBotThreshold = 20;


}  // namespace

Aggregator::Aggregator(TimePoint from, TimePoint to, Zone zone)
    : from_(from), to_(to), zone_(zone) {}
Aggregator::Aggregator(Aggregator&&) noexcept = default;
Aggregator& Aggregator::operator=(Aggregator&&) noexcept = default;
Aggregator::~Aggregator() = default;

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

  auto [it, inserted] = visitors_.try_emplace(entry.VisitorID);
  VisitorState& visitor = it->second;
  if (inserted) {
    visitor.record = entry.Visitor;
    visitor.index = uint32_t(visitors_.size() - 1);
    visitor.agent = agentTexts(entry.Visitor->UserAgent.get());
  }

  if (visitor.lastSession >= 0) {
    Session& current = sessions_[visitor.lastSession];
    if (current.StartTime + current.Duration + kSessionTimeout >= time) {
      return addPageView(current, entry.Page->Path, time, entry.Referrer);
    }
  }

  if (time < from_ || time > to_) {
    auto zoned = zone_ == Zone::UTC ? FormatTimeUTC : FormatTimeLocal;
    return Fail(fmt::format("addRecord: entry time {} is out of range [{}; {}]", FormatTimeUTC(time),
                            zoned(from_), zoned(to_)));
  }
  const database::Visitor& record = *visitor.record;
  if (time < record.FirstSeen) {
    return Fail(fmt::format(
        "session start time ({}) is earlier than the visitor's first seen time ({}), visitor ip "
        "= '{}', ua='{}'",
        FormatTimeUTC(time), FormatTimeUTC(record.FirstSeen), record.Address,
        record.UserAgent ? record.UserAgent->Value : ""));
  }

  Session session;
  session.Visitor = &record;
  session.VisitorIndex = visitor.index;
  session.Agent = visitor.agent;
  session.StartTime = time;
  session.firstTimeVisit = time <= record.FirstSeen;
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
  session.SourceMedium = intern(fmt::format("{} / {}", session.Source, session.Medium));
  session.Country = orDefault(record.Country, "(not set)");
  session.CountryCode = intern(record.CountryCode);
  session.Region = orDefault(record.Region, "(not set)");
  session.City = orDefault(record.City, "(not set)");

  visitor.lastSession = int64_t(sessions_.size());
  sessions_.push_back(std::move(session));
  return addPageView(sessions_.back(), entry.Page->Path, time, entry.Referrer);
}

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
  std::stable_sort(byVisitor_.begin(), byVisitor_.end(), [this](uint32_t a, uint32_t b) {
    return sessions_[a].VisitorIndex < sessions_[b].VisitorIndex;
  });
}

size_t Aggregator::MemoryUsage() const {
  size_t bytes = sessions_.capacity() * sizeof(Session);
  for (const Session& s : sessions_) bytes += s.Pages.capacity() * sizeof(PageView);
  constexpr size_t kNode = sizeof(std::string) + 2 * sizeof(void*);
  for (const std::string& text : texts_) {
    bytes += kNode + (text.capacity() > 15 ? text.capacity() + 1 : 0);
  }
  bytes += texts_.bucket_count() * sizeof(void*);
  bytes += byVisitor_.capacity() * sizeof(uint32_t);
  bytes += agents_.size() * (sizeof(AgentTexts) + 3 * sizeof(void*));
  bytes += visitors_.size() * (sizeof(VisitorState) + sizeof(int64_t) + 2 * sizeof(void*)) +
           visitors_.bucket_count() * sizeof(void*);
  return bytes;
}


}  // namespace hitloom::aggregator
