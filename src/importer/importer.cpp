#include "importer/importer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "base/escape.h"
#include "geolocation/geolocation.h"
#include "importer/geolocate.h"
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
  auto waiting = [progress] {
    if (progress) progress->Clear();
    spdlog::info(" - waiting for another import into this database to finish...");
  };
  auto begun = db.BeginTransaction(waiting);
  if (!begun) return Fail(begun.error().Wrap("can't begin transaction"));
  database::Database& tx = **begun;
  auto fail = [&tx](Error error) -> Result<std::string> {
    (void)tx.RollbackTransaction();
    return Fail(std::move(error));
  };
  auto show = [progress](std::string_view what, size_t done, size_t total) {
    if (progress) progress->Storing(what, int64_t(done), int64_t(total));
  };
  auto created = [](const std::vector<database::FoundRow>& rows) {
    int64_t n = 0;
    for (const auto& row : rows) n += row.bnew;
    return n;
  };

  show("user agents", 0, agentByIndex_.size());
  std::vector<std::string_view> agents;
  for (const std::string* agent : agentByIndex_) agents.push_back(*agent);
  auto agentRows = tx.FindOrMakeUserAgents(agents, classify);
  if (!agentRows) return fail(agentRows.error().Wrap("Error getting user agents"));

  // Visitors and entries go out in slices, so that the records built for the database stay few
  // in memory and the progress line moves.
  constexpr size_t kSlice = 10000;
  std::vector<database::FoundRow> visitorRows;
  visitorRows.reserve(visitorByIndex_.size());
  std::vector<database::Visitor> visitors;
  for (size_t start = 0; start < visitorByIndex_.size(); start += kSlice) {
    show("visitors", start, visitorByIndex_.size());
    size_t end = std::min(visitorByIndex_.size(), start + kSlice);
    visitors.assign(end - start, database::Visitor{});
    for (size_t i = start; i < end; ++i) {
      const VisitorKey& key = *visitorByIndex_[i];
      const VisitorDetails& details = visitors_.find(key)->second;
      database::Visitor& v = visitors[i - start];
      v.Address = key.address;
      v.UserAgentID = (*agentRows)[key.userAgent].id;
      v.ResourceViews = details.resourceViews;
      v.FirstSeen = details.firstSeen;
      // Looked up for every visitor of the run; only those stored for the first time keep it.
      if (auto located = LocateVisitor(geolocation_.get(), key.address)) {
        v.Country = std::move(located->Country);
        v.CountryCode = std::move(located->CountryCode);
        v.Region = std::move(located->Region);
        v.City = std::move(located->City);
      } else {
        spdlog::debug("geolocation of '{}' failed: {}", EscapeControlBytes(key.address),
                      located.error().message());
      }
    }
    auto found = tx.FindOrMakeVisitors(visitors);
    if (!found) return fail(found.error().Wrap("Error getting visitors"));
    visitorRows.insert(visitorRows.end(), found->begin(), found->end());
  }
  visitors = {};

  show("pages", 0, pageByIndex_.size());
  std::vector<std::string_view> paths;
  for (const std::string* path : pageByIndex_) paths.push_back(*path);
  auto pageRows = tx.FindOrMakePages(paths);
  if (!pageRows) return fail(pageRows.error().Wrap("Error getting pages"));

  std::vector<database::RawLogEntry> rows;
  int64_t stored = 0;
  for (size_t start = 0; start < entries_.size(); start += kSlice) {
    show("entries", start, entries_.size());
    size_t end = std::min(entries_.size(), start + kSlice);
    rows.resize(end - start);
    for (size_t i = start; i < end; ++i) {
      const RawEntry& e = entries_[i];
      database::RawLogEntry& row = rows[i - start];
      row.PropertyID = propertyId;
      row.VisitorID = visitorRows[e.visitor].id;
      row.Time = e.time;
      row.Status = e.status;
      row.Method = e.head ? "HEAD" : "GET";
      row.PageID = (*pageRows)[e.page].id;
      row.Query = texts_.Get(e.query);
      row.Referrer = texts_.Get(e.referrer);
    }
    auto added = tx.AddRawLogEntries(rows);
    if (!added) return fail(added.error().Wrap("Error adding log entry"));
    stored += *added;
  }
  const int64_t duplicates = int64_t(entries_.size()) - stored;

  // A commit that fails stores nothing, so it is a failure of the whole run.
  if (auto committed = tx.CommitTransaction(); !committed) {
    return fail(committed.error().Wrap("can't commit transaction"));
  }
  return fmt::format(
      "user agents created {}, visitors created {}, pages created {}, duplicate entries skept {}",
      created(*agentRows), created(visitorRows), created(*pageRows), duplicates);
}

}  // namespace hitloom::importer
