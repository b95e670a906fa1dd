#include "database/statements.h"

#include <fmt/format.h>

#include <unordered_map>

#include "database/page_request_walk.h"
#include "database/schema.h"
#include "database/traffic_sql.h"

namespace hitloom::database {
namespace {

using soci::into;
using soci::use;

constexpr std::string_view kRecordNotFound = "record not found";

// Rows fetched per round trip by the bulk reads that have no caller-given batch size.
constexpr size_t kFetchChunk = 2000;

std::string textOrEmpty(const std::string& s, soci::indicator ind) {
  return ind == soci::i_null ? std::string() : s;
}

}  // namespace

// A prepared statement with its bound variables.
struct Statements::Hot {
  struct FindVisitor {
    std::string address;
    long long userAgent, id;
    soci::indicator ind;
    soci::statement st;
    FindVisitor(soci::session& sql, const std::string& text)
        : st((sql.prepare << text, use(address, "address"), use(userAgent, "ua"), into(id, ind))) {}
  };
  struct InsertVisitor {
    std::string address, seen, country, countryCode, region, city;
    long long userAgent, resourceViews, id;
    soci::statement st;
    InsertVisitor(soci::session& sql, const std::string& text)
        : st((sql.prepare << text, use(address, "address"), use(userAgent, "ua"),
              use(resourceViews, "rv"), use(seen, "seen"), use(country, "c"),
              use(countryCode, "cc"), use(region, "r"), use(city, "ci"), into(id))) {}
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

