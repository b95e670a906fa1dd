#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace hitloom::config {
namespace {

TEST(ParseInteger, AcceptsTheUsualLiteralForms) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+7", 7},
      {"-12", -12},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"0", 0},
      {"1_000", 1000},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseInteger(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInteger, RefusesEverythingElse) {
  for (const char* text : {"", " 1", "1 ", "0x", "08", "0b2", "12a", "--1", "1__0", "_1", "1_",
                           "9223372036854775808", "1e3"}) {
    auto got = ParseInteger(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
  EXPECT_EQ(ParseInteger("abc").error().message(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseInteger("99999999999999999999").error().message(),
            "parsing \"99999999999999999999\": value out of range");
}

TEST(ParseDotEnv, ReadsTheCommonSyntax) {
  auto got = ParseDotEnv(
      "# settings\n"
      "\n"
      "WEB_PORT=5\n"
      "export DATABASE_URL = \"sqlite3://a b.db\" # the database\n"
      "A='kept \\n # as is'\r\n"
      "B=\"tab\\tnew\\nquote\\\"\"\n"
      "C=bare value # comment\n"
      "my.name_2=");
  ASSERT_TRUE(got.has_value());
  const std::vector<DotEnvAssignment> want = {
      {"WEB_PORT", "5"},         {"DATABASE_URL", "sqlite3://a b.db"},
      {"A", "kept \\n # as is"}, {"B", "tab\tnew\nquote\""},
      {"C", "bare value"},       {"my.name_2", ""}};
  EXPECT_EQ(*got, want);
}

TEST(ParseDotEnv, RefusesTheWholeTextForOneBadLine) {
  for (const char* text : {"A=1\nnot an assignment\n", "A=\"open\n", "A='x' y\n", "1A=x\n", "=x\n",
                           "A B=x\n", "A-B=x\n"}) {
    EXPECT_FALSE(ParseDotEnv(text).has_value()) << text;
  }
}

TEST(ConfigToString, ShowsEveryFieldWithThePasswordMasked) {
  Config c;
  EXPECT_EQ(c.ToString(),
            " - Database Url: sqlite3://database.db\n - Database Rows Fetched at Once: 10000\n"
            " - Server Host: localhost\n - Server Port: 8080\n - Server Cors Origins: \n"
            " - Cache Timeout: 15 mins\n"
            " - Cache Memory: 1024 MiB\n - Geolocation File: ./IP2LOCATION-LITE-DB3.BIN\n"
            " - Import Format: combined\n - Import Commit Interval: 5 s\n"
            " - Database Keep Days: 0\n - Privacy Addresses: keep\n"
            " - Cache Directory: database.db.cache\n"
            " - Cache Disk Limit: 4096 MiB\n - Import Trusted Proxies: \n"
            " - Database Read Url: \n - Import Page Extensions: \n"
            " - Import Download Extensions: \n - Import Require Resources: true\n"
            " - Server Base Path: ");
  c.Database.Url = "postgres://stats:s3cret@db.example:5432/hits";
  c.Database.ReadUrl = "postgres://stats:s3cret@replica.example:5432/hits";
  EXPECT_EQ(c.ToString().substr(0, c.ToString().find('\n')),
            " - Database Url: postgres://stats:xxxxx@db.example:5432/hits");
  EXPECT_NE(c.ToString().find(" - Cache Directory: (none: builds read the database)\n"),
            std::string::npos);
  EXPECT_NE(
      c.ToString().find(" - Database Read Url: postgres://stats:xxxxx@replica.example:5432/hits\n"),
      std::string::npos);
}

TEST(ConfigCacheDirectory, IsTheSettingElseBesideASqliteFile) {
  struct Case {
    std::string url, directory, inUse;
  } cases[] = {
      {"sqlite3://database.db", "", "database.db.cache"},
      {"sqlite3:///var/lib/hitloom/stats.db?_busy_timeout=5000", "",
       "/var/lib/hitloom/stats.db.cache"},
      {"sqlite3://:memory:", "", ""},
      {"postgres://u@db/hits", "", ""},
      {"postgres://u@db/hits", "/var/cache/hitloom", "/var/cache/hitloom"},
      {"sqlite3://database.db", "elsewhere", "elsewhere"},
  };
  for (const Case& c : cases) {
    Config config;
    config.Database.Url = c.url;
    config.Cache.Directory = c.directory;
    EXPECT_EQ(config.CacheDirectoryInUse(), c.inUse) << c.url << " " << c.directory;
  }
}

TEST(ParseSwitch, ReadsTheUsualWordsForOnAndOffAndNothingElse) {
  for (const char* on : {"true", "TRUE", "yes", "On", "1", " true "})
    EXPECT_EQ(ParseSwitch(on), true) << on;
  for (const char* off : {"false", "No", "off", "0"}) EXPECT_EQ(ParseSwitch(off), false) << off;
  for (const char* neither : {"", "2", "truth", "-"})
    EXPECT_FALSE(ParseSwitch(neither).has_value()) << neither;
}

// The cache budget comes from the file, then the short and the long environment variable.
TEST(ConfigLoad, CacheMemoryFromFileAndEnvironment) {
  const std::string file = ::testing::TempDir() + "/cache-memory.conf";
  std::ofstream(file) << "[cache]\nmemory = 64\n";
  struct Case {
    const char* shortVar;
    const char* longVar;
    int64_t want;
  } cases[] = {{nullptr, nullptr, 64}, {"32", nullptr, 32}, {"32", "16", 16}};
  EXPECT_EQ(Config().Cache.Memory, 1024);
  for (const auto& c : cases) {
    ::unsetenv("CACHE_MEMORY");
    ::unsetenv("CACHE_CACHE_MEMORY");
    if (c.shortVar) ::setenv("CACHE_MEMORY", c.shortVar, 1);
    if (c.longVar) ::setenv("CACHE_CACHE_MEMORY", c.longVar, 1);
    auto cfg = Load(file);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Cache.Memory, c.want);
  }
  ::unsetenv("CACHE_MEMORY");
  ::unsetenv("CACHE_CACHE_MEMORY");
  std::filesystem::remove(file);
}

// The allowed cross-origin origins: none by default, then the file, the short and the long
// environment variable.
TEST(ConfigLoad, CorsOriginsFromFileAndEnvironment) {
  const std::string file = ::testing::TempDir() + "/cors-origins.conf";
  std::ofstream(file) << "[server]\ncorsOrigins = https://a.example, https://b.example\n";
  struct Case {
    const char* shortVar;
    const char* longVar;
    std::string want;
  } cases[] = {{nullptr, nullptr, "https://a.example, https://b.example"},
               {"*", nullptr, "*"},
               {"*", "", ""}};
  EXPECT_EQ(Config().Server.CorsOrigins, "");
  for (const auto& c : cases) {
    ::unsetenv("CORS_ORIGINS");
    ::unsetenv("SERVER_CORS_ORIGINS");
    if (c.shortVar) ::setenv("CORS_ORIGINS", c.shortVar, 1);
    if (c.longVar) ::setenv("SERVER_CORS_ORIGINS", c.longVar, 1);
    auto cfg = Load(file);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.CorsOrigins, c.want);
  }
  ::unsetenv("CORS_ORIGINS");
  ::unsetenv("SERVER_CORS_ORIGINS");
  std::filesystem::remove(file);
}

// The commit interval of a followed log, likewise.
TEST(ConfigLoad, CommitIntervalFromFileAndEnvironment) {
  const std::string file = ::testing::TempDir() + "/commit-interval.conf";
  std::ofstream(file) << "[import]\ncommitInterval = 30\n";
  struct Case {
    const char* shortVar;
    const char* longVar;
    int64_t want;
  } cases[] = {{nullptr, nullptr, 30}, {"2", nullptr, 2}, {"2", "0", 0}};
  EXPECT_EQ(Config().Import.CommitInterval, 5);
  for (const auto& c : cases) {
    ::unsetenv("IMPORT_COMMIT_INTERVAL");
    ::unsetenv("IMPORT_IMPORT_COMMIT_INTERVAL");
    if (c.shortVar) ::setenv("IMPORT_COMMIT_INTERVAL", c.shortVar, 1);
    if (c.longVar) ::setenv("IMPORT_IMPORT_COMMIT_INTERVAL", c.longVar, 1);
    auto cfg = Load(file);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Import.CommitInterval, c.want);
  }
  ::unsetenv("IMPORT_COMMIT_INTERVAL");
  ::unsetenv("IMPORT_IMPORT_COMMIT_INTERVAL");
  std::filesystem::remove(file);
}

