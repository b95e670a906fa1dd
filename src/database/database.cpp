#include "database/database.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <unordered_map>

#include "database/connection.h"
#include "database/schema.h"
#include "database/statements.h"

namespace hitloom::database {
namespace {

// Runs `body` and turns a SOCI failure (Statements throws every failure) into an error of its
// kind with the engine's message: the one place where the package's failures become values.
template <typename T, typename F>
Result<T> guarded(const Engine& engine, F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(engine, e));
  }
}

}  // namespace

template <typename T, typename Op>
Result<T> Operations::run(Op&& op) {
  if constexpr (std::is_void_v<T>) {
    return withStatements([&](Statements& s) { op(s); });
  } else {
    std::optional<T> out;
    if (auto done = withStatements([&](Statements& s) { out.emplace(op(s)); }); !done)
      return Fail(done.error());
    return std::move(*out);
  }
}

template <typename T, typename Op>
Result<T> Operations::runRead(Op&& op) {
  if constexpr (std::is_void_v<T>) {
    return withReadStatements([&](Statements& s) { op(s); });
  } else {
    std::optional<T> out;
    if (auto done = withReadStatements([&](Statements& s) { out.emplace(op(s)); }); !done)
      return Fail(done.error());
    return std::move(*out);
  }
}

struct Transaction::State {
  explicit State(std::unique_ptr<Connection> c)
      : conn(std::move(c)), statements(std::in_place, *conn) {}
  std::unique_ptr<Connection> conn;
  std::optional<Statements> statements;  // reset before the transaction ends
};

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transaction::Transaction(Transaction&&) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    state_ = std::move(other.state_);
  }
  return *this;
}

Transaction::~Transaction() { (void)Rollback(); }

Result<void> Transaction::withStatements(const std::function<void(Statements&)>& op) {
  if (!state_) return Fail("the transaction has already ended");
  return guarded<void>(state_->conn->engine(), [&] { op(*state_->statements); });
}

Result<void> Transaction::Commit() {
  if (!state_) return Fail("the transaction has already ended");
  state_->statements.reset();  // statements must be finished before the commit on SQLite
  auto committed = guarded<void>(state_->conn->engine(), [&] { state_->conn->Commit(); });
  if (!committed) (void)guarded<void>(state_->conn->engine(), [&] { state_->conn->Rollback(); });
  state_.reset();
  return committed;
}

Result<void> Transaction::Rollback() {
  if (!state_) return Fail("the transaction has already ended");
  state_->statements.reset();
  // Nothing to undo when the connection is gone; the server drops the transaction itself.
  auto rolledBack = guarded<void>(state_->conn->engine(), [&] { state_->conn->Rollback(); });
  state_.reset();
  return rolledBack;
}

Database::Database(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ConnectionPool> readPool)
    : pool_(std::move(pool)), readPool_(readPool ? std::move(readPool) : pool_) {}
Database::~Database() = default;

Result<std::unique_ptr<Database>> Database::New(std::string_view url, std::string_view readUrl) {
  auto target = ParseUrl(url);
  if (!target) return Fail(target.error());
  std::shared_ptr<ConnectionPool> readPool;
  if (!readUrl.empty()) {
    auto readTarget = ParseUrl(readUrl);
    if (!readTarget) return Fail(readTarget.error().Wrap("the read copy's URL"));
    if (target->engine->Name() == "sqlite3" || readTarget->engine != target->engine)
      return Fail(std::string(
          "a read copy must be a replica of the same PostgreSQL or MySQL database as the URL"));
    readPool = std::make_shared<ConnectionPool>(std::move(*readTarget));
  }
  auto pool = std::make_shared<ConnectionPool>(std::move(*target));
  auto lease = pool->Acquire();
  if (!lease) return Fail(lease.error());
  std::string failedTable;
  if (auto migrated = Migrate(**lease, failedTable); !migrated)
    return Fail(migrated.error().Wrap(fmt::format("migrating table '{}' failed", failedTable)));
  return std::unique_ptr<Database>(new Database(std::move(pool), std::move(readPool)));
}

