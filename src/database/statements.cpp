#include "database/statements.h"

#include <unordered_map>

#include <fmt/format.h>

#include "database/schema.h"

namespace hitloom::database {
namespace {

using soci::into;
using soci::use;

constexpr std::string_view kRecordNotFound = "record not found";

// Rows fetched per round trip by the bulk reads that have no caller-given batch size.
constexpr size_t kFetchChunk = 2000;

std::string text(std::string_view s) { return std::string(s); }

// Times as the engines take them in parameters. SQLite keeps our text form (which sorts like
// time); PostgreSQL and MySQL keep microseconds in their own timestamp types, so the fraction is
// cut there and the offset, always +00:00, left out.
std::string serverTimeText(TimePoint t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  std::string s = FormatStoredTime(micros);
  return s.substr(0, s.size() - 6);
}

TimePoint parseTime(const std::string& s, soci::indicator ind) {
  if (ind == soci::i_null) return TimePoint{};
  return ParseStoredTime(s).value_or(TimePoint{});
}

std::string textOrEmpty(const std::string& s, soci::indicator ind) {
  return ind == soci::i_null ? std::string() : s;
}

}  // namespace

// A prepared statement with its bound variables.
struct Statements::Hot {
  struct InsertEntry {
    long long property, visitor, status, page;
    std::string time, method, query, referrer;
    soci::statement st;
    InsertEntry(soci::session& sql, const std::string& text)
        : st((sql.prepare << text, use(property, "property"), use(visitor, "visitor"),
              use(time, "time"), use(status, "status"), use(method, "method"),
              use(page, "page"), use(query, "query"), use(referrer, "referrer"))) {}
  };
  struct FindVisitor {
    std::string address;
    long long userAgent, id;
    soci::indicator ind;
    soci::statement st;
    FindVisitor(soci::session& sql, const std::string& text)
        : st((sql.prepare << text, use(address, "address"), use(userAgent, "ua"), into(id, ind))) {}
  };
  struct UpdateVisitor {
    long long resourceViews, id;
    std::string seen;
    soci::statement st;
    UpdateVisitor(soci::session& sql, const std::string& text)
        : st((sql.prepare << text, use(resourceViews, "rv"), use(seen, "seen"), use(id, "id"))) {}
  };
  struct FindByText {
    std::string value;
    long long id;
    soci::indicator ind;
    soci::statement st;
    FindByText(soci::session& sql, const std::string& text, bool digestParam)
        : st(prepare(sql, text, digestParam)) {}
    soci::details::prepare_temp_type prepare(soci::session& sql, const std::string& text,
                                             bool digestParam) {
      soci::details::prepare_temp_type p = (sql.prepare << text);
      p, use(value, "v");
      if (digestParam) p, use(value, "v_digest");
      p, into(id, ind);
      return p;
    }
  };

  std::optional<InsertEntry> insertEntry;
  std::optional<FindVisitor> findVisitor;
  std::optional<UpdateVisitor> updateVisitor;
  std::optional<FindByText> findPage;
  std::optional<FindByText> findUserAgent;
};

Statements::Statements(Connection& conn) : conn_(conn), hot_(std::make_unique<Hot>()) {}
Statements::~Statements() = default;

std::string Statements::timeParam(TimePoint t) const {
  return conn_.dialect() == Dialect::kSqlite ? FormatStoredTime(t) : serverTimeText(t);
}

Result<int64_t> Statements::InsertProperty(std::string_view name) {
  long long id = 0;
  std::string n = text(name);
  conn_.sql() << "INSERT INTO \"properties\" (\"name\") VALUES (:name) RETURNING \"id\"",
      use(n, "name"), into(id);
  return id;
}

Result<Property> Statements::PropertyByName(std::string_view name) {
  long long id = 0;
  soci::indicator ind = soci::i_null;
  std::string n = text(name);
  conn_.sql() << "SELECT \"id\" FROM \"properties\" WHERE \"name\" = :name ORDER BY \"id\" LIMIT 1",
      use(n, "name"), into(id, ind);
  if (!conn_.sql().got_data() || ind == soci::i_null) return Fail(std::string(kRecordNotFound));
  return Property{id, n};
}

Result<Property> Statements::PropertyById(int64_t id) {
  long long key = id;
  std::string name;
  soci::indicator ind = soci::i_null;
  conn_.sql() << "SELECT \"name\" FROM \"properties\" WHERE \"id\" = :id", use(key, "id"),
      into(name, ind);
  if (!conn_.sql().got_data()) return Fail(std::string(kRecordNotFound));
  return Property{id, textOrEmpty(name, ind)};
}

Result<std::vector<Property>> Statements::AllProperties() {
  std::vector<Property> out;
  std::vector<long long> ids(kFetchChunk);
  std::vector<std::string> names(kFetchChunk);
  std::vector<soci::indicator> inds(kFetchChunk);
  soci::statement st = (conn_.sql().prepare << "SELECT \"id\", \"name\" FROM \"properties\"",
                        into(ids), into(names, inds));
  st.execute();
  while (st.fetch()) {
    for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], textOrEmpty(names[i], inds[i])});
    ids.resize(kFetchChunk), names.resize(kFetchChunk), inds.resize(kFetchChunk);
  }
  return out;
}

