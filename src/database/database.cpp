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

constexpr std::string_view kNotATransaction = "this is not a transaction instance";

// Runs `body` and turns a SOCI failure (Statements throws every failure) into an error of its
// kind with the engine's message: the one place where the package's failures become values.
template <typename T, typename F>
Result<T> guarded(F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(e));
  }
}

}  // namespace

struct Database::Prepared {
  explicit Prepared(Connection& conn) : statements(conn) {}
  Statements statements;
};

Database::Database(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> transaction)
    : pool_(std::move(pool)),
      transaction_(std::move(transaction)),
      transactionInstance_(transaction_ != nullptr) {
  if (transaction_) prepared_ = std::make_unique<Prepared>(*transaction_);
}

Database::~Database() {
  if (!transaction_) return;
  prepared_.reset();
  try {
    transaction_->Rollback();
  } catch (const soci::soci_error&) {
    // Nothing to undo when the connection is gone; the server drops the transaction itself.
  }
}

Result<std::unique_ptr<Database>> Database::New(std::string_view url) {
  auto target = ParseUrl(url);
  if (!target) return Fail(target.error());
  auto pool = std::make_shared<ConnectionPool>(std::move(*target));
  auto lease = pool->Acquire();
  if (!lease) return Fail(lease.error());
  std::string failedTable;
  if (auto migrated = Migrate(**lease, failedTable); !migrated)
    return Fail(migrated.error().Wrap(fmt::format("migrating table '{}' failed", failedTable)));
  return std::unique_ptr<Database>(new Database(std::move(pool), nullptr));
}

std::string_view Database::Dialect() const { return DialectName(pool_->dialect()); }

Result<std::unique_ptr<Database>> Database::BeginTransaction(const std::function<void()>& onWait) {
  if (transactionInstance_) return Fail("the database is already in transacation");
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  std::unique_ptr<Connection> conn = lease->Detach();
  auto begun = guarded<void>([&] { conn->BeginLocked(Lock::kWriter, onWait); });
  if (!begun) return Fail(begun.error());
  return std::unique_ptr<Database>(new Database(pool_, std::move(conn)));
}

Result<void> Database::CommitTransaction() {
  if (!transactionInstance_) return Fail(std::string(kNotATransaction));
  if (!transaction_) return Fail("the transaction has already ended");
  prepared_.reset();  // statements must be finished before the commit on SQLite
  auto committed = guarded<void>([&] { transaction_->Commit(); });
  if (committed) transaction_.reset();
  return committed;
}

Result<void> Database::RollbackTransaction() {
  if (!transactionInstance_) return Fail(std::string(kNotATransaction));
  if (!transaction_) return Fail("the transaction has already ended");
  prepared_.reset();
  auto rolledBack = guarded<void>([&] { transaction_->Rollback(); });
  transaction_.reset();
  return rolledBack;
}

template <typename T, typename Op>
Result<T> Database::run(Op&& op) {
  if (transactionInstance_) {
    if (!transaction_) return Fail("the transaction has already ended");
    return guarded<T>([&] { return op(prepared_->statements); });
  }
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  return guarded<T>([&] {
    Statements statements(**lease);
    return op(statements);
  });
}

Result<Property> Database::AddProperty(std::string_view name) {
  auto id = run<int64_t>([&](Statements& s) { return s.InsertProperty(name); });
  if (!id) return Fail(id.error().Wrap("AddProperty() failed"));
  return Property{*id, std::string(name)};
}

Result<Property> Database::GetPropertyByName(std::string_view name) {
  return run<Property>([&](Statements& s) { return s.PropertyByName(name); });
}

Result<Property> Database::GetPropertyById(int64_t id) {
  return run<Property>([&](Statements& s) { return s.PropertyById(id); });
}

Result<int64_t> Database::LatestEntryId() {
  return run<int64_t>([&](Statements& s) { return s.LatestEntryId(std::nullopt, 0); });
}

Result<int64_t> Database::LatestEntryIdAfter(int64_t propertyId, int64_t after) {
  return run<int64_t>([&](Statements& s) { return s.LatestEntryId(propertyId, after); });
}

Result<std::vector<Property>> Database::GetProperties() {
  return run<std::vector<Property>>([&](Statements& s) { return s.AllProperties(); });
}

