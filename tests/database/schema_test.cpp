#include <gtest/gtest.h>

#include <algorithm>

#include "database/database.h"
#include "test_databases.h"

namespace hitloom::database {
namespace {

using testing::AvailableEngines;
using testing::TestDatabase;
using Strings = std::vector<std::string>;

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Schema, SqliteHasTheReferenceForm) {
  TestDatabase db("sqlite3");
  ASSERT_TRUE(Database::New(db.url()).has_value());

  EXPECT_EQ(db.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Strings{"properties", "user_agents", "pages", "visitors", "raw_log_entries",
                     "entry_months", "traffic_counts", "traffic_keys", "import_ledger"}));

  struct Columns {
    const char* table;
    Strings typed;  // "name type notnull pk"
  } tables[] = {
      {"properties", {"id INTEGER 0 1", "name TEXT 0 0"}},
      {"pages", {"id INTEGER 0 1", "path TEXT 0 0"}},
      {"user_agents",
       {"id INTEGER 0 1", "value TEXT 0 0", "operating_system TEXT 0 0",
        "operating_system_version TEXT 0 0", "browser TEXT 0 0", "browser_version TEXT 0 0",
        "device_type TEXT 0 0", "device_arch TEXT 0 0", "device_bits TEXT 0 0"}},
      {"visitors",
       {"id INTEGER 0 1", "address TEXT 0 0", "user_agent INTEGER 1 0",
        "resource_views INTEGER 1 0", "first_seen DATETIME 1 0", "country TEXT 0 0",
        "country_code TEXT 0 0", "region TEXT 0 0", "city TEXT 0 0"}},
      {"raw_log_entries",
       {"id INTEGER 0 1", "property INTEGER 1 0", "visitor INTEGER 1 0", "time DATETIME 0 0",
        "status INTEGER 1 0", "method TEXT 1 0", "page INTEGER 1 0", "query TEXT 0 0",
        "referrer TEXT 0 0"}},
      {"entry_months",
       {"id INTEGER 0 1", "property INTEGER 1 0", "month INTEGER 1 0", "appends INTEGER 1 0",
        "removals INTEGER 1 0"}},
      {"traffic_counts",
       {"id INTEGER 0 1", "property INTEGER 1 0", "bucket INTEGER 1 0", "kind INTEGER 1 0",
        "status INTEGER 1 0", "method INTEGER 1 0", "hits INTEGER 1 0", "bytes INTEGER 1 0"}},
      {"traffic_keys",
       {"id INTEGER 0 1", "property INTEGER 1 0", "bucket INTEGER 1 0", "facet INTEGER 1 0",
        "key_digest INTEGER 1 0", "key TEXT 1 0", "detail TEXT 1 0", "hits INTEGER 1 0",
        "pages INTEGER 1 0", "partial INTEGER 1 0", "bytes INTEGER 1 0", "last_seen INTEGER 1 0"}},
      {"import_ledger",
       {"id INTEGER 0 1", "property INTEGER 1 0", "head TEXT 1 0", "head_length INTEGER 1 0",
        "read_to INTEGER 1 0"}},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(db.Column(std::string(
                            "SELECT name || ' ' || upper(type) || ' ' || \"notnull\" || ' ' || pk "
                            "FROM pragma_table_info('") +
                        t.table + "') ORDER BY cid"),
              t.typed)
        << t.table;
    EXPECT_EQ(db.Column(std::string("SELECT count(*) FROM pragma_table_info('") + t.table +
                        "') WHERE dflt_value IS NOT NULL"),
              Strings{"0"});
  }

  EXPECT_EQ(
      sorted(db.Column(
          "SELECT m.name || ' ' || il.\"unique\" || ' ' || (SELECT group_concat(name, ',') FROM "
          "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) FROM sqlite_master m JOIN "
          "pragma_index_list(m.tbl_name) il ON il.name = m.name WHERE m.type = 'index'")),
      sorted({"idx_properties_name 1 name", "idx_user_agents_value 1 value",
              "idx_pages_path 1 path", "visitor_address_useragent 0 address,user_agent",
              "idx_raw_log_entries_time 0 time", "idx_entry_months 1 property,month",
              "idx_import_ledger 1 property,head",
              "rle_unique 1 property,visitor,time,status,method,page,query,referrer",
              "idx_traffic_counts 1 property,bucket,kind,status,method",
              "idx_traffic_keys 1 property,facet,bucket,key_digest"}));

