/*
 * Turns parsed log lines into batches of new agents, pages, visitors and entries, and keeps
 * traffic counts beside them. SetRules and initGeolocation belong before the first line; AddLine
 * then counts a line and either drops it or appends an entry to the open batch, which TakeBatch
 * hands out. Indexes run on over the whole run, so an entry may refer to a visitor or page of an
 * earlier batch. A page request creates a visitor, resource requests raise its views, and changes
 * after its batch was taken come out through TakeVisitorChanges.
 */
#include "importer/importer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "base/address.h"
#include "base/escape.h"
#include "base/text.h"
#include "geolocation/geolocation.h"
#include "importer/geolocate.h"
#include "importer/target.h"
#include "uaspecs/crawlers.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::importer {
namespace {

constexpr size_t npos = std::string_view::npos;

// Whether the first character is a letter (any script); bytes that are no valid UTF-8 are not.
bool startsWithLetter(std::string_view text) {
  if (text.empty()) return false;
  unsigned char first = text[0];
  // Setting bit 0x20 lower-cases an ASCII letter ('M' 0x4D becomes 0x6D), and no other ASCII
  // character lands between 'a' and 'z' by it.
  if (first < 0x80) return (first | 0x20) >= 'a' && (first | 0x20) <= 'z';
  static const RE2 letter("^\\pL");
  // Four bytes hold the longest UTF-8 character, so the rest of the agent need not be looked at.
  return RE2::PartialMatch(re2::StringPiece(text.data(), std::min<size_t>(text.size(), 4)), letter);
}

}  // namespace

Importer::Importer() = default;
Importer::~Importer() = default;

Result<void> Importer::initGeolocation(const std::string& path) {
  auto locator = geolocation::Locator::Open(path);
  // On failure geolocation_ keeps what it held before.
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
  // "Mozilla/5.0 (X11" has them at 7, 11 and 12 and passes; "tool/1.0" has neither blank nor
  // parenthesis and is ignored.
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
    // The checks run once for each distinct agent. Index -1 means that no batch has the agent yet;
    // AddLine gives it a number only when a line gets past its filters, so ignored agents never
    // take one.
    AgentState state{agentIsIgnored(userAgent), -1, {}, {}};
    if (state.ignored) {
      uaspecs::BotName bot = uaspecs::NameBot(userAgent);
      state.botName = std::move(bot.Name);
      state.botCategory = uaspecs::CategoryId(bot.Category);
    }
    it = userAgents_.emplace(std::string(userAgent), std::move(state)).first;
  }
  // AddLine reads the agent's text through lastAgent_ right after this call, and the reference
  // returned here stays in use meanwhile, so elements of userAgents_ must keep their place while
  // the map grows.
  lastAgent_ = &*it;
  return it->second;
}

bool Importer::isNeedToBeIgnored(const parser::Line& line, std::string_view /*path*/) {
  if (line.Method != "GET" && line.Method != "HEAD") return true;
  return agentState(line.UserAgent).ignored;
}

// Only the last path segment counts: "/v1.2/list" has no extension and "/a/Index.PHP" has ".php".
// The extension keeps its dot, so the accepted suffixes need a dot and lower case to match; a path
// ending in "/" is a page under any rules.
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

