#include "importer/importer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "geolocation/geolocation.h"
#include "importer/progress.h"
#include "importer/target.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::importer {
namespace {

constexpr size_t npos = std::string_view::npos;

// Whether the first character is a letter (any script); bytes that are no valid UTF-8 are not.
bool startsWithLetter(std::string_view text) {
  if (text.empty()) return false;
  unsigned char first = text[0];
  if (first < 0x80) return (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
  static const RE2 letter("^\\pL");
  return RE2::PartialMatch(re2::StringPiece(text.data(), std::min<size_t>(text.size(), 4)), letter);
}

database::UserAgent classify(std::string_view value) {
  auto classified = uaspecs::ParseUserAgent(value);
  const uaspecs::UserAgentSpecs& s = classified ? *classified : uaspecs::AllUnknownUserAgentSpecs();
  database::UserAgent ua;
  ua.Value = std::string(value);
  ua.OperatingSystem = s.OperatingSystem;
  ua.OperatingSystemVersion = s.OperatingSystemVersion;
  ua.Browser = s.BrowserName;
  ua.BrowserVersion = s.BrowserVersion;
  ua.DeviceType = s.DeviceType;
  ua.DeviceArch = s.DeviceArch;
  ua.DeviceBits = s.DeviceBits;
  return ua;
}

}  // namespace

Importer::Interned::Interned() { Add(""); }

uint32_t Importer::Interned::Add(std::string_view text) {
  auto it = index_.find(text);
  if (it != index_.end()) return it->second;
  auto [inserted, _] = index_.emplace(std::string(text), uint32_t(byIndex_.size()));
  byIndex_.push_back(&inserted->first);
  return inserted->second;
}

Importer::Importer() = default;
Importer::~Importer() = default;

Result<void> Importer::initGeolocation(const std::string& path) {
  auto locator = geolocation::Locator::Open(path);
  if (!locator) return Fail(locator.error());
  geolocation_ = std::move(*locator);
  return {};
}

bool Importer::agentIsIgnored(std::string_view userAgent) {
  if (userAgent.empty() || userAgent == "-") return true;
  // A browser names itself "Product/version (platform...": the first "/" comes before the first
  // blank, which comes before the first "(". Lower-casing moves none of these characters.
  size_t slash = userAgent.find('/');
  size_t blank = userAgent.find(' ');
  size_t paren = userAgent.find('(');
  if (slash == npos || blank == npos || paren == npos) return true;
  if (!(slash < blank && blank < paren)) return true;
  if (!startsWithLetter(userAgent)) return true;
  return uaspecs::IsIgnored(userAgent);
}

Importer::AgentState& Importer::agentState(std::string_view userAgent) {
  // Lines of one visit follow each other, so the agent of the line before is the likely one;
  // comparing it is cheaper than hashing.
  if (lastAgent_ != nullptr && lastAgent_->first == userAgent) return lastAgent_->second;
  auto it = userAgents_.find(userAgent);
  if (it == userAgents_.end()) {
    it = userAgents_.emplace(std::string(userAgent), AgentState{agentIsIgnored(userAgent), -1})
             .first;
  }
  lastAgent_ = &*it;
  return it->second;
}

bool Importer::isNeedToBeIgnored(const parser::Line& line, std::string_view /*path*/) {
  if (line.Method != "GET" && line.Method != "HEAD") return true;
  return agentState(line.UserAgent).ignored;
}

bool Importer::isResource(std::string_view path) const {
  if (!path.empty() && path.back() == '/') return false;
  std::string_view last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  size_t dot = last.rfind('.');
  std::string extension;
  if (dot != npos) {
    for (char c : last.substr(dot)) extension += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  for (const auto& accepted : acceptedSuffixes_) {
    if (extension == accepted) return false;
  }
  return true;
}

bool Importer::AddLine(const parser::Line& line) {
  // A time that is no time would date the entry, and its visitor's first visit, to nowhere.
  if (!line.Time) {
    ++dropped_.BadTime;
    return false;
  }
  std::string_view path, query;
  if (!SplitTarget(line.URL, decodedPath_, rawQuery_, path, query)) {
    ++dropped_.BadURL;
    return false;
  }
  if (isNeedToBeIgnored(line, path)) {
    ++dropped_.Ignored;
    return false;
  }
  const bool resource = isResource(path);
  if (resource && line.Status != 200) {
    ++dropped_.ResourceStatus;
    return false;
  }

  AgentState& agent = agentState(line.UserAgent);
  if (agent.index < 0) {
    agent.index = int32_t(agentByIndex_.size());
    agentByIndex_.push_back(&lastAgent_->first);
  }

  const TimePoint time = *line.Time;
  auto visitor = visitors_.find(VisitorKeyView{line.RemoteHost, agent.index});
  if (visitor != visitors_.end()) {
    if (visitor->second.firstSeen > time) visitor->second.firstSeen = time;
  } else if (resource) {
    ++dropped_.Unknown;
    return false;
  } else {
    visitor = visitors_
                  .emplace(VisitorKey{line.RemoteHost, agent.index},
                           VisitorDetails{uint32_t(visitorByIndex_.size()), 0, time})
                  .first;
    visitorByIndex_.push_back(&visitor->first);
  }
  if (resource) {
    ++visitor->second.resourceViews;
    ++dropped_.Resources;
    return false;
  }

  auto page = pages_.find(path);
  if (page == pages_.end()) {
    page = pages_.emplace(std::string(path), uint32_t(pageByIndex_.size())).first;
    pageByIndex_.push_back(&page->first);
  }
  entries_.push_back(RawEntry{time, line.Status, visitor->second.index, page->second,
                              texts_.Add(query), texts_.Add(line.Referer), line.Method == "HEAD"});
  return true;
}

Result<std::string> Importer::ImportToDatabase(database::Database& db, int64_t propertyId,
                                               Progress* progress) {
  auto begun = db.BeginTransaction();
  if (!begun) return Fail(begun.error().Wrap("can't begin transaction"));
  database::Database& tx = **begun;
  auto fail = [&tx](Error error) -> Result<std::string> {
    (void)tx.RollbackTransaction();
    return Fail(std::move(error));
  };
  auto show = [progress](std::string_view what, size_t done, size_t total) {
    if (progress) progress->Storing(what, int64_t(done), int64_t(total));
  };

  int64_t agentsCreated = 0, visitorsCreated = 0, pagesCreated = 0, duplicates = 0;

  std::vector<int64_t> agentIds(agentByIndex_.size());
  for (size_t i = 0; i < agentByIndex_.size(); ++i) {
    show("user agents", i, agentByIndex_.size());
    const std::string& value = *agentByIndex_[i];
    auto found = tx.FindOrMakeUserAgent(value, classify);
    if (!found)
      return fail(found.error().Wrap(fmt::format("Error getting user agent '{}'", value)));
    agentIds[i] = found->id;
    agentsCreated += found->bnew;
  }

  std::vector<int64_t> visitorIds(visitorByIndex_.size());
  for (size_t i = 0; i < visitorByIndex_.size(); ++i) {
    show("visitors", i, visitorByIndex_.size());
    const VisitorKey& key = *visitorByIndex_[i];
    const VisitorDetails& details = visitors_.find(key)->second;
    const int64_t agentId = agentIds[key.userAgent];
    auto found =
        tx.FindOrMakeVisitor(key.address, agentId, details.resourceViews, details.firstSeen);
    if (!found) {
      return fail(found.error().Wrap(
          fmt::format("Error getting visitor with address '{}' and user agent id = '{}'",
                      key.address, agentId)));
    }
    visitorIds[details.index] = found->id;
    visitorsCreated += found->bnew;
    if (auto located = geolocation::GeolocateVisitor(tx, geolocation_.get(), *found, key.address);
        !located) {
      spdlog::debug("geolocation of '{}' failed: {}", key.address, located.error().message());
    }
  }

  std::vector<int64_t> pageIds(pageByIndex_.size());
  for (size_t i = 0; i < pageByIndex_.size(); ++i) {
    show("pages", i, pageByIndex_.size());
    auto found = tx.FindOrMakePage(*pageByIndex_[i]);
    if (!found) {
      return fail(found.error().Wrap(fmt::format("Error getting page '{}'", *pageByIndex_[i])));
    }
    pageIds[i] = found->id;
    pagesCreated += found->bnew;
  }

  database::RawLogEntry row;
  row.PropertyID = propertyId;
  for (size_t i = 0; i < entries_.size(); ++i) {
    show("entries", i, entries_.size());
    const RawEntry& e = entries_[i];
    row.VisitorID = visitorIds[e.visitor];
    row.Time = e.time;
    row.Status = e.status;
    row.Method = e.head ? "HEAD" : "GET";
    row.PageID = pageIds[e.page];
    row.Query = texts_.Get(e.query);
    row.Referrer = texts_.Get(e.referrer);
    auto stored = tx.AddRawLogEntry(row);
    if (!stored) return fail(stored.error().Wrap("Error adding log entry"));
    duplicates += !*stored;
  }

  // A commit that fails stores nothing, so it is a failure of the whole run.
  if (auto committed = tx.CommitTransaction(); !committed) {
    return fail(committed.error().Wrap("can't commit transaction"));
  }
  return fmt::format(
      "user agents created {}, visitors created {}, pages created {}, duplicate entries skept {}",
      agentsCreated, visitorsCreated, pagesCreated, duplicates);
}

}  // namespace hitloom::importer