  EXPECT_EQ(
      sorted(db.Column(
          "SELECT m.name || '.' || f.\"from\" || ' ' || f.\"table\" || '.' || f.\"to\" || ' ' || "
          "f.on_delete || ' ' || f.on_update FROM sqlite_master m JOIN "
          "pragma_foreign_key_list(m.name) f WHERE m.type = 'table'")),
      sorted({"visitors.user_agent user_agents.id CASCADE CASCADE",
              "raw_log_entries.property properties.id CASCADE CASCADE",
              "raw_log_entries.visitor visitors.id CASCADE CASCADE",
              "raw_log_entries.page pages.id RESTRICT CASCADE",
              "entry_months.property properties.id CASCADE CASCADE",
              "traffic_counts.property properties.id CASCADE CASCADE",
              "traffic_keys.property properties.id CASCADE CASCADE",
              "import_ledger.property properties.id CASCADE CASCADE"}));
  // SQLite keeps constraint names only in the statement text it stored.
  for (const char* name : {"fk_user_agents_visitors", "fk_properties_raw_log_entries",
                           "fk_visitors_raw_log_entries", "fk_pages_raw_log_entries"})
    EXPECT_EQ(db.Column(std::string("SELECT count(*) FROM sqlite_master WHERE sql LIKE "
                                    "'%CONSTRAINT \"") +
                        name + "\" FOREIGN KEY%'"),
              Strings{"1"})
        << name;
  EXPECT_EQ(db.Column("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"),
            Strings{"0"});
}

TEST(Schema, MigratingTwiceChangesNothingAndKeepsRows) {
  for (const auto& engine : AvailableEngines()) {
    SCOPED_TRACE(engine);
    TestDatabase db(engine);
    {
      auto first = Database::New(db.url());
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE((*first)->AddProperty("kept").has_value());
    }
    std::string dump =
        engine == "sqlite3"
            ? "SELECT type || name || coalesce(sql, '') FROM sqlite_master ORDER BY name"
            : "SELECT table_name || '.' || column_name FROM information_schema.columns "
              "WHERE table_schema = " +
                  std::string(engine == "postgres" ? "current_schema()" : "DATABASE()") +
                  " ORDER BY 1";
    Strings before = db.Column(dump);
    auto second = Database::New(db.url());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(db.Column(dump), before);
    EXPECT_TRUE((*second)->GetPropertyByName("kept").has_value());
  }
}

