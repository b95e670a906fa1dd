#include "database/raw_entry_walk.h"

#include <algorithm>
#include <memory>

#include <soci/sqlite3/soci-sqlite3.h>

namespace hitloom::database {
namespace {

using soci::into;
using soci::use;

// Rows fetched per round trip when reading the related records of a batch.
constexpr size_t kFetchChunk = 2000;

std::string textOrEmpty(const std::string& s, soci::indicator ind) {
  return ind == soci::i_null ? std::string() : s;
}

TimePoint parseTime(const std::string& s, soci::indicator ind) {
  if (ind == soci::i_null) return TimePoint{};
  return ParseStoredTime(s).value_or(TimePoint{});
}

// A time column read as text in a form ParseStoredTime reads on every dialect.
std::string timeAsText(Dialect d, std::string_view column) {
  if (d == Dialect::kSqlite) return std::string(column);
  return "CAST(" + std::string(column) + (d == Dialect::kPostgres ? " AS text)" : " AS CHAR)");
}

// Nullable text columns read in chunks.
struct TextColumns {
  explicit TextColumns(size_t count) : values(count), inds(count) { resize(); }
  void resize() {
    for (auto& v : values) v.resize(kFetchChunk);
    for (auto& i : inds) i.resize(kFetchChunk);
  }
  std::string get(size_t column, size_t row) const {
    return textOrEmpty(values[column][row], inds[column][row]);
  }
  std::vector<std::vector<std::string>> values;
  std::vector<std::vector<soci::indicator>> inds;
};

}  // namespace

RawEntryWalk::RawEntryWalk(Connection& conn, int64_t property, std::string from, std::string to,
                           int64_t blockSize)
    : conn_(conn),
      dialect_(conn.dialect()),
      property_(property),
      limit_(std::max<int64_t>(blockSize, 1)),
      from_(std::move(from)),
      to_(std::move(to)),
      blockSize_(static_cast<size_t>(limit_)) {}

Result<void> RawEntryWalk::Run(const RawEntriesCallback& cb) {
  for (bool first = true;; first = false) {
    size_t rows = fetchBatch(first);
    if (rows == 0) return {};
    windowFrom_ = times_[0];
    windowTo_ = times_[rows - 1];
    loadUserAgents();
    loadVisitors();
    loadPages();
    assemble(rows);
    if (auto r = cb(batch_); !r) return r;
    if (rows < blockSize_) return {};
    lastTime_ = times_[rows - 1];
    lastId_ = ids_[rows - 1];
  }
}

size_t RawEntryWalk::fetchBatch(bool first) {
  // SQLite would otherwise walk rle_unique by property and sort every batch; the unary plus keeps
  // it on the time index, whose order (time, rowid) is exactly the order we deliver.
  std::string sql = "SELECT \"id\", \"visitor\", " + timeAsText(dialect_, "\"time\"") +
                    ", \"status\", \"method\", \"page\", \"query\", \"referrer\" FROM "
                    "\"raw_log_entries\" WHERE " +
                    (dialect_ == Dialect::kSqlite ? "+" : "") +
                    "\"property\" = :p AND \"time\" <= :to AND ";
  // A later batch starts its index range at the last time delivered, not at `from`: engines use
  // one lower bound of the range, and the keyset condition alone would rescan every earlier row.
  if (first) {
    sql += "\"time\" >= :from";
  } else {
    sql += "\"time\" >= :lt AND (\"time\" > :lt2 OR (\"time\" = :lt3 AND \"id\" > :lid))";
  }
  sql += " ORDER BY \"time\", \"id\" LIMIT :n";

  if (dialect_ == Dialect::kSqlite) return fetchBatchSqlite(first, sql);

  for (auto* v : {&ids_, &visitors_, &statuses_, &pages_}) v->resize(blockSize_);
  for (auto* v : {&times_, &methods_, &queries_, &referrers_}) v->resize(blockSize_);
  for (auto* v : {&timeInd_, &queryInd_, &refInd_}) v->resize(blockSize_);
  std::string lastTime2 = lastTime_, lastTime3 = lastTime_;
  soci::details::prepare_temp_type p = (conn_.sql().prepare << sql);
  p, into(ids_), into(visitors_), into(times_, timeInd_), into(statuses_), into(methods_),
      into(pages_), into(queries_, queryInd_), into(referrers_, refInd_), use(property_, "p"),
      use(to_, "to");
  if (first) p, use(from_, "from");
  if (!first) p, use(lastTime_, "lt"), use(lastTime2, "lt2"), use(lastTime3, "lt3"), use(lastId_, "lid");
  p, use(limit_, "n");
  soci::statement st(p);
  st.execute(true);
  return st.got_data() ? ids_.size() : 0;
}

// The month a report page reads is hundreds of thousands of rows, and SOCI's SQLite backend
// copies every value twice on the way; reading the rows straight from SQLite saves a quarter of
// the walk (0.92 s to 0.67 s for 280,000 entries). Only this statement is worth it: the related
// rows are few.
size_t RawEntryWalk::fetchBatchSqlite(bool first, const std::string& sql) {
  using namespace sqlite_api;  // SOCI declares SQLite's C interface in this namespace
  sqlite3* db = static_cast<soci::sqlite3_session_backend*>(conn_.sql().get_backend())->conn_;
  sqlite3_stmt* raw = nullptr;
  auto check = [db](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throw soci::soci_error(sqlite3_errmsg(db));
  };
  check(sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &raw, nullptr));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  auto index = [&](const char* name) { return sqlite3_bind_parameter_index(st.get(), name); };
  auto bindText = [&](const char* name, const std::string& value) {
    check(sqlite3_bind_text(st.get(), index(name), value.data(), int(value.size()), SQLITE_TRANSIENT));
  };
  check(sqlite3_bind_int64(st.get(), index(":p"), property_));
  bindText(":to", to_);
  if (first) {
    bindText(":from", from_);
  } else {
    bindText(":lt", lastTime_);
    bindText(":lt2", lastTime_);
    bindText(":lt3", lastTime_);
    check(sqlite3_bind_int64(st.get(), index(":lid"), lastId_));
  }
  check(sqlite3_bind_int64(st.get(), index(":n"), limit_));

