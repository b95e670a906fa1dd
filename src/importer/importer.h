#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "base/time.h"
#include "database/records.h"
#include "importer/batch.h"
#include "importer/parser/parser.h"
#include "importer/privacy.h"
#include "importer/traffic_counter.h"

namespace hitloom::geolocation {
class Locator;
}

namespace hitloom::importer {

// Archives, packages, disk images, documents, e-books, audio and video.
std::vector<std::string> DefaultDownloadExtensions();

// What an import keeps as pages and counts as downloads, and whether a visitor must have
// fetched a resource.
struct ImportRules {
  // Extensions beside none that make a path a page (".php", ".html"), lower case with the dot.
  std::vector<std::string> PageExtensions;
  // Extensions of downloads ("zip", "pdf"), lower case without the dot.
  std::vector<std::string> DownloadExtensions = DefaultDownloadExtensions();
  // Whether a visitor that fetched no static resource is taken for automated, as session
  // building does. Imports only warn when many would be.
  bool RequireResources = true;
};

// Reads a list of extensions ("zip, .tar.gz pdf": blanks or commas between, a dot before each
// optional): lower-cased, each given with a dot when `withDot`, without otherwise. Fails, naming
// `setting`, for an extension that is empty or holds other than letters, digits and inner dots.
Result<std::vector<std::string>> ParseExtensions(std::string_view text, std::string_view setting,
                                                 bool withDot);

// The typical extensions of pages made by a program, which imports look for among resources.
inline constexpr std::string_view kTypicalPageExtensions[] = {".html", ".htm", ".php", ".asp",
                                                              ".aspx", ".jsp", ".cfm", ".shtml"};

// Lines that AddLine dropped, by reason.
struct DroppedLines {
  int64_t BadTime = 0;         // the time field is not a time
  int64_t BadURL = 0;          // the target is no URL reference
  int64_t Method = 0;          // a method other than GET and HEAD: no page request
  int64_t Ignored = 0;         // a user agent that is no browser's: bots and tools
  int64_t ResourceStatus = 0;  // a resource request answered neither 200 nor 304
  int64_t Unknown = 0;         // a resource request of a visitor with no page request yet
  int64_t Resources = 0;       // resource requests counted on their visitors
  // Browsers' page requests (GET, status 200, kept) of visitors that fetched no resource in this
  // run, and all of them (see ImportRules::RequireResources).
  int64_t PagesWithoutResources = 0, BrowserPages = 0;
  // Browsers' requests answered 200 for paths with a typical page extension that were counted
  // as resources, by extension.
  std::vector<std::pair<std::string, int64_t>> PageLikeResources;
};

// The reading side of one import run: takes the parsed lines, keeps the page requests of real
// browsers and counts the resource requests of their visitors. Numbers user agents, visitors and
// pages in order of first appearance and hands what the lines add out in batches (TakeBatch), so
// that the database can store them while the rest of the log is read. Used by one thread.
class Importer {
 public:
  Importer();
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Opens the geolocation file at `path` (MaxMind DB or IP2Location BIN) for geolocating new
  // visitors. On failure nothing changes.
  Result<void> initGeolocation(const std::string& path);

  // What is stored of each visitor's address (keep by default). Visitors are told apart by the
  // stored address, so a cut one merges those that share it and the user agent; a new visitor
  // is geolocated from the full address of its first line. Set before the first AddLine.
  void SetAddressPolicy(AddressPolicy policy) { addresses_ = policy; }
  // What is a page and what a download. Set before the first AddLine.
  void SetRules(const ImportRules& rules);

  // Proxies whose lines name the client in their X-Forwarded-For header (see ForwardedClient):
  // the client chosen is the visitor, geolocated and cut as any. Set before the first AddLine.
  void SetTrustedProxies(std::vector<IpRange> trusted) { trustedProxies_ = std::move(trusted); }
  // For a run that resumes a log past its start (the import ledger): a resource request of a
  // visitor the run has not met yet may belong to one met in the part read before, which one
  // read of the whole log would count it on. Such requests are kept from then on, for
  // TakeUnmetVisitors, instead of dropped.
  void CountUnmetVisitors() { countUnmet_ = true; }
  // The requests kept so, since the previous call, in no order; those taken count as sent.
  std::vector<UnmetVisitor> TakeUnmetVisitors();

  // Takes one parsed line, for the run's property numbered `property` (see BatchWriter), and
  // counts it (TrafficCounter) unless its time is no time. Returns true when it became an entry
  // to store; false when it was dropped or counted as a resource request of its visitor (see
  // Dropped()).
  bool AddLine(const parser::Line& line, uint32_t property = 0);

  // True when the line must be dropped: a method other than GET and HEAD, or a user agent that is
  // empty, "-", not shaped "name/version (platform...", not starting with a letter, or on the
  // ignore list. The verdict on each distinct user-agent string is computed once.
  bool isNeedToBeIgnored(const parser::Line& line, std::string_view path);

  // True when the decoded `path` names a static resource: it does not end with "/" and its last
  // segment has an extension (text from a dot on) outside acceptedSuffixes.
  bool isResource(std::string_view path) const;