TEST(Schema, ServersCarryTheSameNamesKeysAndRules) {
  for (const auto& engine : AvailableEngines()) {
    if (engine == "sqlite3") continue;
    SCOPED_TRACE(engine);
    TestDatabase db(engine);
    ASSERT_TRUE(Database::New(db.url()).has_value());
    std::string schema = engine == "postgres" ? "current_schema()" : "DATABASE()";

    EXPECT_EQ(sorted(db.Column("SELECT table_name FROM information_schema.tables WHERE "
                               "table_schema = " +
                               schema)),
              sorted({"properties", "user_agents", "pages", "visitors", "raw_log_entries",
                      "entry_months", "traffic_counts", "traffic_keys", "import_ledger"}));
    EXPECT_EQ(db.Column("SELECT column_name FROM information_schema.columns WHERE table_schema = " +
                        schema + " AND table_name = 'raw_log_entries' ORDER BY ordinal_position"),
              (Strings{"id", "property", "visitor", "time", "status", "method", "page", "query",
                       "referrer"}));
    EXPECT_EQ(
        sorted(db.Column("SELECT table_name || '.' || column_name FROM "
                         "information_schema.columns WHERE table_schema = " +
                         schema + " AND is_nullable = 'NO' AND column_name <> 'id'")),
        sorted({"visitors.user_agent",      "visitors.resource_views", "visitors.first_seen",
                "raw_log_entries.property", "raw_log_entries.visitor", "raw_log_entries.status",
                "raw_log_entries.method",   "raw_log_entries.page",    "entry_months.property",
                "entry_months.month",       "entry_months.appends",    "entry_months.removals",
                "traffic_counts.property",  "traffic_counts.bucket",   "traffic_counts.kind",
                "traffic_counts.status",    "traffic_counts.method",   "traffic_counts.hits",
                "traffic_counts.bytes",     "traffic_keys.property",   "traffic_keys.bucket",
                "traffic_keys.facet",       "traffic_keys.key_digest", "traffic_keys.key",
                "traffic_keys.detail",      "traffic_keys.hits",       "traffic_keys.pages",
                "traffic_keys.partial",     "traffic_keys.bytes",      "traffic_keys.last_seen",
                "import_ledger.property",   "import_ledger.head",      "import_ledger.head_length",
                "import_ledger.read_to"}));
    EXPECT_EQ(sorted(db.Column("SELECT constraint_name || ' ' || delete_rule || ' ' || update_rule "
                               "FROM information_schema.referential_constraints WHERE "
                               "constraint_schema = " +
                               schema)),
              sorted({"fk_user_agents_visitors CASCADE CASCADE",
                      "fk_properties_raw_log_entries CASCADE CASCADE",
                      "fk_visitors_raw_log_entries CASCADE CASCADE",
                      "fk_pages_raw_log_entries RESTRICT CASCADE",
                      "fk_properties_entry_months CASCADE CASCADE",
                      "fk_properties_traffic_counts CASCADE CASCADE",
                      "fk_properties_traffic_keys CASCADE CASCADE",
                      "fk_properties_import_ledger CASCADE CASCADE"}));

    Strings indexes =
        engine == "postgres"
            // The entries are partitioned by month there: an index on their ids stands in
            // for their primary key.
            ? db.Column(
                  "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                  "indexname NOT LIKE '%_pkey' AND indexname <> 'idx_raw_log_entries_id'")
            : db.Column(
                  "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                  "table_schema = DATABASE() AND index_name NOT IN ('PRIMARY') AND "
                  "index_name NOT LIKE 'fk\\_%'");
    if (engine == "postgres") {
      EXPECT_EQ(db.Column("SELECT CAST(relkind AS text) FROM pg_class WHERE relname IN "
                          "('raw_log_entries', 'idx_raw_log_entries_id') ORDER BY relname"),
                (Strings{"I", "p"}));
    }
    EXPECT_EQ(sorted(indexes),
              sorted({"idx_properties_name", "idx_user_agents_value", "idx_pages_path",
                      "visitor_address_useragent", "idx_raw_log_entries_time", "rle_unique",
                      "idx_entry_months", "idx_traffic_counts", "idx_traffic_keys",
                      "idx_import_ledger"}));
  }
}

// Long texts are indexed through a digest function on PostgreSQL. Databases made with its first
// form switch on open to a form the server inlines; every digest must stay the same, or the
// stored unique indexes would no longer find the rows they hold.
TEST(Schema, PostgresDigestSwitchesToTheInlinedFormWithEqualDigests) {
  const auto engines = AvailableEngines();
  if (std::find(engines.begin(), engines.end(), "postgres") == engines.end())
    GTEST_SKIP() << "PostgreSQL is not running";
  TestDatabase db("postgres");
  ASSERT_TRUE(Database::New(db.url()).has_value());
  db.Exec(
      "CREATE OR REPLACE FUNCTION hitloom_digest(t text) RETURNS bytea LANGUAGE sql IMMUTABLE "
      "PARALLEL SAFE AS $$ SELECT sha256(convert_to(t, 'UTF8')) $$");
  const Strings texts = {"/plain",
                         "a\\b",
                         "\\\\",
                         "\\101\\000",
                         "ends in \\",
                         "\\x41\\\\x",
                         "quote's \"double\"",
                         "tab\tnewline\ncr\r\x01\x1b",
                         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                         "$x$",
                         std::string(3000, '\\') + "long"};
  for (const std::string& t : texts) db.Exec("INSERT INTO pages (path) VALUES ($q$" + t + "$q$)");

  ASSERT_TRUE(Database::New(db.url()).has_value());

  EXPECT_EQ(db.Column("SELECT count(*) FROM pg_proc WHERE proname = 'hitloom_digest' AND prosrc "
                      "LIKE '%decode%'"),
            Strings{"1"});
  Strings plan = db.Column("EXPLAIN (VERBOSE) SELECT hitloom_digest(path) FROM pages");
  for (const std::string& line : plan)
    EXPECT_EQ(line.find("hitloom_digest"), std::string::npos) << line;
  for (const std::string& t : texts)
    EXPECT_EQ(db.Column("SELECT count(*) FROM pages WHERE hitloom_digest(path) = "
                        "sha256(convert_to($q$" +
                        t + "$q$, 'UTF8')) AND path = $q$" + t + "$q$"),
              Strings{"1"})
        << t;
}

}  // namespace
}  // namespace hitloom::database