  std::optional<FindVisitor> findVisitor;
  std::optional<InsertVisitor> insertVisitor;
  std::optional<UpdateVisitor> updateVisitor;
  std::optional<FindByText> findPage;
  std::optional<FindByText> findUserAgent;
};

Statements::Statements(Connection& conn) : conn_(conn), hot_(std::make_unique<Hot>()) {}
Statements::~Statements() = default;

std::string Statements::text(std::string_view s) const { return conn_.engine().StorableText(s); }

std::string Statements::timeParam(TimePoint t) const { return conn_.engine().TimeParam(t); }

BulkWriter& Statements::bulk() {
  if (!bulk_) bulk_ = conn_.engine().NewBulkWriter(conn_, *this);
  return *bulk_;
}

int64_t Statements::InsertProperty(std::string_view name) {
  long long id = 0;
  std::string n = text(name);
  conn_.sql() << "INSERT INTO \"properties\" (\"name\") VALUES (:name) RETURNING \"id\"",
      use(n, "name"), into(id);
  return id;
}

Property Statements::PropertyByName(std::string_view name) {
  long long id = 0;
  soci::indicator ind = soci::i_null;
  std::string n = text(name);
  conn_.sql() << "SELECT \"id\" FROM \"properties\" WHERE \"name\" = :name ORDER BY \"id\" LIMIT 1",
      use(n, "name"), into(id, ind);
  if (!conn_.sql().got_data() || ind == soci::i_null)
    throw EngineFailure(Error::NotFound(std::string(kRecordNotFound)));
  return Property{id, n};
}

Property Statements::PropertyById(int64_t id) {
  long long key = id;
  std::string name;
  soci::indicator ind = soci::i_null;
  conn_.sql() << "SELECT \"name\" FROM \"properties\" WHERE \"id\" = :id", use(key, "id"),
      into(name, ind);
  if (!conn_.sql().got_data()) throw EngineFailure(Error::NotFound(std::string(kRecordNotFound)));
  return Property{id, textOrEmpty(name, ind)};
}

int64_t Statements::LatestEntryId(std::optional<int64_t> property, int64_t after) {
  long long latest = 0, from = after, key = property.value_or(0);
  soci::indicator ind = soci::i_null;
  if (property) {
    // "+ 0" keeps the planners off the index that starts with the property, which would visit
    // every entry of it; the primary key's range visits only the entries after `after`.
    conn_.sql() << "SELECT MAX(\"id\") FROM \"raw_log_entries\" WHERE \"id\" > :after AND "
                   "\"property\" + 0 = :property",
        use(from, "after"), use(key, "property"), into(latest, ind);
  } else {
    conn_.sql() << "SELECT MAX(\"id\") FROM \"raw_log_entries\" WHERE \"id\" > :after",
        use(from, "after"), into(latest, ind);
  }
  if (ind == soci::i_null) return after;
  return int64_t(latest);
}

std::vector<Property> Statements::AllProperties() {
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

std::optional<int64_t> Statements::FindUserAgent(std::string_view value) {
  if (!hot_->findUserAgent)
    hot_->findUserAgent.emplace(conn_.sql(),
                                "SELECT \"id\" FROM \"user_agents\" WHERE " +
                                    conn_.engine().TextKeyCondition("value", "v") +
                                    " ORDER BY \"id\" LIMIT 1",
                                conn_.engine().TextKeyBindsDigest());
  auto& s = *hot_->findUserAgent;
  s.value = text(value);
  s.ind = soci::i_null;
  if (!s.st.execute(true) || s.ind == soci::i_null) return std::optional<int64_t>();
  return std::optional<int64_t>(s.id);
}

FoundRow Statements::InsertUserAgent(const UserAgent& record) {
  long long id = 0;
  UserAgent r = record;
  for (std::string* field : {&r.Value, &r.OperatingSystem, &r.OperatingSystemVersion, &r.Browser,
                             &r.BrowserVersion, &r.DeviceType, &r.DeviceArch, &r.DeviceBits})
    *field = text(*field);
  // Skipping a conflict instead of failing on it lets two writers make the same row at once: the
  // later one then reads the row the earlier one stored.
  conn_.sql() << conn_.engine().InsertSkippingConflicts(
                     "user_agents",
                     "(\"value\", \"operating_system\", \"operating_system_version\", "
                     "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", "
                     "\"device_bits\") VALUES (:v, :os, :osv, :b, :bv, :dt, :da, :db)") +
                     " RETURNING \"id\"",
      use(r.Value, "v"), use(r.OperatingSystem, "os"), use(r.OperatingSystemVersion, "osv"),
      use(r.Browser, "b"), use(r.BrowserVersion, "bv"), use(r.DeviceType, "dt"),
      use(r.DeviceArch, "da"), use(r.DeviceBits, "db"), into(id);
  if (conn_.sql().got_data()) return FoundRow{id, true};
  if (auto refusal = conn_.RefusalOtherThanDuplicate()) throw soci::soci_error(*refusal);
  // Skipped as a duplicate, so another writer stored it: it must be there now.
  auto found = FindUserAgent(record.Value);
  if (!found) throw EngineFailure(Error(std::string(kRecordNotFound)));
  return FoundRow{*found, false};
}

std::optional<int64_t> Statements::FindVisitor(std::string_view address, int64_t userAgent) {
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

int64_t Statements::InsertVisitor(const Visitor& v) {
  if (!hot_->insertVisitor)
    hot_->insertVisitor.emplace(
        conn_.sql(),
        "INSERT INTO \"visitors\" (\"address\", \"user_agent\", \"resource_views\", "
        "\"first_seen\", \"country\", \"country_code\", \"region\", \"city\") VALUES "
        "(:address, :ua, :rv, :seen, :c, :cc, :r, :ci) RETURNING \"id\"");
  auto& s = *hot_->insertVisitor;
  s.address = text(v.Address);
  s.userAgent = v.UserAgentID;
  s.resourceViews = v.ResourceViews;
  s.seen = timeParam(v.FirstSeen);
  s.country = text(v.Country);
  s.countryCode = text(v.CountryCode);
  s.region = text(v.Region);
  s.city = text(v.City);
  s.st.execute(true);
  // Stepping past the returned row ends the statement. Left open, its savepoint would make SQLite
  // keep the original of every page that later statements of the transaction change, spilling
  // them into a temporary file.
  s.st.fetch();
  return s.id;
}

void Statements::UpdateVisitor(int64_t id, int64_t resourceViews, TimePoint seen) {
  if (!hot_->updateVisitor) {
    const std::string earlier = conn_.engine().EarlierTime("first_seen", ":seen");
    hot_->updateVisitor.emplace(
        conn_.sql(),
        "UPDATE \"visitors\" SET \"resource_views\" = \"resource_views\" + :rv, "
        "\"first_seen\" = " +
            earlier + " WHERE \"id\" = :id");
  }
  auto& s = *hot_->updateVisitor;
  s.resourceViews = resourceViews;
  s.seen = timeParam(seen);
  s.id = id;
  s.st.execute(true);
}

void Statements::UpdateVisitorGeolocation(int64_t id, std::string_view country,
                                          std::string_view countryCode, std::string_view region,
                                          std::string_view city) {
  long long key = id;
  std::string c = text(country), cc = text(countryCode), r = text(region), ci = text(city);
  conn_.sql() << "UPDATE \"visitors\" SET \"country\" = :c, \"country_code\" = :cc, \"region\" = "
                 ":r, \"city\" = :ci WHERE \"id\" = :id",
      use(c, "c"), use(cc, "cc"), use(r, "r"), use(ci, "ci"), use(key, "id");
}

std::optional<int64_t> Statements::FindPage(std::string_view path) {
  if (!hot_->findPage)
    hot_->findPage.emplace(conn_.sql(),
                           "SELECT \"id\" FROM \"pages\" WHERE " +
                               conn_.engine().TextKeyCondition("path", "v") +
                               " ORDER BY \"id\" LIMIT 1",
                           conn_.engine().TextKeyBindsDigest());
  auto& s = *hot_->findPage;
  s.value = text(path);
  s.ind = soci::i_null;
  if (!s.st.execute(true) || s.ind == soci::i_null) return std::optional<int64_t>();
  return std::optional<int64_t>(s.id);
}

FoundRow Statements::InsertPage(std::string_view path) {
  long long id = 0;
  std::string p = text(path);
  conn_.sql() << conn_.engine().InsertSkippingConflicts("pages", "(\"path\") VALUES (:p)") +
                     " RETURNING \"id\"",
      use(p, "p"), into(id);
  if (conn_.sql().got_data()) return FoundRow{id, true};
  if (auto refusal = conn_.RefusalOtherThanDuplicate()) throw soci::soci_error(*refusal);
  // Skipped as a duplicate, so another writer stored it: it must be there now.
  auto found = FindPage(path);
  if (!found) throw EngineFailure(Error(std::string(kRecordNotFound)));
  return FoundRow{*found, false};
}

void Statements::ReadPageRequests(const RequestRange& range,
                                  const std::function<Result<void>(PageRequestSource&)>& use) {
  auto source = conn_.engine().OpenPageRequests(conn_, range);
  // The reader's own failures (a build that stops) leave the way the source's do.
  if (auto used = use(*source); !used) throw EngineFailure(used.error());
}

void Statements::WalkUserAgents(int64_t blockSize, const UserAgentsCallback& cb) {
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
    if (rows == 0) return;
    batch.assign(rows, UserAgent{});
    for (size_t i = 0; i < rows; ++i) {
      UserAgent& ua = batch[i];
      ua.ID = ids[i];
      std::string* fields[8] = {&ua.Value,      &ua.OperatingSystem, &ua.OperatingSystemVersion,
                                &ua.Browser,    &ua.BrowserVersion,  &ua.DeviceType,
                                &ua.DeviceArch, &ua.DeviceBits};
      for (int f = 0; f < 8; ++f) *fields[f] = textOrEmpty(cols[f][i], inds[f][i]);
    }
    if (auto r = cb(batch); !r) throw EngineFailure(r.error());
    if (rows < n) return;
    lastId = ids[rows - 1];
  }
}

void Statements::DeleteUserAgents(std::span<const int64_t> ids) {
  if (ids.empty()) return;
  std::vector<long long> keys(ids.begin(), ids.end());
  std::string placeholders;
  for (size_t i = 0; i < keys.size(); ++i) placeholders += fmt::format("{}:id{}", i ? ", " : "", i);
  soci::statement st(conn_.sql());
  for (size_t i = 0; i < keys.size(); ++i) st.exchange(use(keys[i], fmt::format("id{}", i)));
  st.alloc();
  st.prepare("DELETE FROM \"user_agents\" WHERE \"id\" IN (" + placeholders + ")");
  st.define_and_bind();
  st.execute(true);
}

int64_t Statements::runWithIds(std::string_view sql, std::span<const int64_t> ids) {
  if (ids.empty()) return 0;
  std::vector<long long> keys(ids.begin(), ids.end());
  std::string placeholders;
  for (size_t i = 0; i < keys.size(); ++i) placeholders += fmt::format("{}:id{}", i ? ", " : "", i);
  std::string text(sql);
  text.replace(text.find("{ids}"), 5, "IN (" + placeholders + ")");
  soci::statement st(conn_.sql());
  for (size_t i = 0; i < keys.size(); ++i) st.exchange(use(keys[i], fmt::format("id{}", i)));
  st.alloc();
  st.prepare(text);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

std::vector<int64_t> Statements::selectIds(const std::string& sql, const std::string* param) {
  std::vector<int64_t> out;
  std::vector<long long> ids(kFetchChunk);
  std::string value = param ? *param : std::string();
  soci::statement st = param ? (conn_.sql().prepare << sql, use(value, "p"), into(ids))
                             : (conn_.sql().prepare << sql, into(ids));
  st.execute();
  while (st.fetch()) {
    out.insert(out.end(), ids.begin(), ids.end());
    ids.resize(kFetchChunk);
  }
  return out;
}

std::vector<TrafficCount> Statements::TrafficCounts(const CountRange& range) {
  return ReadTrafficCounts(conn_, range);
}

std::vector<TrafficCount> Statements::BrowserPageViews(std::span<const int64_t> properties,
                                                       std::span<const TimePoint> periods) {
  return ReadBrowserPageViews(conn_, properties, periods);
}

std::vector<KeyedCount> Statements::KeyedCounts(const CountRange& range, Facet facet, bool totals) {
  return ReadKeyedCounts(conn_, range, facet, totals);
}

int64_t Statements::DeleteCountsBefore(TimePoint before) {
  // Only buckets wholly before the cut-off go: a bucket across it still holds newer lines.
  int64_t bucket = BucketOf(before);
  return database::DeleteCountsBefore(conn_, bucket);
}

void Statements::CreateRetentionIndexes() {
  if (auto made = database::CreateRetentionIndexes(conn_); !made) throw EngineFailure(made.error());
}

std::vector<int64_t> Statements::OldEntryIds(TimePoint before, int64_t limit) {
  const std::string time = timeParam(before);
  return selectIds(fmt::format("SELECT \"id\" FROM \"raw_log_entries\" WHERE \"time\" < :p ORDER "
                               "BY \"time\" LIMIT {}",
                               limit),
                   &time);
}

int64_t Statements::DropEntryMonthsBefore(TimePoint before) {
  return conn_.engine().DropEntryMonthsBefore(conn_, before);
}

int64_t Statements::DeleteEntries(std::span<const int64_t> ids) {
  return runWithIds("DELETE FROM \"raw_log_entries\" WHERE \"id\" {ids}", ids);
}

namespace {

// The table of rows that `table` names, and the condition that no row references one of them.
std::pair<std::string_view, std::string> unusedCondition(Unused table) {
  switch (table) {
    case Unused::kVisitors:
      return {"visitors",
              "NOT EXISTS (SELECT 1 FROM \"raw_log_entries\" r WHERE r.\"visitor\" = "
              "\"visitors\".\"id\")"};
    case Unused::kPages:
      return {
          "pages",
          "NOT EXISTS (SELECT 1 FROM \"raw_log_entries\" r WHERE r.\"page\" = \"pages\".\"id\")"};
    case Unused::kUserAgents:
      break;
  }
  return {"user_agents",
          "NOT EXISTS (SELECT 1 FROM \"visitors\" v WHERE v.\"user_agent\" = "
          "\"user_agents\".\"id\")"};
}

}  // namespace

std::vector<int64_t> Statements::UnusedIds(Unused table, int64_t after, int64_t limit) {
  auto [name, unused] = unusedCondition(table);
  return selectIds(fmt::format("SELECT \"id\" FROM \"{}\" WHERE \"id\" > {} AND {} ORDER BY "
                               "\"id\" LIMIT {}",
                               name, after, unused, limit),
                   nullptr);
}

int64_t Statements::DeleteUnused(Unused table, std::span<const int64_t> ids) {
  auto [name, unused] = unusedCondition(table);
  // The condition again: a row that came to be referenced meanwhile must not take its
  // references with it (visitors and user agents cascade).
  return runWithIds(fmt::format("DELETE FROM \"{}\" WHERE \"id\" {{ids}} AND {}", name, unused),
                    ids);
}

std::optional<TimePoint> Statements::EarliestEntryTime() {
  std::string earliest;
  soci::indicator ind = soci::i_null;
  conn_.sql() << "SELECT " + conn_.engine().TimeAsText("MIN(\"time\")") +
                     " FROM \"raw_log_entries\"",
      into(earliest, ind);
  if (ind == soci::i_null) return std::optional<TimePoint>();
  auto parsed = ParseStoredTime(earliest);
  if (!parsed) throw EngineFailure(Error(fmt::format("unreadable entry time \"{}\"", earliest)));
  return parsed;
}

}  // namespace hitloom::database