Result<Transaction> Database::BeginTransaction(const std::function<void()>& onWait) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  std::unique_ptr<Connection> conn = lease->Detach();
  auto begun = guarded<void>(conn->engine(), [&] { conn->BeginLocked(Lock::kWriter, onWait); });
  if (!begun) return Fail(begun.error());
  return Transaction(std::make_unique<Transaction::State>(std::move(conn)));
}

Result<void> Database::withStatements(const std::function<void(Statements&)>& op) {
  return withPool(*pool_, op);
}

Result<void> Database::withReadStatements(const std::function<void(Statements&)>& op) {
  return withPool(*readPool_, op);
}

Result<void> Database::withPool(ConnectionPool& pool, const std::function<void(Statements&)>& op) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  return guarded<void>(pool.engine(), [&] {
    Statements statements(**lease);
    op(statements);
  });
}

Result<Property> Operations::AddProperty(std::string_view name) {
  auto id = run<int64_t>([&](Statements& s) { return s.InsertProperty(name); });
  if (!id) return Fail(id.error().Wrap("AddProperty() failed"));
  return Property{*id, std::string(name)};
}

Result<Property> Operations::GetPropertyByName(std::string_view name) {
  return run<Property>([&](Statements& s) { return s.PropertyByName(name); });
}

Result<Property> Operations::GetPropertyById(int64_t id) {
  return run<Property>([&](Statements& s) { return s.PropertyById(id); });
}

Result<int64_t> Operations::LatestEntryId() {
  return run<int64_t>([&](Statements& s) { return s.LatestEntryId(std::nullopt, 0); });
}

Result<int64_t> Operations::LatestEntryIdAfter(int64_t propertyId, int64_t after) {
  return run<int64_t>([&](Statements& s) { return s.LatestEntryId(propertyId, after); });
}

Result<std::vector<Property>> Operations::GetProperties() {
  return run<std::vector<Property>>([&](Statements& s) { return s.AllProperties(); });
}

Result<FoundRow> Operations::FindOrMakeUserAgent(std::string_view userAgent,
                                                 const MakeUserAgent& makeStruct) {
  return run<FoundRow>([&](Statements& s) {
    if (auto found = s.FindUserAgent(userAgent)) return FoundRow{*found, false};
    UserAgent record = makeStruct(userAgent);
    record.Value = std::string(userAgent);
    return s.InsertUserAgent(record);
  });
}

Result<FoundRow> Operations::FindOrMakeVisitor(std::string_view address, int64_t userAgentIdx,
                                               int64_t resourceViews, TimePoint seen) {
  return run<FoundRow>([&](Statements& s) {
    if (auto found = s.FindVisitor(address, userAgentIdx)) {
      s.UpdateVisitor(*found, resourceViews, seen);
      return FoundRow{*found, false};
    }
    Visitor record;
    record.Address = std::string(address);
    record.UserAgentID = userAgentIdx;
    record.ResourceViews = resourceViews;
    record.FirstSeen = seen;
    return FoundRow{s.InsertVisitor(record), true};
  });
}

Result<void> Operations::SetVisitorGeolocation(int64_t id, std::string_view country,
                                               std::string_view countryCode,
                                               std::string_view region, std::string_view city) {
  return run<void>([&](Statements& s) {
    return s.UpdateVisitorGeolocation(id, country, countryCode, region, city);
  });
}

Result<FoundRow> Operations::FindOrMakePage(std::string_view path) {
  return run<FoundRow>([&](Statements& s) {
    if (auto found = s.FindPage(path)) return FoundRow{*found, false};
    return s.InsertPage(path);
  });
}