Result<std::optional<int64_t>> Statements::FindUserAgent(std::string_view value) {
  if (!hot_->findUserAgent)
    hot_->findUserAgent.emplace(
        conn_.sql(),
        "SELECT \"id\" FROM \"user_agents\" WHERE " +
            TextKeyCondition(conn_.dialect(), "value", "v") + " ORDER BY \"id\" LIMIT 1",
        conn_.dialect() == Dialect::kPostgres);
  auto& s = *hot_->findUserAgent;
  s.value = text(value);
  s.ind = soci::i_null;
  if (!s.st.execute(true) || s.ind == soci::i_null) return std::optional<int64_t>();
  return std::optional<int64_t>(s.id);
}

Result<int64_t> Statements::InsertUserAgent(const UserAgent& r) {
  long long id = 0;
  conn_.sql() << "INSERT INTO \"user_agents\" (\"value\", \"operating_system\", "
                 "\"operating_system_version\", \"browser\", \"browser_version\", \"device_type\", "
                 "\"device_arch\", \"device_bits\") VALUES (:v, :os, :osv, :b, :bv, :dt, :da, :db) "
                 "RETURNING \"id\"",
      use(r.Value, "v"), use(r.OperatingSystem, "os"), use(r.OperatingSystemVersion, "osv"),
      use(r.Browser, "b"), use(r.BrowserVersion, "bv"), use(r.DeviceType, "dt"),
      use(r.DeviceArch, "da"), use(r.DeviceBits, "db"), into(id);
  return id;
}

Result<std::optional<int64_t>> Statements::FindVisitor(std::string_view address,
                                                       int64_t userAgent) {
  if (!hot_->findVisitor)
    hot_->findVisitor.emplace(conn_.sql(),
                              "SELECT \"id\" FROM \"visitors\" WHERE \"address\" = :address AND "
                              "\"user_agent\" = :ua ORDER BY \"id\" LIMIT 1");
  auto& s = *hot_->findVisitor;
  s.address = text(address);
  s.userAgent = userAgent;
  s.ind = soci::i_null;
  if (!s.st.execute(true) || s.ind == soci::i_null) return std::optional<int64_t>();
  return std::optional<int64_t>(s.id);
}

Result<int64_t> Statements::InsertVisitor(std::string_view address, int64_t userAgent,
                                          int64_t resourceViews, TimePoint seen) {
  long long id = 0, ua = userAgent, rv = resourceViews;
  std::string a = text(address), t = timeParam(seen);
  conn_.sql() << "INSERT INTO \"visitors\" (\"address\", \"user_agent\", \"resource_views\", "
                 "\"first_seen\", \"country\", \"country_code\", \"region\", \"city\") VALUES "
                 "(:a, :ua, :rv, :seen, '', '', '', '') RETURNING \"id\"",
      use(a, "a"), use(ua, "ua"), use(rv, "rv"), use(t, "seen"), into(id);
  return id;
}

