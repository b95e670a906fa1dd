#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reference/aggregator/dimensions.h"
#include "reference/aggregator/session.h"
#include "base/error.h"
#include "base/time.h"
#include "records.h"

namespace hitloom::reference {
// The reference takes raw entries with their records attached, as it always did.
namespace database = ::hitloom::testing::records;
}  // namespace hitloom::reference

namespace hitloom::reference::aggregator {

// The zone in which a range's calendar days are counted: the process's local zone (named
// intervals) or UTC (explicit date ranges). Reports count every session on the day, in this zone,
// on which it started, so a range never misses a day block whatever the server's own zone is.
enum class Zone { Local, UTC };

// The sessions of one property within one time range.
//
// Filled by one thread: construct, AddRecord for every raw entry in ascending time order, then
// PostProcess once. After that it is only read, and any number of reports may read it at once.
// The Aggregator owns everything its sessions point to (visitor records, interned texts), so it
// can be moved but not copied; keep it alive (e.g. in a shared_ptr) while reports use it.
class Aggregator {
 public:
  // An empty Aggregator for [from, to): from included, to not. `zone` is the zone the range was
  // made in.
  Aggregator(TimePoint from, TimePoint to, Zone zone = Zone::Local);

  Aggregator(Aggregator&&) noexcept;
  Aggregator& operator=(Aggregator&&) noexcept;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;
  ~Aggregator();

  // Adds one raw entry whose Visitor (with UserAgent) and Page are set; entries must come in
  // ascending order of time. Entries other than status 200 with method "GET" are skipped without
  // error and without touching any state. A gap of more than 30 minutes since the visitor's last
  // page view starts a new session. Errors reject the entry only (see the messages in the .cpp
  // for their exact texts): a new session outside [from, to), a session that would start before
  // the visitor's FirstSeen, a referrer that does not parse, an entry earlier than the session's
  // last page view; also an entry without time, visitor or page. Callers log them and go on.
  Result<void> AddRecord(const database::RawLogEntry& entry);

  // Called once after the last AddRecord: scores sessions and drops those that look automated
  // (no page views, a visitor that never fetched a static resource, more than three page views
  // under 2 seconds not counting the last), keeping the order of the rest.
  void PostProcess();

  TimePoint From() const { return from_; }
  TimePoint To() const { return to_; }
  Zone TimeZone() const { return zone_; }

  // The sessions in order of creation, which is the order of StartTime.
  const std::vector<Session>& Sessions() const { return sessions_; }

  // Indices into Sessions() with all sessions of one visitor next to each other (in order of
  // time within a visitor). Lets reports count distinct users with a "last seen" marker.
  const std::vector<uint32_t>& SessionsByVisitor() const { return byVisitor_; }

  // Number of distinct visitors met; every Session::VisitorIndex is below it.
  uint32_t VisitorCount() const { return uint32_t(visitors_.size()); }

  // Bytes held by sessions, page views and interned texts (not the shared visitor records);
  // for benchmarks.
  size_t MemoryUsage() const;

 private:
  struct VisitorState {
    std::shared_ptr<const database::Visitor> record;
    uint32_t index = 0;
    int64_t lastSession = -1;  // index into sessions_, -1 before the first session
    TimePoint lastTime{};      // time of the last session's last page view
    TimePoint firstSeen{};     // the record's FirstSeen, kept here to spare a memory read
    const AgentTexts* agent = nullptr;
  };
  // Visitor id to state in one open-addressing array: the look-up on every entry touches one
  // slot instead of chasing a node.
  class VisitorTable {
   public:
    VisitorTable() : slots_(1024) {}
    // The state of `id`, made empty when new (`inserted` set).
    VisitorState& findOrAdd(int64_t id, bool& inserted);
    size_t size() const { return size_; }
    size_t capacity() const { return slots_.size(); }

   private:
    struct slot {
      int64_t id = 0;
      bool used = false;
      VisitorState state;
    };
    void grow();
    std::vector<slot> slots_;
    size_t size_ = 0;
  };
  struct SourceInfo {
    std::string_view source;
    std::string_view channel;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::string_view intern(std::string_view text);
  const AgentTexts* agentTexts(const database::UserAgent* agent);
  const SourceInfo& classifyHost(std::string_view host);
  Result<void> startSession(Session& session, const database::RawLogEntry& entry);
  Result<void> addPageView(Session& session, std::string_view path, TimePoint time,
                           std::string_view referrer);

  std::vector<Session> sessions_;
  TimePoint from_;
  TimePoint to_;
  Zone zone_;
  VisitorTable visitors_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
  std::unordered_map<std::string, SourceInfo, TextHash, std::equal_to<>> hosts_;
  std::unordered_map<const database::UserAgent*, AgentTexts> agents_;
  std::vector<uint32_t> byVisitor_;
};

}  // namespace hitloom::reference::aggregator