Result<FoundRow> Database::FindOrMakeUserAgent(std::string_view userAgent,
                                               const MakeUserAgent& makeStruct) {
  return run<FoundRow>([&](Statements& s) {
    if (auto found = s.FindUserAgent(userAgent)) return FoundRow{*found, false};
    UserAgent record = makeStruct(userAgent);
    record.Value = std::string(userAgent);
    return s.InsertUserAgent(record);
  });
}

Result<FoundRow> Database::FindOrMakeVisitor(std::string_view address, int64_t userAgentIdx,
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

Result<void> Database::SetVisitorGeolocation(int64_t id, std::string_view country,
                                             std::string_view countryCode, std::string_view region,
                                             std::string_view city) {
  return run<void>([&](Statements& s) {
    return s.UpdateVisitorGeolocation(id, country, countryCode, region, city);
  });
}

Result<FoundRow> Database::FindOrMakePage(std::string_view path) {
  return run<FoundRow>([&](Statements& s) {
    if (auto found = s.FindPage(path)) return FoundRow{*found, false};
    return s.InsertPage(path);
  });
}

Result<bool> Database::AddRawLogEntry(const RawLogEntry& entry) {
  if (!entry.Time) return Fail("AddRawLogEntry() failed: the entry has no time");
  auto stored = run<bool>([&](Statements& s) { return s.InsertRawLogEntry(entry); });
  if (!stored) return Fail(stored.error().Wrap("AddRawLogEntry() failed"));
  return stored;
}

Result<std::vector<FoundRow>> Database::FindOrMakeUserAgents(
    std::span<const std::string_view> values, const MakeUserAgent& makeStruct) {
  return run<std::vector<FoundRow>>(
      [&](Statements& s) { return s.FindOrMakeUserAgents(values, makeStruct); });
}

Result<std::vector<FoundRow>> Database::FindOrMakeVisitors(std::span<const Visitor> visitors) {
  return run<std::vector<FoundRow>>([&](Statements& s) { return s.FindOrMakeVisitors(visitors); });
}

Result<std::vector<FoundRow>> Database::FindOrMakePages(std::span<const std::string_view> paths) {
  return run<std::vector<FoundRow>>([&](Statements& s) { return s.FindOrMakePages(paths); });
}

Result<int64_t> Database::AddRawLogEntries(std::span<const RawLogEntry> entries) {
  for (const RawLogEntry& e : entries)
    if (!e.Time) return Fail("AddRawLogEntries() failed: an entry has no time");
  auto stored = run<int64_t>([&](Statements& s) { return s.AddRawLogEntries(entries); });
  if (!stored) return Fail(stored.error().Wrap("AddRawLogEntries() failed"));
  return stored;
}

Result<void> Database::GetPageRequests(int64_t propertyIndex, TimePoint from, TimePoint to,
                                       int64_t blockSize, const PageRequestsCallback& cb) {
  return run<void>(
      [&](Statements& s) { return s.WalkPageRequests(propertyIndex, from, to, blockSize, cb); });
}

Result<void> Database::AllUserAgents(int64_t blockSize, const UserAgentsCallback& cb) {
  return run<void>([&](Statements& s) { return s.WalkUserAgents(blockSize, cb); });
}

Result<void> Database::DeleteUserAgents(std::span<const int64_t> ids) {
  return run<void>([&](Statements& s) { return s.DeleteUserAgents(ids); });
}

Result<void> Database::CreateRetentionIndexes() {
  return run<void>([](Statements& s) { return s.CreateRetentionIndexes(); });
}

Result<std::vector<int64_t>> Database::OldEntryIds(TimePoint before, int64_t limit) {
  return run<std::vector<int64_t>>([&](Statements& s) { return s.OldEntryIds(before, limit); });
}

Result<int64_t> Database::DeleteEntries(std::span<const int64_t> ids) {
  return run<int64_t>([&](Statements& s) { return s.DeleteEntries(ids); });
}

Result<std::vector<int64_t>> Database::UnusedIds(Unused table, int64_t after, int64_t limit) {
  return run<std::vector<int64_t>>([&](Statements& s) { return s.UnusedIds(table, after, limit); });
}

Result<int64_t> Database::DeleteUnused(Unused table, std::span<const int64_t> ids) {
  return run<int64_t>([&](Statements& s) { return s.DeleteUnused(table, ids); });
}

Result<std::optional<TimePoint>> Database::EarliestEntryTime() {
  return run<std::optional<TimePoint>>([&](Statements& s) { return s.EarliestEntryTime(); });
}

}  // namespace hitloom::database