Result<void> Statements::UpdateVisitor(int64_t id, int64_t resourceViews, TimePoint seen) {
  if (!hot_->updateVisitor) {
    // SQLite's min() compares the stored texts, which order like the times they hold.
    std::string earlier = conn_.dialect() == Dialect::kSqlite ? "min(\"first_seen\", :seen)"
                          : conn_.dialect() == Dialect::kPostgres
                              ? "LEAST(\"first_seen\", CAST(:seen AS timestamp(6)))"
                              : "LEAST(\"first_seen\", CAST(:seen AS datetime(6)))";
    hot_->updateVisitor.emplace(
        conn_.sql(), "UPDATE \"visitors\" SET \"resource_views\" = \"resource_views\" + :rv, "
                     "\"first_seen\" = " + earlier + " WHERE \"id\" = :id");
  }
  auto& s = *hot_->updateVisitor;
  s.resourceViews = resourceViews;
  s.seen = timeParam(seen);
  s.id = id;
  s.st.execute(true);
  return {};
}

Result<void> Statements::UpdateVisitorGeolocation(int64_t id, std::string_view country,
                                                  std::string_view countryCode,
                                                  std::string_view region, std::string_view city) {
  long long key = id;
  std::string c = text(country), cc = text(countryCode), r = text(region), ci = text(city);
  conn_.sql() << "UPDATE \"visitors\" SET \"country\" = :c, \"country_code\" = :cc, \"region\" = "
                 ":r, \"city\" = :ci WHERE \"id\" = :id",
      use(c, "c"), use(cc, "cc"), use(r, "r"), use(ci, "ci"), use(key, "id");
  return {};
}

Result<std::optional<int64_t>> Statements::FindPage(std::string_view path) {
  if (!hot_->findPage)
    hot_->findPage.emplace(conn_.sql(),
                           "SELECT \"id\" FROM \"pages\" WHERE " +
                               TextKeyCondition(conn_.dialect(), "path", "v") +
                               " ORDER BY \"id\" LIMIT 1",
                           conn_.dialect() == Dialect::kPostgres);
  auto& s = *hot_->findPage;
  s.value = text(path);
  s.ind = soci::i_null;
  if (!s.st.execute(true) || s.ind == soci::i_null) return std::optional<int64_t>();
  return std::optional<int64_t>(s.id);
}

Result<int64_t> Statements::InsertPage(std::string_view path) {
  long long id = 0;
  std::string p = text(path);
  conn_.sql() << "INSERT INTO \"pages\" (\"path\") VALUES (:p) RETURNING \"id\"", use(p, "p"),
      into(id);
  return id;
}

Result<bool> Statements::InsertRawLogEntry(const RawLogEntry& e) {
  if (!hot_->insertEntry) {
    // A repeated entry must not fail: PostgreSQL would abort the whole transaction. MySQL's
    // IGNORE also swallows other refusals, so its warnings are checked below.
    const char* columns =
        "\"raw_log_entries\" (\"property\", \"visitor\", \"time\", \"status\", \"method\", "
        "\"page\", \"query\", \"referrer\") VALUES (:property, :visitor, :time, :status, :method, "
        ":page, :query, :referrer)";
    hot_->insertEntry.emplace(conn_.sql(), conn_.dialect() == Dialect::kMysql
                                               ? fmt::format("INSERT IGNORE INTO {}", columns)
                                               : fmt::format("INSERT INTO {} ON CONFLICT DO NOTHING", columns));
  }
  auto& s = *hot_->insertEntry;
  s.property = e.PropertyID;
  s.visitor = e.VisitorID;
  s.time = timeParam(*e.Time);
  s.status = e.Status;
  s.method = e.Method;
  s.page = e.PageID;
  s.query = e.Query;
  s.referrer = e.Referrer;
  s.st.execute(true);
  if (s.st.get_affected_rows() > 0) return true;
  if (auto refusal = conn_.RefusalOtherThanDuplicate()) return Fail(*refusal);
  return false;
}