  for (auto* v : {&ids_, &visitors_, &statuses_, &pages_}) v->clear();
  for (auto* v : {&times_, &methods_, &queries_, &referrers_}) v->clear();
  for (auto* v : {&timeInd_, &queryInd_, &refInd_}) v->clear();
  auto text = [&](int column, std::vector<std::string>& values, std::vector<soci::indicator>* inds) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), column));
    int size = sqlite3_column_bytes(st.get(), column);
    values.emplace_back(data ? data : "", data ? size_t(size) : 0);
    if (inds) inds->push_back(data ? soci::i_ok : soci::i_null);
  };
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    ids_.push_back(sqlite3_column_int64(st.get(), 0));
    visitors_.push_back(sqlite3_column_int64(st.get(), 1));
    text(2, times_, &timeInd_);
    statuses_.push_back(sqlite3_column_int64(st.get(), 3));
    text(4, methods_, nullptr);
    pages_.push_back(sqlite3_column_int64(st.get(), 5));
    text(6, queries_, &queryInd_);
    text(7, referrers_, &refInd_);
  }
  check(rc);
  return ids_.size();
}

std::string RawEntryWalk::window(std::string_view column) const {
  // Entries of the batch before that share the first time may add a few rows; they are harmless.
  return "SELECT e.\"" + std::string(column) + "\" FROM \"raw_log_entries\" e WHERE " +
         (dialect_ == Dialect::kSqlite ? "+" : "") +
         "e.\"property\" = :p AND e.\"time\" >= :wf AND e.\"time\" <= :wt";
}

void RawEntryWalk::loadUserAgents() {
  std::vector<long long> ids(kFetchChunk);
  TextColumns cols(8);
  soci::statement st =
      (conn_.sql().prepare
           << "SELECT \"id\", \"value\", \"operating_system\", \"operating_system_version\", "
              "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", \"device_bits\" "
              "FROM \"user_agents\" WHERE \"id\" IN (SELECT v.\"user_agent\" FROM \"visitors\" v "
              "WHERE v.\"id\" IN (" + window("visitor") + "))",
       into(ids), into(cols.values[0], cols.inds[0]), into(cols.values[1], cols.inds[1]),
       into(cols.values[2], cols.inds[2]), into(cols.values[3], cols.inds[3]),
       into(cols.values[4], cols.inds[4]), into(cols.values[5], cols.inds[5]),
       into(cols.values[6], cols.inds[6]), into(cols.values[7], cols.inds[7]),
       use(property_, "p"), use(windowFrom_, "wf"), use(windowTo_, "wt"));
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (userAgents_.contains(ids[i])) continue;
      userAgents_.emplace(ids[i], std::make_shared<UserAgent>(UserAgent{
                                      ids[i], cols.get(0, i), cols.get(1, i), cols.get(2, i),
                                      cols.get(3, i), cols.get(4, i), cols.get(5, i),
                                      cols.get(6, i), cols.get(7, i)}));
    }
    ids.resize(kFetchChunk);
    cols.resize();
  }
}

