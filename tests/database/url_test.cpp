#include <gtest/gtest.h>

#include "base/mask.h"
#include "database/connection.h"
#include "database/database.h"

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

TEST(Url, MasksPasswordsOnly) {
  EXPECT_EQ(MaskPassword("postgres://u:secret@db:5432/d"), "postgres://u:xxxxx@db:5432/d");
  EXPECT_EQ(MaskPassword("mysql://u:p@ss@tcp(h:3306)/d"), "mysql://u:xxxxx@tcp(h:3306)/d");
  EXPECT_EQ(MaskPassword("postgres://u@db/d"), "postgres://u@db/d");
  EXPECT_EQ(MaskPassword("sqlite3://database.db"), "sqlite3://database.db");
}

}  // namespace
}  // namespace hitloom::database
