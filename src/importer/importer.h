#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/database.h"
#include "importer/parser/parser.h"

namespace hitloom::geolocation {
class Locator;
}

namespace hitloom::importer {

class Progress;

// Lines that AddLine dropped, by reason.
struct DroppedLines {
  int64_t BadTime = 0;         // the time field is not a time
  int64_t BadURL = 0;          // the target is no URL reference
  int64_t Ignored = 0;         // method, or a user agent that is no browser
  int64_t ResourceStatus = 0;  // a resource request whose status is not 200
  int64_t Unknown = 0;         // a resource request of a visitor with no page request yet
  int64_t Resources = 0;       // resource requests counted on their visitors
};

// The state of one import run: everything kept from the log, numbered in order of first
// appearance, until ImportToDatabase writes it. Used by one thread.
class Importer {
 public:
  Importer();
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Opens the geolocation file at `path` (MaxMind DB or IP2Location BIN) for geolocating new
  // visitors. On failure nothing changes.
  Result<void> initGeolocation(const std::string& path);

  // Takes one parsed line. Returns true when it became an entry to store; false when it was
  // dropped or counted as a resource request of its visitor (see Dropped()).
  bool AddLine(const parser::Line& line);

  // True when the line must be dropped: a method other than GET and HEAD, or a user agent that is
  // empty, "-", not shaped "name/version (platform...", not starting with a letter, or on the
  // ignore list. The verdict on each distinct user-agent string is computed once.
  bool isNeedToBeIgnored(const parser::Line& line, std::string_view path);

  // True when the decoded `path` names a static resource: it does not end with "/" and its last
  // segment has an extension (text from a dot on) outside acceptedSuffixes.
  bool isResource(std::string_view path) const;

  // Writes the run in one transaction on `db`: user agents (classified), visitors (geolocated when
  // new), pages, then the entries of `propertyId` in input order, skipping those already stored.
  // Commits only after the last entry; on any error rolls back and returns it. Returns the
  // summary "user agents created %d, visitors created %d, pages created %d, duplicate entries
  // skept %d". `progress` may be null.
  Result<std::string> ImportToDatabase(database::Database& db, int64_t propertyId,
                                       Progress* progress);

  const DroppedLines& Dropped() const { return dropped_; }
  size_t EntryCount() const { return entries_.size(); }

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
  struct VisitorDetails {
    uint32_t index;
    int64_t resourceViews;
    TimePoint firstSeen;
  };

  // One kept page request. Texts are numbers into texts_ to keep a large log small in memory.
  struct RawEntry {
    TimePoint time;
    int64_t status;
    uint32_t visitor;
    uint32_t page;
    uint32_t query;
    uint32_t referrer;
    bool head;  // the method: HEAD, else GET
  };

  // Distinct texts, numbered; 0 is the empty text.
  class Interned {
   public:
    Interned();
    uint32_t Add(std::string_view text);
    const std::string& Get(uint32_t index) const { return *byIndex_[index]; }

   private:
    StringMap<uint32_t> index_;
    std::vector<const std::string*> byIndex_;
  };

  // The state of `userAgent`, made (with its verdict) on first sight; lastAgent_ then points at it.
  AgentState& agentState(std::string_view userAgent);
  static bool agentIsIgnored(std::string_view userAgent);

  StringMap<AgentState> userAgents_;
  std::pair<const std::string, AgentState>* lastAgent_ = nullptr;  // the latest looked up
  std::vector<const std::string*> agentByIndex_;
  std::unordered_map<VisitorKey, VisitorDetails, VisitorHash, std::equal_to<>> visitors_;
  std::vector<const VisitorKey*> visitorByIndex_;
  StringMap<uint32_t> pages_;
  std::vector<const std::string*> pageByIndex_;
  Interned texts_;  // queries and referrers
  std::vector<RawEntry> entries_;
  std::vector<std::string> acceptedSuffixes_{""};
  std::unique_ptr<geolocation::Locator> geolocation_;
  DroppedLines dropped_;
  std::string decodedPath_, rawQuery_;  // scratch for AddLine
};

}  // namespace hitloom::importer
