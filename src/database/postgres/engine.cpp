#include <fmt/format.h>
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include "database/connection.h"
#include "database/postgres/postgres.h"
#include "database/url.h"

namespace hitloom::database::postgres {
namespace {

// Advisory-lock keys ("hitloom" and a number); advisory locks are per database.
constexpr long long kLockKeys[] = {0x686974'6c6f6f6d'01, 0x686974'6c6f6f6d'02};

void ignoreNotice(void*, const char*) {}

// PostgreSQL refuses a text that is not valid UTF-8 or holds a NUL, which would fail a whole
// import over one byte of a log line. Such bytes become U+FFFD here; other engines store bytes.
std::string validUtf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool valid = len > 0 && i + len <= s.size() && c != 0;
    for (size_t k = 1; valid && k < len; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    if (valid && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// PostgreSQL limits an index row to about 2.7 kB, so long texts are indexed by the SHA-256 of
// their bytes. The digest is declared immutable (the server encoding never changes under a
// database), which an index expression requires; equal digests of different texts are not a
// practical concern.
//
// The first body works in any server encoding. In a UTF-8 database the second gives the same
// bytes (every backslash doubled, then decoded back) from functions that are all immutable, so
// the server inlines it into index expressions and queries instead of calling a function for
// every index entry. Storing entries took 10-25% less time, and refusing duplicates half. Databases
// made with the first body switch over on open; their indexes stay valid, as every digest stays
// the same.
constexpr std::string_view kDigestAnyEncoding = "SELECT sha256(convert_to(t, 'UTF8'))";
constexpr std::string_view kDigestUtf8 =
    R"(SELECT sha256(decode(replace(t, E'\\', E'\\\\'), 'escape')))";

std::string digestFunction(std::string_view body) {
  return fmt::format(
      "CREATE OR REPLACE FUNCTION hitloom_digest(t text) RETURNS bytea "
      "LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$ {} $$",
      body);
}

// The stored digest function: its body, and whether this database's encoding and our rights let
// it take the inlinable body.
struct DigestFunction {
  bool exists = false;
  std::string body;
  bool canSwitch = false;
};

DigestFunction storedDigestFunction(Connection& conn) {
  DigestFunction f;
  std::string encoding;
  conn.sql() << "SELECT current_setting('server_encoding')", soci::into(encoding);
  soci::rowset<soci::row> rows =
      (conn.sql().prepare << "SELECT p.prosrc, CASE WHEN pg_has_role(p.proowner, 'USAGE') "
                             "THEN 1 ELSE 0 END FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                             "p.pronamespace WHERE p.proname = 'hitloom_digest' AND n.nspname = "
                             "current_schema()");
  for (const auto& row : rows) {
    f.exists = true;
    f.body = row.get<std::string>(0);
    f.canSwitch = row.get<int>(1) == 1;
  }
  if (!f.exists) f.canSwitch = true;
  if (encoding != "UTF8") f.canSwitch = false;
  // The server keeps the text between the dollar quotes, blanks included.
  while (!f.body.empty() && f.body.front() == ' ') f.body.erase(0, 1);
  while (!f.body.empty() && f.body.back() == ' ') f.body.pop_back();
  return f;
}

// The statement that brings the digest function to its current form, or "" when it is there.
// A body someone changed by hand is left as it is.
std::string digestFunctionMigration(Connection& conn) {
  DigestFunction f = storedDigestFunction(conn);
  if (!f.exists) return digestFunction(f.canSwitch ? kDigestUtf8 : kDigestAnyEncoding);
  if (f.body == kDigestAnyEncoding && f.canSwitch) return digestFunction(kDigestUtf8);
  return "";
}

class PostgresEngine final : public Engine {
 public:
  std::string_view Name() const override { return "postgres"; }

  Result<std::string> ConnectString(std::string_view url, std::string_view) const override {
    auto settings = FormatParamsForPostgres(url);
    if (!settings) return Fail(settings.error());
    std::string s = *settings;
    s += (s.empty() ? "" : " ") + fmt::format("connect_timeout={}", kConnectTimeoutSeconds);
    return s;
  }

  const soci::backend_factory& Backend() const override { return *soci::factory_postgresql(); }

  void SetUp(Connection& conn) const override {
    PQsetNoticeProcessor(HandleOf(conn), ignoreNotice, nullptr);
  }

  void BeginLocked(Connection& conn, Lock lock,
                   const std::function<void()>& onWait) const override {
    long long key = kLockKeys[int(lock)];
    int got = 0;
    conn.sql().begin();
    conn.sql() << "SELECT CASE WHEN pg_try_advisory_xact_lock(:k) THEN 1 ELSE 0 END",
        soci::use(key), soci::into(got);
    if (!got) {
      if (onWait) onWait();
      conn.sql() << "SELECT 1 FROM (SELECT pg_advisory_xact_lock(:k)) AS locked", soci::use(key),
          soci::into(got);
    }
  }

  ErrorKind KindOf(const soci::soci_error& e) const override {
    auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&e);
    return postgres ? ErrorKindOf(postgres->sqlstate()) : ErrorKind::kInternal;
  }

  std::string ColumnType(ColumnKind kind) const override {
    switch (kind) {
      case ColumnKind::kId:
        return "bigint GENERATED BY DEFAULT AS IDENTITY";
      case ColumnKind::kInteger:
        return "bigint";
      case ColumnKind::kText:
        return "text";
      case ColumnKind::kTime:
        return "timestamp(6)";
    }
    return "";
  }
  // Raw entries by month, so that retention drops whole months (partitions.cpp).
  std::string_view PartitionColumn(std::string_view table) const override {
    return table == "raw_log_entries" ? "time" : "";
  }
  int64_t DropEntryMonthsBefore(Connection& conn, TimePoint before) const override {
    return postgres::DropEntryMonthsBefore(conn, before);
  }
  std::string IndexPart(std::string_view column, bool unique, bool longText) const override {
    if (longText) return fmt::format("hitloom_digest(\"{}\")", column);
    return Engine::IndexPart(column, unique, longText);
  }
  std::string ColumnsQuery() const override {
    return "SELECT column_name FROM information_schema.columns WHERE table_schema = "
           "current_schema() AND table_name = :t";
  }
  std::string IndexesQuery() const override {
    return "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()";
  }
  std::string SchemaPrerequisite(Connection& conn) const override {
    return digestFunctionMigration(conn);
  }

  // The unique index is over the digest, so the condition compares the digests first.
  std::string TextKeyCondition(std::string_view column, std::string_view param) const override {
    return fmt::format("hitloom_digest(\"{0}\") = hitloom_digest(:{1}_digest) AND \"{0}\" = :{1}",
                       column, param);
  }
  bool TextKeyBindsDigest() const override { return true; }
  std::string IndexedText(std::string_view text) const override {
    return fmt::format("hitloom_digest({})", text);
  }
  std::string TimeAsText(std::string_view expression) const override {
    return fmt::format("CAST({} AS text)", expression);
  }
  std::string EarlierTime(std::string_view column, std::string_view param) const override {
    return fmt::format("LEAST(\"{}\", CAST({} AS timestamp(6)))", column, param);
  }
  std::string StorableText(std::string_view text) const override { return validUtf8(text); }
  std::string TimeParam(TimePoint t) const override { return ServerTimeText(t); }

  std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn,
                                            Statements& statements) const override {
    return postgres::NewBulkWriter(conn, statements);
  }
  std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn,
                                                      const RequestRange& range) const override {
    return postgres::OpenPageRequests(conn, range);
  }
};

}  // namespace

const Engine& TheEngine() {
  static const PostgresEngine engine;
  return engine;
}

ErrorKind ErrorKindOf(std::string_view sqlstate) {
  // Class 08: connection exceptions; 53: insufficient resources; 57P: the server shutting down or
  // starting; 40001 and 40P01: serialization failure and deadlock; 55P03: a lock not available;
  // 57014: a statement cancelled by its timeout.
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "40001" ||
      sqlstate == "40P01" || sqlstate == "55P03" || sqlstate == "57014")
    return ErrorKind::kUnavailable;
  if (sqlstate.starts_with("53")) return ErrorKind::kResourceExhausted;
  return ErrorKind::kInternal;
}

pg_conn* HandleOf(Connection& conn) {
  return static_cast<soci::postgresql_session_backend*>(conn.sql().get_backend())->conn_;
}

}  // namespace hitloom::database::postgres