// Returns true only when an entry was added. The filters run in a fixed order, and a line that
// fails one is put down under that reason alone.
bool Importer::AddLine(const parser::Line& line, uint32_t property) {
  // A time that is no time would date the entry, and its visitor's first visit, to nowhere.
  if (!line.Time) {
    ++dropped_.BadTime;
    return false;
  }
  std::string_view path, query;
  const bool target = SplitTarget(line.URL, decodedPath_, rawQuery_, path, query);
  const bool resource = target && isResource(path);
  // Texts are stored as the same valid UTF-8 on every engine, and kept apart by what is stored.
  const std::string_view userAgent = StorableText(line.UserAgent, agentText_);
  AgentState& agent = agentState(userAgent);
  // Every line is counted, whatever becomes of it below.
  count(line, property, target ? path : std::string_view(), target && !resource, agent);
  if (!target) {
    ++dropped_.BadURL;
    return false;
  }
  if (line.Method != "GET" && line.Method != "HEAD") {
    ++dropped_.Method;
    return false;
  }
  if (agent.ignored) {
    ++dropped_.Ignored;
    return false;
  }
  path = StorableText(path, pathText_);
  // Status 200 only, so that requests for page names the site does not have leave no trace in
  // these figures.
  if (resource && line.Status == 200) notePageLike(path);
  // A 304 answers a browser revalidating what it fetched before: as much a sign of a browser
  // as a 200.
  if (resource && line.Status != 200 && line.Status != 304) {
    ++dropped_.ResourceStatus;
    return false;
  }

  // The number is the agent's position among all agents sent in the run, so the text is pushed in
  // the same step. A resource line that is dropped further down may already have added its agent.
  if (agent.index < 0) {
    agent.index = int32_t(agentCount_++);
    batch_.agents.push_back(lastAgent_->first);
    batchBytes_ += lastAgent_->first.size();
  }

  const TimePoint time = *line.Time;
  // Behind trusted proxies the client is the one they forwarded for.
  std::string_view client = line.RemoteHost;
  if (!trustedProxies_.empty()) {
    if (auto forwarded = ForwardedClient(client, line.ForwardedFor, trustedProxies_))
      client = *forwarded;
  }
  // Visitors are told apart by the address as stored plus the agent. Clients whose stored
  // addresses come out equal, with the same agent, are thus one visitor, placed where the first of
  // them was.
  const std::string_view address =
      StorableText(StoredAddress(client, addresses_, cutAddress_), addressText_);
  auto visitor = visitors_.find(VisitorKeyView{address, agent.index});
  if (visitor != visitors_.end()) {
    // Lines need not come in order of time, so the first visit can still move back.
    if (visitor->second.firstSeen > time) visitor->second.firstSeen = time;
  } else if (resource) {
    // The resource came before any page of this visitor. It is kept apart in unmet_ and stays
    // there even if a page follows later; TakeUnmetVisitors then joins the two.
    if (countUnmet_) {
      auto [unmet, made] =
          unmet_.try_emplace(VisitorKey{std::string(address), agent.index}, Unmet{0, time});
      ++unmet->second.resourceViews;
      if (unmet->second.firstSeen > time) unmet->second.firstSeen = time;
      ++dropped_.Resources;
      return false;
    }
    ++dropped_.Unknown;
    return false;
  } else {
    // The index is the size before the push_back below, hence the visitor's place in
    // visitorByIndex_. That push and sendVisitor must stay together, as TakeBatch matches the two
    // lists by their ends.
    visitor = visitors_
                  .emplace(VisitorKey{std::string(address), agent.index},
                           VisitorDetails{uint32_t(visitorByIndex_.size()), 0, time})
                  .first;
    visitorByIndex_.push_back(&*visitor);
    sendVisitor(visitor->first, client);
  }
  if (resource) {
    ++visitor->second.resourceViews;
    ++dropped_.Resources;
    return false;
  }

  query = StorableText(query, queryText_);
  const std::string_view referrer = StorableText(line.Referer, referrerText_);
  // Entries are stored whatever their status, but only pages fetched with GET and answered 200
  // count as browser pages.
  if (line.Status == 200 && line.Method == "GET") {
    ++visitor->second.pages;
    ++dropped_.BrowserPages;
  }
  auto page = pages_.find(path);
  if (page == pages_.end()) {
    page = pages_.emplace(std::string(path), pageCount_++).first;
    batch_.pages.push_back(page->first);
    batchBytes_ += path.size();
  }
  // Offsets into the batch's shared text: with 10 bytes there, a query of 5 starts at 10 and the
  // referrer at 15. They hold only within this batch, since TakeBatch starts the text anew.
  const uint32_t queryStart = addText(query), referrerStart = addText(referrer);
  batch_.entries.push_back(BatchEntry{time, line.Status, visitor->second.index, page->second,
                                      queryStart, uint32_t(query.size()), referrerStart,
                                      uint32_t(referrer.size()), line.Method == "HEAD", property});
  ++entryCount_;
  return true;
}

// batchBytes_ grows with each text added to the batch, here and where agents, pages and addresses
// are pushed. The offset has 32 bits, so a batch has to be taken before its text outgrows them.
uint32_t Importer::addText(std::string_view text) {
  const size_t start = batch_.texts.size();
  batch_.texts.append(text);
  batchBytes_ += text.size();
  return uint32_t(start);
}