Result<bool> Operations::AddRawLogEntry(const RawLogEntry& entry) {
  if (!entry.Time) return Fail("AddRawLogEntry() failed: the entry has no time");
  auto stored = run<bool>([&](Statements& s) {
    const bool added = s.bulk().AddRawLogEntries({&entry, 1}) == 1;
    if (added) s.MarkAppends({&entry, 1});
    return added;
  });
  if (!stored) return Fail(stored.error().Wrap("AddRawLogEntry() failed"));
  return stored;
}

Result<std::vector<FoundRow>> Operations::FindOrMakeUserAgents(
    std::span<const std::string_view> values, const MakeUserAgent& makeStruct) {
  return run<std::vector<FoundRow>>(
      [&](Statements& s) { return s.bulk().FindOrMakeUserAgents(values, makeStruct); });
}

Result<std::vector<FoundRow>> Operations::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  return run<std::vector<FoundRow>>(
      [&](Statements& s) { return s.bulk().FindOrMakeVisitors(visitors); });
}

Result<std::vector<FoundRow>> Operations::FindOrMakePages(std::span<const std::string_view> paths) {
  return run<std::vector<FoundRow>>([&](Statements& s) { return s.bulk().FindOrMakePages(paths); });
}

Result<int64_t> Operations::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  for (const RawLogEntry& e : entries)
    if (!e.Time) return Fail("AddRawLogEntries() failed: an entry has no time");
  auto stored = run<int64_t>([&](Statements& s) {
    const int64_t added = s.bulk().AddRawLogEntries(entries);
    if (added > 0) s.MarkAppends(entries);
    return added;
  });
  if (!stored) return Fail(stored.error().Wrap("AddRawLogEntries() failed"));
  return stored;
}

Result<void> Operations::GetPageRequests(int64_t propertyIndex, TimePoint from, TimePoint to,
                                         int64_t blockSize, const PageRequestsCallback& cb) {
  return ReadPageRequests(
      RequestRange{.Property = propertyIndex, .From = from, .To = to},
      [&](PageRequestSource& source) { return WalkPageRequests(source, blockSize, cb); });
}

Result<void> Operations::ReadPageRequests(
    const RequestRange& range, const std::function<Result<void>(PageRequestSource&)>& use) {
  return runRead<void>([&](Statements& s) { return s.ReadPageRequests(range, use); });
}

Result<void> Operations::ReadRecords(const std::function<Result<void>(RecordSource&)>& use) {
  // A page-request read over an empty range: no request, and the records' reads of an engine's
  // source, on the connection and in the snapshot it set up for them.
  return ReadPageRequests(RequestRange{}, [&](PageRequestSource& source) { return use(source); });
}

Result<std::vector<MonthMark>> Operations::MonthMarks(int64_t property, int64_t first, int64_t last,
                                                      ReadFrom from) {
  auto read = [&](Statements& s) { return s.MonthMarks(property, first, last); };
  if (from == ReadFrom::kPrimary) return run<std::vector<MonthMark>>(read);
  return runRead<std::vector<MonthMark>>(read);
}

Result<void> Operations::EnsureMonthMarks(int64_t property, std::span<const int64_t> months) {
  return run<void>([&](Statements& s) { s.EnsureMonthMarks(property, months); });
}

Result<std::vector<LedgerRow>> Operations::LedgerRows(int64_t property, std::string_view head,
                                                      int64_t headLength) {
  return run<std::vector<LedgerRow>>(
      [&](Statements& s) { return s.LedgerRows(property, head, headLength); });
}

Result<int64_t> Operations::WriteLedgerRow(int64_t property, const LedgerRow& row) {
  return run<int64_t>([&](Statements& s) { return s.WriteLedgerRow(property, row); });
}

Result<int64_t> Operations::RaiseStoredVisitors(std::span<const Visitor> visitors) {
  return run<int64_t>([&](Statements& s) {
    int64_t stored = 0;
    for (const Visitor& v : visitors) {
      auto found = s.FindVisitor(v.Address, v.UserAgentID);
      if (!found) continue;
      s.UpdateVisitor(*found, v.ResourceViews, v.FirstSeen);
      ++stored;
    }
    return stored;
  });
}