  // True when the batch being filled is big enough to be handed out.
  bool BatchIsFull() const {
    return batch_.entries.size() + batch_.visitors.size() + batch_.agents.size() >= kBatchItems ||
           batchBytes_ >= kBatchBytes;
  }
  // What the lines since the previous call added; the next batch starts empty. Traffic counts
  // come with the batch once their quarter hour is closed (TrafficCounter).
  Batch TakeBatch();
  // Closes every quarter hour, so that the next TakeBatch carries all counts so far: before the
  // last batch of a run, and before a commit of a followed log.
  void CloseCounts();

  // When the log is read and its last batch taken: what became of the visitors after their
  // batches left (more resource views, an earlier first-seen time), in order of their numbers.
  std::vector<VisitorChange> VisitorChanges() const;
  // For a run stored in several transactions, right after a TakeBatch: the visitor changes
  // since the previous call (or the run's start), which then count as sent.
  std::vector<VisitorChange> TakeVisitorChanges();

  // Also sums the page requests of visitors without resources, so call it once the log is read.
  const DroppedLines& Dropped();
  int64_t EntryCount() const { return entryCount_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // What is known of one user-agent string: whether its lines are dropped, and its number once
  // a line of it was kept far enough to register it (-1 before).
  struct AgentState {
    bool ignored = false;
    int32_t index = -1;
    // The bot's name and category id, for the counts of an ignored agent's lines.
    std::string botName;
    std::string_view botCategory;
  };

  // A visitor is an address with a user agent; the view form looks one up without copying.
  struct VisitorKeyView {
    std::string_view address;
    int32_t userAgent;
  };
  struct VisitorKey {
    std::string address;
    int32_t userAgent;
    bool operator==(const VisitorKey& o) const = default;
    bool operator==(const VisitorKeyView& o) const {
      return userAgent == o.userAgent && address == o.address;
    }
  };
  struct VisitorHash {
    using is_transparent = void;
    size_t operator()(const VisitorKey& k) const {
      return (*this)(VisitorKeyView{k.address, k.userAgent});
    }
    size_t operator()(const VisitorKeyView& k) const {
      return std::hash<std::string_view>{}(k.address) ^ (size_t(k.userAgent) * 0x9E3779B97F4A7C15u);
    }
  };
  // The figures as counted, and as they were when the visitor's batch was taken.
  struct VisitorDetails {
    uint32_t index;
    int64_t resourceViews;
    TimePoint firstSeen;
    int64_t sentResourceViews = 0;
    TimePoint sentFirstSeen{};
    int64_t pages = 0;  // GET requests answered 200: what session building reads
  };

  // A batch is handed out at this many items or bytes of texts, whichever comes first.
  static constexpr size_t kBatchItems = 8192;
  static constexpr size_t kBatchBytes = 1 << 20;

  // The state of `userAgent`, made (with its verdict) on first sight; lastAgent_ then points at it.
  AgentState& agentState(std::string_view userAgent);
  static bool agentIsIgnored(std::string_view userAgent);
  // Notes a browser's resource answered 200 whose extension is a typical page's.
  void notePageLike(std::string_view path);
  // Counts the line in counter_; `path` is empty when the target is no URL, `page` true when
  // it is one and names no resource.
  void count(const parser::Line& line, uint32_t property, std::string_view path, bool page,
             const AgentState& agent);
  // Puts a new visitor into the batch, located from the full address of its `client` field.
  void sendVisitor(const VisitorKey& key, std::string_view client);
  // Appends `text` to the batch's texts; returns its start.
  uint32_t addText(std::string_view text);

  StringMap<AgentState> userAgents_;
  std::pair<const std::string, AgentState>* lastAgent_ = nullptr;  // the latest looked up
  uint32_t agentCount_ = 0;
  std::unordered_map<VisitorKey, VisitorDetails, VisitorHash, std::equal_to<>> visitors_;
  std::vector<std::pair<const VisitorKey, VisitorDetails>*> visitorByIndex_;
  StringMap<uint32_t> pages_;
  uint32_t pageCount_ = 0;
  Batch batch_;
  size_t batchBytes_ = 0;  // texts of the batch: queries, referrers, agents, addresses, paths
  int64_t entryCount_ = 0;
  std::vector<std::string> acceptedSuffixes_{""};
  TrafficCounter counter_{DefaultDownloadExtensions()};
  int64_t pageLike_[std::size(kTypicalPageExtensions)] = {};
  std::unique_ptr<geolocation::Locator> geolocation_;
  AddressPolicy addresses_ = AddressPolicy::kKeep;
  std::vector<IpRange> trustedProxies_;
  DroppedLines dropped_;
  bool countUnmet_ = false;
  struct Unmet {
    int64_t resourceViews;
    TimePoint firstSeen;
  };
  std::unordered_map<VisitorKey, Unmet, VisitorHash, std::equal_to<>> unmet_;
  // Scratch for AddLine.
  std::string decodedPath_, rawQuery_, cutAddress_, agentText_, pathText_, addressText_, queryText_,
      referrerText_;
};

}  // namespace hitloom::importer