// Retention days and the address policy: defaults, then the file, the short and the long
// environment variable.
TEST(ConfigLoad, KeepDaysAndAddressesFromFileAndEnvironment) {
  const std::string file = ::testing::TempDir() + "/keep-days.conf";
  std::ofstream(file) << "[database]\nkeepDays = 400\n[privacy]\naddresses = truncate\n";
  struct Case {
    const char *shortDays, *longDays, *shortAddresses, *longAddresses;
    int64_t wantDays;
    std::string wantAddresses;
  } cases[] = {{nullptr, nullptr, nullptr, nullptr, 400, "truncate"},
               {"30", nullptr, "truncate16", nullptr, 30, "truncate16"},
               {"30", "0x10", "truncate16", "keep", 16, "keep"}};
  EXPECT_EQ(Config().Database.KeepDays, 0);
  EXPECT_EQ(Config().Privacy.Addresses, "keep");
  const char* names[] = {"DATABASE_KEEP_DAYS", "DATABASE_DATABASE_KEEP_DAYS", "PRIVACY_ADDRESSES",
                         "PRIVACY_PRIVACY_ADDRESSES"};
  for (const auto& c : cases) {
    const char* values[] = {c.shortDays, c.longDays, c.shortAddresses, c.longAddresses};
    for (int i = 0; i < 4; ++i) {
      ::unsetenv(names[i]);
      if (values[i]) ::setenv(names[i], values[i], 1);
    }
    auto cfg = Load(file);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Database.KeepDays, c.wantDays);
    EXPECT_EQ(cfg->Privacy.Addresses, c.wantAddresses);
  }
  for (const char* name : names) ::unsetenv(name);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace hitloom::config
