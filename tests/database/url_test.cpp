#include "database/url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mask.h"
#include "database/connection.h"
#include "database/sqlite/sqlite.h"

namespace hitloom::database {
namespace {

TEST(Url, RefusesMalformedUrlsAndUnknownDialects) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"sqlite3:stats.db", "Invalid 'url' parameter, needs to be in 'dialect://params' form"},
      {"", "Invalid 'url' parameter, needs to be in 'dialect://params' form"},
      {"mysql://u:p@tcp(h:3306)/db?x=a://b",
       "Invalid 'url' parameter, needs to be in 'dialect://params' form"},
      {"oracle://x", "unsupported database dialect: oracle"},
      {"SQLITE3://x.db", "unsupported database dialect: SQLITE3"},
  };
  for (const auto& c : cases) {
    auto target = ParseUrl(c.url);
    ASSERT_FALSE(target.has_value()) << c.url;
    EXPECT_EQ(target.error().message(), c.error) << c.url;
  }
}

TEST(Url, FormatsPostgresConnectionText) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgres://u@db:5432/stats", "host=db port=5432 user=u dbname=stats"},
      {"postgres://u:@db:5432/stats", "host=db port=5432 user=u dbname=stats password="},
      {"postgres://u:p%40ss@[::1]:5433//d?sslmode=disable",
       "host=::1 port=5433 user=u dbname=d password=p@ss"},
      {"postgres://", ""},
      {"postgres://host-only", "host=host-only"},
      // Values that would split the text are quoted, so they cannot add settings of their own.
      {"postgres://u:a%20b%20host=evil@db/d", "host=db user=u dbname=d password='a b host=evil'"},
      {"postgres://u:it's%5C@db/d", "host=db user=u dbname=d password='it\\'s\\\\'"},
  };
  for (const auto& c : cases) {
    auto got = FormatParamsForPostgres(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(Url, PostgresParseErrorsMaskThePassword) {
  auto got = FormatParamsForPostgres("postgres://u:secret@db:port/d");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find("invalid port"), std::string::npos);
}

TEST(Url, ReadsMysqlDataSourceNames) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"mysql://u:p@tcp(127.0.0.1:3306)/stats",
       "user=u password=p host=127.0.0.1 port=3306 dbname=stats connect_timeout=5"},
      {"mysql://u:p w'@unix(/run/mysqld/mysqld.sock)/stats?charset=utf8mb4&timeout=2s",
       "user=u password='p w\\'' unix_socket=/run/mysqld/mysqld.sock dbname=stats charset=utf8mb4 "
       "connect_timeout=2"},
      {"mysql:///stats", "dbname=stats connect_timeout=5"},
  };
  for (const auto& c : cases) {
    auto target = ParseUrl(c.url);
    ASSERT_TRUE(target.has_value()) << c.url << ": " << target.error().message();
    EXPECT_EQ(target->connectString, c.want) << c.url;
  }
  EXPECT_FALSE(ParseUrl("mysql://u:p@tcp(h:1/stats").has_value());
  EXPECT_FALSE(ParseUrl("mysql://no-slash").has_value());
}

// libpq and the MySQL client split unquoted values at every byte isspace() takes; each must be
// quoted, or a password could add a setting of its own.
TEST(Url, QuotesEveryWhiteSpaceByteInConnectionValues) {
  for (char space : std::string_view(" \t\n\v\f\r")) {
    const std::string raw = std::string("a") + space + "port=1";
    const std::string encoded = fmt::format("a%{:02X}port=1", int(space));
    auto postgres = FormatParamsForPostgres("postgres://u:" + encoded + "@db/d");
    ASSERT_TRUE(postgres) << int(space);
    EXPECT_EQ(*postgres, "host=db user=u dbname=d password='" + raw + "'") << int(space);

    auto mysql = ParseUrl("mysql://u:" + raw + "@tcp(h:1)/d?charset=" + encoded);
    ASSERT_TRUE(mysql) << int(space);
    EXPECT_EQ(mysql->connectString, "user=u password='" + raw +
                                        "' host=h port=1 dbname=d charset='" + raw +
                                        "' connect_timeout=5")
        << int(space);
  }
}

TEST(Url, SqliteFileNamesBecomeUrisThatNameExactlyThatFile) {
  struct Case {
    const char* name;
    const char* uri;
  } cases[] = {
      {"database.db", "file:database.db"},
      {"my stats.db", "file:my%20stats.db"},
      {"it's \"q\".db", "file:it%27s%20%22q%22.db"},
      {"back\\slash=1?x#y%.db", "file:back%5Cslash%3D1%3Fx%23y%25.db"},
      {"/abs/dir/x.db", "file:%2Fabs%2Fdir%2Fx.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite::FileUri(c.name), c.uri);
    EXPECT_EQ(ParseUrl(std::string("sqlite3://") + c.name)->connectString, c.uri);
  }
}

TEST(Url, MasksPasswordsOnly) {
  EXPECT_EQ(MaskPassword("postgres://u:secret@db:5432/d"), "postgres://u:xxxxx@db:5432/d");
  EXPECT_EQ(MaskPassword("mysql://u:p@ss@tcp(h:3306)/d"), "mysql://u:xxxxx@tcp(h:3306)/d");
  EXPECT_EQ(MaskPassword("postgres://u@db/d"), "postgres://u@db/d");
  EXPECT_EQ(MaskPassword("sqlite3://database.db"), "sqlite3://database.db");
}

}  // namespace
}  // namespace hitloom::database