Result<void> Statements::WalkRawEntries(int64_t property, TimePoint from, TimePoint to,
                                        int64_t blockSize, const RawEntriesCallback& cb) {
  Dialect d = conn_.dialect();
  std::string timeText = d == Dialect::kSqlite     ? "\"time\""
                         : d == Dialect::kPostgres ? "CAST(\"time\" AS text)"
                                                   : "CAST(\"time\" AS CHAR)";
  std::string firstSeenText = d == Dialect::kSqlite     ? "v.\"first_seen\""
                              : d == Dialect::kPostgres ? "CAST(v.\"first_seen\" AS text)"
                                                        : "CAST(v.\"first_seen\" AS CHAR)";
  // SQLite would otherwise walk rle_unique by property and sort every batch; the unary plus keeps
  // it on the time index, whose order (time, rowid) is exactly the order we deliver.
  const std::string propertyColumn = d == Dialect::kSqlite ? "+\"property\"" : "\"property\"";
  const std::string select =
      "SELECT \"id\", \"visitor\", " + timeText +
      ", \"status\", \"method\", \"page\", \"query\", \"referrer\" FROM \"raw_log_entries\" "
      "WHERE " + propertyColumn + " = :p AND \"time\" >= :from AND \"time\" <= :to";
  const std::string order = " ORDER BY \"time\", \"id\" LIMIT :n";

  size_t n = static_cast<size_t>(std::max<int64_t>(blockSize, 1));
  long long prop = property, limit = static_cast<long long>(n), lastId = 0;
  std::string fromText = timeParam(from), toText = timeParam(to), lastTime, lastTime2;
  std::vector<long long> ids(n), visitors(n), statuses(n), pages(n);
  std::vector<std::string> times(n), methods(n), queries(n), referrers(n);
  std::vector<soci::indicator> timeInd(n), queryInd(n), refInd(n);

  auto makeStatement = [&](bool first) {
    soci::details::prepare_temp_type p =
        (conn_.sql().prepare << select +
                                    (first ? std::string()
                                           : " AND (\"time\" > :lt OR (\"time\" = :lt2 AND \"id\" > :lid))") +
                                    order);
    p, into(ids), into(visitors), into(times, timeInd), into(statuses), into(methods),
        into(pages), into(queries, queryInd), into(referrers, refInd), use(prop, "p"),
        use(fromText, "from"), use(toText, "to");
    if (!first) p, use(lastTime, "lt"), use(lastTime2, "lt2"), use(lastId, "lid");
    p, use(limit, "n");
    return soci::statement(p);
  };
  soci::statement firstBatch = makeStatement(true);
  soci::statement nextBatch = makeStatement(false);

  // Related records of the walk, shared by every entry that names them.
  std::unordered_map<long long, std::shared_ptr<const UserAgent>> userAgents;
  std::unordered_map<long long, std::shared_ptr<const Visitor>> visitorRecords;
  std::unordered_map<long long, std::shared_ptr<const Page>> pageRecords;
  std::vector<RawLogEntry> batch;

  for (bool first = true;; first = false) {
    for (auto* v : {&ids, &visitors, &statuses, &pages}) v->resize(n);
    for (auto* v : {&times, &methods, &queries, &referrers}) v->resize(n);
    for (auto* v : {&timeInd, &queryInd, &refInd}) v->resize(n);
    (first ? firstBatch : nextBatch).execute(true);
    size_t rows = ids.size();
    if (!(first ? firstBatch : nextBatch).got_data()) rows = 0;
    if (rows == 0) return {};

    // The related rows of this batch: those named by entries between its first and last time.
    // Entries of the previous batch at the first time may add a few rows; they are harmless.
    std::string windowFrom = times[0], windowTo = times[rows - 1];
    std::string window =
        "SELECT e.\"visitor\" FROM \"raw_log_entries\" e WHERE " + std::string(d == Dialect::kSqlite ? "+" : "") + "e.\"property\" = :p AND "
        "e.\"time\" >= :wf AND e.\"time\" <= :wt";
    {
      std::vector<long long> uaIds(kFetchChunk);
      std::vector<std::string> cols[8];
      std::vector<soci::indicator> inds[8];
      for (int i = 0; i < 8; ++i) cols[i].resize(kFetchChunk), inds[i].resize(kFetchChunk);
      soci::statement st =
          (conn_.sql().prepare
               << "SELECT \"id\", \"value\", \"operating_system\", \"operating_system_version\", "
                  "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", "
                  "\"device_bits\" FROM \"user_agents\" WHERE \"id\" IN (SELECT v.\"user_agent\" "
                  "FROM \"visitors\" v WHERE v.\"id\" IN (" + window + "))",
           into(uaIds), into(cols[0], inds[0]), into(cols[1], inds[1]), into(cols[2], inds[2]),
           into(cols[3], inds[3]), into(cols[4], inds[4]), into(cols[5], inds[5]),
           into(cols[6], inds[6]), into(cols[7], inds[7]), use(prop, "p"), use(windowFrom, "wf"),
           use(windowTo, "wt"));
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < uaIds.size(); ++i) {
          if (userAgents.contains(uaIds[i])) continue;
          auto ua = std::make_shared<UserAgent>();
          ua->ID = uaIds[i];
          std::string* fields[8] = {&ua->Value, &ua->OperatingSystem, &ua->OperatingSystemVersion,
                                    &ua->Browser, &ua->BrowserVersion, &ua->DeviceType,
                                    &ua->DeviceArch, &ua->DeviceBits};
          for (int f = 0; f < 8; ++f) *fields[f] = textOrEmpty(cols[f][i], inds[f][i]);
          userAgents.emplace(ua->ID, std::move(ua));
        }
        uaIds.resize(kFetchChunk);
        for (int i = 0; i < 8; ++i) cols[i].resize(kFetchChunk), inds[i].resize(kFetchChunk);
      }
    }
    {
      std::vector<long long> vIds(kFetchChunk), vUa(kFetchChunk), vRv(kFetchChunk);
      std::vector<std::string> cols[6];
      std::vector<soci::indicator> inds[6];
      for (int i = 0; i < 6; ++i) cols[i].resize(kFetchChunk), inds[i].resize(kFetchChunk);
      soci::statement st =
          (conn_.sql().prepare << "SELECT v.\"id\", v.\"user_agent\", v.\"resource_views\", "
                                  "v.\"address\", " + firstSeenText +
                                      ", v.\"country\", v.\"country_code\", v.\"region\", "
                                      "v.\"city\" FROM \"visitors\" v WHERE v.\"id\" IN (" +
                                      window + ")",
           into(vIds), into(vUa), into(vRv), into(cols[0], inds[0]), into(cols[1], inds[1]),
           into(cols[2], inds[2]), into(cols[3], inds[3]), into(cols[4], inds[4]),
           into(cols[5], inds[5]), use(prop, "p"), use(windowFrom, "wf"), use(windowTo, "wt"));
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < vIds.size(); ++i) {
          if (visitorRecords.contains(vIds[i])) continue;
          auto v = std::make_shared<Visitor>();
          v->ID = vIds[i];
          v->UserAgentID = vUa[i];
          v->ResourceViews = vRv[i];
          v->Address = textOrEmpty(cols[0][i], inds[0][i]);
          v->FirstSeen = parseTime(cols[1][i], inds[1][i]);
          v->Country = textOrEmpty(cols[2][i], inds[2][i]);
          v->CountryCode = textOrEmpty(cols[3][i], inds[3][i]);
          v->Region = textOrEmpty(cols[4][i], inds[4][i]);
          v->City = textOrEmpty(cols[5][i], inds[5][i]);
          if (auto ua = userAgents.find(vUa[i]); ua != userAgents.end()) v->UserAgent = ua->second;
          visitorRecords.emplace(v->ID, std::move(v));
        }
        vIds.resize(kFetchChunk), vUa.resize(kFetchChunk), vRv.resize(kFetchChunk);
        for (int i = 0; i < 6; ++i) cols[i].resize(kFetchChunk), inds[i].resize(kFetchChunk);
      }
    }
    {
      std::vector<long long> pIds(kFetchChunk);
      std::vector<std::string> paths(kFetchChunk);
      std::vector<soci::indicator> pInd(kFetchChunk);
      std::string pageWindow = window;
      pageWindow.replace(pageWindow.find("e.\"visitor\""), 11, "e.\"page\"");
      soci::statement st =
          (conn_.sql().prepare << "SELECT \"id\", \"path\" FROM \"pages\" WHERE \"id\" IN (" +
                                      pageWindow + ")",
           into(pIds), into(paths, pInd), use(prop, "p"), use(windowFrom, "wf"),
           use(windowTo, "wt"));
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < pIds.size(); ++i)
          if (!pageRecords.contains(pIds[i]))
            pageRecords.emplace(pIds[i], std::make_shared<Page>(Page{pIds[i], textOrEmpty(paths[i], pInd[i])}));
        pIds.resize(kFetchChunk), paths.resize(kFetchChunk), pInd.resize(kFetchChunk);
      }
    }

    batch.clear();
    for (size_t i = 0; i < rows; ++i) {
      RawLogEntry e;
      e.ID = ids[i];
      e.PropertyID = property;
      e.VisitorID = visitors[i];
      if (timeInd[i] != soci::i_null) e.Time = parseTime(times[i], timeInd[i]);
      e.Status = statuses[i];
      e.Method = methods[i];
      e.PageID = pages[i];
      e.Query = textOrEmpty(queries[i], queryInd[i]);
      e.Referrer = textOrEmpty(referrers[i], refInd[i]);
      if (auto v = visitorRecords.find(e.VisitorID); v != visitorRecords.end()) e.Visitor = v->second;
      if (auto p = pageRecords.find(e.PageID); p != pageRecords.end()) e.Page = p->second;
      batch.push_back(std::move(e));
    }
    if (auto r = cb(batch); !r) return r;
    if (rows < n) return {};
    lastTime = times[rows - 1];
    lastTime2 = lastTime;
    lastId = ids[rows - 1];
  }
}