void Importer::sendVisitor(const VisitorKey& key, std::string_view client) {
  // ResourceViews and FirstSeen are left open here, because later lines of the same batch may
  // still change them; TakeBatch fills them in.
  NewVisitor& v = batch_.visitors.emplace_back();
  v.agent = uint32_t(key.userAgent);
  v.record.Address = key.address;
  batchBytes_ += key.address.size();
  // Looked up for every visitor of the run; only those stored for the first time keep it. The
  // full address locates better than the cut one, which is all that is kept (or logged).
  const ClientField field = ReadClientField(client);
  const std::string fullAddress = field.kind == ClientField::Kind::kAddress
                                      ? field.address.ToString()
                                      : std::string(field.text);
  if (auto located = LocateVisitor(geolocation_.get(), fullAddress)) {
    v.record.Country = std::move(located->Country);
    v.record.CountryCode = std::move(located->CountryCode);
    v.record.Region = std::move(located->Region);
    v.record.City = std::move(located->City);
  } else {
    spdlog::debug("geolocation of '{}' failed: {}", EscapeControlBytes(key.address),
                  located.error().message());
  }
}

void Importer::count(const parser::Line& line, uint32_t property, std::string_view path, bool page,
                     const AgentState& agent) {
  CountedLine c;
  c.property = property;
  c.time = *line.Time;
  c.status = line.Status;
  c.method = line.Method;
  c.bytes = line.Bytes;
  c.path = path;
  c.referrer = line.Referer;
  c.page = page;
  if (agent.ignored) {
    // Of the ignored agents, those in the library category are tools and all others count as
    // crawlers, including agents ignored merely for their form.
    c.kind = agent.botCategory == uaspecs::CategoryId(uaspecs::CrawlerCategory::kLibrary)
                 ? database::TrafficKind::kOtherTool
                 : database::TrafficKind::kCrawler;
    c.botName = agent.botName;
    c.botCategory = agent.botCategory;
  } else {
    // A target that is no URL is no resource either.
    c.kind = page || path.empty() ? database::TrafficKind::kBrowserPage
                                  : database::TrafficKind::kBrowserResource;
  }
  // A quarter hour closes only when the log moves past it; its counts then join the batch.
  if (counter_.Count(c)) counter_.Take(false, batch_.counts);
}

void Importer::notePageLike(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  if (dot == npos) return;
  const std::string_view extension = last.substr(dot);
  for (size_t i = 0; i < std::size(kTypicalPageExtensions); ++i) {
    const std::string_view typical = kTypicalPageExtensions[i];
    if (extension.size() != typical.size()) continue;
    bool same = true;
    for (size_t j = 0; j < typical.size() && same; ++j)
      same = AsciiLower(extension[j]) == typical[j];
    if (same) ++pageLike_[i];
  }
}

void Importer::SetRules(const ImportRules& rules) {
  // The empty suffix makes paths without an extension pages under any rules.
  acceptedSuffixes_ = {""};
  for (const std::string& e : rules.PageExtensions) acceptedSuffixes_.push_back(e);
  // The new counter starts empty, so counts not yet taken from the old one would be lost; set the
  // rules before adding lines.
  counter_ = TrafficCounter(rules.DownloadExtensions);
}

// Also takes the quarter hours still open. They join the current batch, so this has to run before
// the last TakeBatch.
void Importer::CloseCounts() { counter_.Take(true, batch_.counts); }