void RawEntryWalk::loadVisitors() {
  std::vector<long long> ids(kFetchChunk), userAgents(kFetchChunk), resourceViews(kFetchChunk);
  TextColumns cols(6);
  soci::statement st =
      (conn_.sql().prepare << "SELECT v.\"id\", v.\"user_agent\", v.\"resource_views\", "
                              "v.\"address\", " + timeAsText(dialect_, "v.\"first_seen\"") +
                                  ", v.\"country\", v.\"country_code\", v.\"region\", v.\"city\" "
                                  "FROM \"visitors\" v WHERE v.\"id\" IN (" + window("visitor") + ")",
       into(ids), into(userAgents), into(resourceViews), into(cols.values[0], cols.inds[0]),
       into(cols.values[1], cols.inds[1]), into(cols.values[2], cols.inds[2]),
       into(cols.values[3], cols.inds[3]), into(cols.values[4], cols.inds[4]),
       into(cols.values[5], cols.inds[5]), use(property_, "p"), use(windowFrom_, "wf"),
       use(windowTo_, "wt"));
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (visitorRecords_.contains(ids[i])) continue;
      auto v = std::make_shared<Visitor>();
      v->ID = ids[i];
      v->UserAgentID = userAgents[i];
      v->ResourceViews = resourceViews[i];
      v->Address = cols.get(0, i);
      v->FirstSeen = parseTime(cols.values[1][i], cols.inds[1][i]);
      v->Country = cols.get(2, i);
      v->CountryCode = cols.get(3, i);
      v->Region = cols.get(4, i);
      v->City = cols.get(5, i);
      if (auto ua = userAgents_.find(v->UserAgentID); ua != userAgents_.end()) v->UserAgent = ua->second;
      visitorRecords_.emplace(v->ID, std::move(v));
    }
    for (auto* v : {&ids, &userAgents, &resourceViews}) v->resize(kFetchChunk);
    cols.resize();
  }
}

void RawEntryWalk::loadPages() {
  std::vector<long long> ids(kFetchChunk);
  TextColumns cols(1);
  soci::statement st = (conn_.sql().prepare << "SELECT \"id\", \"path\" FROM \"pages\" WHERE "
                                               "\"id\" IN (" + window("page") + ")",
                        into(ids), into(cols.values[0], cols.inds[0]), use(property_, "p"),
                        use(windowFrom_, "wf"), use(windowTo_, "wt"));
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (!pageRecords_.contains(ids[i]))
        pageRecords_.emplace(ids[i], std::make_shared<Page>(Page{ids[i], cols.get(0, i)}));
    ids.resize(kFetchChunk);
    cols.resize();
  }
}

void RawEntryWalk::assemble(size_t rows) {
  batch_.clear();
  for (size_t i = 0; i < rows; ++i) {
    RawLogEntry e;
    e.ID = ids_[i];
    e.PropertyID = property_;
    e.VisitorID = visitors_[i];
    if (timeInd_[i] != soci::i_null) e.Time = parseTime(times_[i], timeInd_[i]);
    e.Status = statuses_[i];
    e.Method = methods_[i];
    e.PageID = pages_[i];
    e.Query = textOrEmpty(queries_[i], queryInd_[i]);
    e.Referrer = textOrEmpty(referrers_[i], refInd_[i]);
    if (auto v = visitorRecords_.find(e.VisitorID); v != visitorRecords_.end()) e.Visitor = v->second;
    if (auto p = pageRecords_.find(e.PageID); p != pageRecords_.end()) e.Page = p->second;
    batch_.push_back(std::move(e));
  }
}

}  // namespace hitloom::database