Result<void> Statements::WalkUserAgents(int64_t blockSize, const UserAgentsCallback& cb) {
  size_t n = static_cast<size_t>(std::max<int64_t>(blockSize, 1));
  long long lastId = std::numeric_limits<long long>::min(), limit = static_cast<long long>(n);
  std::vector<long long> ids(n);
  std::vector<std::string> cols[8];
  std::vector<soci::indicator> inds[8];
  soci::statement st =
      (conn_.sql().prepare
           << "SELECT \"id\", \"value\", \"operating_system\", \"operating_system_version\", "
              "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", \"device_bits\" "
              "FROM \"user_agents\" WHERE \"id\" > :last ORDER BY \"id\" LIMIT :n",
       into(ids), into(cols[0], inds[0]), into(cols[1], inds[1]), into(cols[2], inds[2]),
       into(cols[3], inds[3]), into(cols[4], inds[4]), into(cols[5], inds[5]),
       into(cols[6], inds[6]), into(cols[7], inds[7]), use(lastId, "last"), use(limit, "n"));
  std::vector<UserAgent> batch;
  for (;;) {
    ids.resize(n);
    for (int i = 0; i < 8; ++i) cols[i].resize(n), inds[i].resize(n);
    st.execute(true);
    size_t rows = st.got_data() ? ids.size() : 0;
    if (rows == 0) return {};
    batch.assign(rows, UserAgent{});
    for (size_t i = 0; i < rows; ++i) {
      UserAgent& ua = batch[i];
      ua.ID = ids[i];
      std::string* fields[8] = {&ua.Value, &ua.OperatingSystem, &ua.OperatingSystemVersion,
                                &ua.Browser, &ua.BrowserVersion, &ua.DeviceType, &ua.DeviceArch,
                                &ua.DeviceBits};
      for (int f = 0; f < 8; ++f) *fields[f] = textOrEmpty(cols[f][i], inds[f][i]);
    }
    if (auto r = cb(batch); !r) return r;
    if (rows < n) return {};
    lastId = ids[rows - 1];
  }
}

Result<void> Statements::DeleteUserAgents(std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  std::vector<long long> keys(ids.begin(), ids.end());
  std::string placeholders;
  for (size_t i = 0; i < keys.size(); ++i)
    placeholders += fmt::format("{}:id{}", i ? ", " : "", i);
  soci::statement st(conn_.sql());
  for (size_t i = 0; i < keys.size(); ++i) st.exchange(use(keys[i], fmt::format("id{}", i)));
  st.alloc();
  st.prepare("DELETE FROM \"user_agents\" WHERE \"id\" IN (" + placeholders + ")");
  st.define_and_bind();
  st.execute(true);
  return {};
}

}  // namespace hitloom::database