Result<void> Operations::AllUserAgents(int64_t blockSize, const UserAgentsCallback& cb) {
  return run<void>([&](Statements& s) { return s.WalkUserAgents(blockSize, cb); });
}

Result<void> Operations::DeleteUserAgents(std::span<const int64_t> ids) {
  // Their visitors' entries go with them.
  return run<void>([&](Statements& s) {
    s.DeleteUserAgents(ids);
    s.MarkRemovals();
  });
}

Result<void> Operations::CreateRetentionIndexes() {
  return run<void>([](Statements& s) { return s.CreateRetentionIndexes(); });
}

Result<void> Operations::AddTrafficCounts(std::span<const TrafficCount> counts) {
  if (counts.empty()) return {};
  return run<void>([&](Statements& s) {
    s.bulk().AddTrafficCounts(counts);
    s.MarkCountedMonths(counts);
  });
}

Result<void> Operations::AddKeyedCounts(std::span<const KeyedCount> counts) {
  if (counts.empty()) return {};
  return run<void>([&](Statements& s) { s.bulk().AddKeyedCounts(counts); });
}

Result<std::vector<TrafficCount>> Operations::TrafficCounts(const CountRange& range) {
  return runRead<std::vector<TrafficCount>>([&](Statements& s) { return s.TrafficCounts(range); });
}

Result<std::vector<TrafficCount>> Operations::BrowserPageViews(std::span<const int64_t> properties,
                                                               std::span<const TimePoint> periods) {
  return runRead<std::vector<TrafficCount>>(
      [&](Statements& s) { return s.BrowserPageViews(properties, periods); });
}

Result<std::vector<KeyedCount>> Operations::KeyedCountsByBucket(const CountRange& range,
                                                                Facet facet) {
  return runRead<std::vector<KeyedCount>>(
      [&](Statements& s) { return s.KeyedCounts(range, facet, false); });
}

Result<std::vector<KeyedCount>> Operations::KeyedCountTotals(const CountRange& range, Facet facet) {
  return runRead<std::vector<KeyedCount>>(
      [&](Statements& s) { return s.KeyedCounts(range, facet, true); });
}

Result<int64_t> Operations::DeleteCountsBefore(TimePoint before) {
  return run<int64_t>([&](Statements& s) { return s.DeleteCountsBefore(before); });
}

Result<std::vector<int64_t>> Operations::OldEntryIds(TimePoint before, int64_t limit) {
  return run<std::vector<int64_t>>([&](Statements& s) { return s.OldEntryIds(before, limit); });
}

Result<int64_t> Operations::DropEntryMonthsBefore(TimePoint before) {
  return run<int64_t>([&](Statements& s) {
    const int64_t dropped = s.DropEntryMonthsBefore(before);
    if (dropped > 0) s.MarkRemovals();
    return dropped;
  });
}

Result<int64_t> Operations::DeleteEntries(std::span<const int64_t> ids) {
  return run<int64_t>([&](Statements& s) {
    const int64_t deleted = s.DeleteEntries(ids);
    if (deleted > 0) s.MarkRemovals();
    return deleted;
  });
}

Result<std::vector<int64_t>> Operations::UnusedIds(Unused table, int64_t after, int64_t limit) {
  return run<std::vector<int64_t>>([&](Statements& s) { return s.UnusedIds(table, after, limit); });
}

Result<int64_t> Operations::DeleteUnused(Unused table, std::span<const int64_t> ids) {
  return run<int64_t>([&](Statements& s) { return s.DeleteUnused(table, ids); });
}

Result<std::optional<TimePoint>> Operations::EarliestEntryTime() {
  return run<std::optional<TimePoint>>([&](Statements& s) { return s.EarliestEntryTime(); });
}

}  // namespace hitloom::database