// The two derived figures are worked out afresh on each call, so it may be called repeatedly. A
// visitor with 3 pages and no resource adds 3; once it fetches a single resource, all 3 drop out
// again.
const DroppedLines& Importer::Dropped() {
  dropped_.PagesWithoutResources = 0;
  for (const auto* visitor : visitorByIndex_)
    if (visitor->second.resourceViews == 0) dropped_.PagesWithoutResources += visitor->second.pages;
  dropped_.PageLikeResources.clear();
  for (size_t i = 0; i < std::size(kTypicalPageExtensions); ++i)
    if (pageLike_[i] > 0)
      dropped_.PageLikeResources.emplace_back(std::string(kTypicalPageExtensions[i]), pageLike_[i]);
  // Most frequent first; equal counts keep the order of the table.
  std::stable_sort(dropped_.PageLikeResources.begin(), dropped_.PageLikeResources.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return dropped_;
}

std::vector<std::string> DefaultDownloadExtensions() {
  return {// archives
          "zip", "gz", "tgz", "bz2", "xz", "zst", "7z", "rar", "tar",
          // packages and installers
          "deb", "rpm", "apk", "msi", "exe", "dmg", "pkg", "appimage", "jar", "whl",
          // disk images
          "iso", "img",
          // documents and e-books
          "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf", "epub",
          "mobi",
          // audio and video
          "mp3", "flac", "ogg", "wav", "m4a", "opus", "mp4", "mkv", "webm", "avi", "mov"};
}

// Words are split at blanks, tabs and commas: ".PHP, zip" gives "php" and "zip", or ".php" and
// ".zip" with `withDot`. Text without words gives an empty list, and a single bad word fails the
// whole setting.
Result<std::vector<std::string>> ParseExtensions(std::string_view text, std::string_view setting,
                                                 bool withDot) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == ',' || text[i] == '\t') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '\t') ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (word.starts_with('.')) word.remove_prefix(1);
    // Dots inside a word are fine, as in "tar.gz"; a lone "." or a trailing dot is not.
    bool valid = !word.empty() && !word.ends_with('.');
    std::string lowered;
    for (char c : word) {
      const char l = AsciiLower(c);
      if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.')) valid = false;
      lowered += l;
    }
    if (!valid) {
      return Fail(fmt::format("{}: '{}' is no extension (letters and digits, as in .php or zip)",
                              setting, EscapeControlBytes(word)));
    }
    out.push_back(withDot ? "." + lowered : lowered);
  }
  return out;
}

Batch Importer::TakeBatch() {
  // The figures of the batch's visitors are taken as they are now; later lines change them
  // through VisitorChanges.
  const size_t first = visitorByIndex_.size() - batch_.visitors.size();
  for (size_t i = 0; i < batch_.visitors.size(); ++i) {
    VisitorDetails& details = visitorByIndex_[first + i]->second;
    batch_.visitors[i].record.ResourceViews = details.resourceViews;
    batch_.visitors[i].record.FirstSeen = details.firstSeen;
    details.sentResourceViews = details.resourceViews;
    details.sentFirstSeen = details.firstSeen;
  }
  Batch taken = std::move(batch_);
  // Agents, pages and visitors stay known in their maps, so each is sent in one batch only;
  // batches must be used in the order they were taken.
  batch_ = Batch{};
  batchBytes_ = 0;
  return taken;
}

std::vector<VisitorChange> Importer::VisitorChanges() const {
  std::vector<VisitorChange> changes;
  for (const auto* visitor : visitorByIndex_) {
    const auto& [key, d] = *visitor;
    // FirstSeen only ever moves back, so an equal value means no change. Views go out as a
    // difference (4 sent, 6 now gives 2), the first visit as the time itself. TakeBatch sets the
    // sent figures, so visitors still in the open batch have to be taken first.
    if (d.resourceViews == d.sentResourceViews && d.firstSeen >= d.sentFirstSeen) continue;
    changes.push_back(VisitorChange{uint32_t(key.userAgent), key.address,
                                    d.resourceViews - d.sentResourceViews, d.firstSeen});
  }
  return changes;
}

std::vector<UnmetVisitor> Importer::TakeUnmetVisitors() {
  std::vector<UnmetVisitor> out;
  out.reserve(unmet_.size());
  for (const auto& [key, u] : unmet_) {
    auto met = visitors_.find(key);
    out.push_back(UnmetVisitor{uint32_t(key.userAgent), key.address, u.resourceViews, u.firstSeen,
                               met == visitors_.end() ? -1 : int64_t(met->second.index)});
  }
  unmet_.clear();
  return out;
}

std::vector<VisitorChange> Importer::TakeVisitorChanges() {
  std::vector<VisitorChange> changes = VisitorChanges();
  // Marks the present figures as sent, so the next call reports only what changes from here on.
  for (auto* visitor : visitorByIndex_) {
    visitor->second.sentResourceViews = visitor->second.resourceViews;
    visitor->second.sentFirstSeen = visitor->second.firstSeen;
  }
  return changes;
}

}  // namespace hitloom::importer
