// What an import keeps of visitors' addresses under each address policy: the stored addresses,
// the visitors they make and the locations found from the full addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

const std::string kCityFile = std::string(HITLOOM_FIXTURES) + "/mmdb/GeoLite2-City-Test.mmdb";

const std::string kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0";
const std::string kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Safari/537.36";

std::string logLine(const std::string& address, int minute, const std::string& agent) {
  return address + " - - [10/Oct/2023:10:" + (minute < 10 ? "0" : "") + std::to_string(minute) +
         ":00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" + agent + "\"\n";
}

// Pairs that share a /24, a /16 and a /48, one address with a second agent, and a mapped IPv4
// address. The cut addresses locate nowhere in the file (81.2.69.0, 89.160.20.0), so a location
// on a cut visitor comes from the full address of its first line.
const std::string kLog = logLine("81.2.69.142", 1, kFirefox) + logLine("81.2.69.200", 2, kFirefox) +
                         logLine("81.2.69.142", 3, kChrome) + logLine("81.2.1.1", 4, kFirefox) +
                         logLine("2001:218:1:2::1", 5, kFirefox) +
                         logLine("2001:218:1:3::5", 6, kFirefox) +
                         logLine("::ffff:89.160.20.112", 7, kFirefox);

TEST(ImportPrivacy, EachPolicyStoresItsAddressesAndLocatesFromTheFullOnes) {
  if (!std::filesystem::exists(kCityFile)) GTEST_SKIP() << "missing fixture " << kCityFile;
  struct Case {
    const char* policy;                 // nullptr: the setting left out
    std::vector<std::string> visitors;  // "address agent: country|city" in id order
  } cases[] = {
      {nullptr,
       {"81.2.69.142 F: GB|London", "81.2.69.200 F: GB|London", "81.2.69.142 C: GB|London",
        "81.2.1.1 F: |", "2001:218:1:2::1 F: JP|", "2001:218:1:3::5 F: JP|",
        "::ffff:89.160.20.112 F: SE|Linköping"}},
      {"keep",
       {"81.2.69.142 F: GB|London", "81.2.69.200 F: GB|London", "81.2.69.142 C: GB|London",
        "81.2.1.1 F: |", "2001:218:1:2::1 F: JP|", "2001:218:1:3::5 F: JP|",
        "::ffff:89.160.20.112 F: SE|Linköping"}},
      {"truncate",
       {"81.2.69.0 F: GB|London", "81.2.69.0 C: GB|London", "81.2.1.0 F: |", "2001:218:1:: F: JP|",
        "::ffff:89.160.20.0 F: SE|Linköping"}},
      {"truncate16",
       {"81.2.0.0 F: GB|London", "81.2.0.0 C: GB|London", "2001:218:1:: F: JP|",
        "::ffff:89.160.0.0 F: SE|Linköping"}},
  };
  for (const Case& c : cases) {
    const std::string name = c.policy ? c.policy : "(default)";
    TempDir dir;
    TestDatabase db("sqlite3");
    RunOptions options{.cwd = dir.path(),
                       .input = "",
                       .env = {{"DATABASE_URL", db.url()}, {"GEOLOCATION_FILE", kCityFile}}};
    if (c.policy) options.env.emplace("PRIVACY_ADDRESSES", c.policy);
    ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0) << name;
    options.input = kLog;
    RunResult r = RunHitloom({"import", "site"}, options);
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    EXPECT_EQ(db.Column("SELECT v.address || CASE WHEN u.value LIKE '%Firefox%' THEN ' F: ' "
                        "ELSE ' C: ' END || v.country_code || '|' || v.city FROM visitors v "
                        "JOIN user_agents u ON u.id = v.user_agent ORDER BY v.id"),
              c.visitors)
        << name;
    // Every line stays an entry, on the visitor its cut address names.
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"7"});
    EXPECT_EQ(db.Column("SELECT COUNT(DISTINCT visitor) FROM raw_log_entries"),
              std::vector<std::string>{std::to_string(c.visitors.size())});
    // The info-level log names no address, full or cut.
    for (const char* part : {"81.2.", "2001:218", "89.160"})
      EXPECT_EQ(r.err.find(part), std::string::npos) << name << ": " << r.err;
  }
}

// Client fields as hostile or odd logs write them. A cut keeps no more than it promises whatever
// decorates the address, and what is no address is stored as nothing of itself, apart from the
// rest.
TEST(ImportPrivacy, HostileClientFieldsKeepNoMoreThanThePolicySays) {
  if (!std::filesystem::exists(kCityFile)) GTEST_SKIP() << "missing fixture " << kCityFile;
  const std::vector<std::string> fields = {"81.2.69.142:5678",
                                           "81.2.69.142, 89.160.20.112",
                                           "81.2.69.142.",
                                           "081.002.069.142",
                                           "[2001:218:1:2::1]:443",
                                           "2001:218:1:2::1%eth0",
                                           "host7.isp.example",
                                           "localhost",
                                           "-",
                                           "bad\x1b[2J\xff"};
  std::string log;
  for (size_t i = 0; i < fields.size(); ++i) log += logLine(fields[i], int(i), kFirefox);
  struct Case {
    const char* policy;
    std::vector<std::string> visitors;  // "address: country|city" in id order
  } cases[] = {
      {"keep",
       {"81.2.69.142: GB|London", "081.002.069.142: GB|London", "2001:218:1:2::1: JP|",
        "host7.isp.example: |", "localhost: |", "-: |", "bad\xE2\x90\x9B[2J\xEF\xBF\xBD: |"}},
      {"truncate",
       {"81.2.69.0: GB|London", "2001:218:1::: JP|", "isp.example: |", "#: |", "#: |", "#: |"}},
      {"truncate16",
       {"81.2.0.0: GB|London", "2001:218:1::: JP|", "isp.example: |", "#: |", "#: |", "#: |"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TestDatabase db("sqlite3");
    RunOptions options{.cwd = dir.path(),
                       .input = "",
                       .env = {{"DATABASE_URL", db.url()},
                               {"GEOLOCATION_FILE", kCityFile},
                               {"PRIVACY_ADDRESSES", c.policy}}};
    ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0) << c.policy;
    options.input = log;
    RunResult r = RunHitloom({"import", "site"}, options);
    ASSERT_EQ(r.status, 0) << c.policy << r.out << r.err;
    // A pseudonym shows only that it is one.
    std::vector<std::string> stored = db.Column(
        "SELECT CASE WHEN address LIKE '#%' THEN '#' ELSE address END || ': ' || country_code || "
        "'|' || city FROM visitors ORDER BY id");
    EXPECT_EQ(stored, c.visitors) << c.policy;
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM raw_log_entries"),
              std::vector<std::string>{std::to_string(fields.size())});
    EXPECT_EQ(db.Column("SELECT COUNT(DISTINCT visitor) FROM raw_log_entries"),
              std::vector<std::string>{std::to_string(c.visitors.size())});
    // Distinct values that are neither stay distinct visitors, and keep nothing of themselves.
    for (const std::string& pseudonym :
         db.Column("SELECT address FROM visitors WHERE address LIKE '#%'")) {
      EXPECT_EQ(pseudonym.size(), 17u) << pseudonym;
      for (const char* part : {"localhost", "bad", "-"})
        EXPECT_EQ(pseudonym.find(part), std::string::npos) << pseudonym;
    }
  }
}

// Behind trusted proxies the client is the rightmost untrusted address of X-Forwarded-For; it is
// the one located and cut. The header of an untrusted client is never read.
TEST(ImportPrivacy, TheClientBehindTrustedProxiesIsLocatedAndCut) {
  if (!std::filesystem::exists(kCityFile)) GTEST_SKIP() << "missing fixture " << kCityFile;
  auto line = [](const std::string& client, int minute, const std::string& forwarded) {
    return client + " - - [10/Oct/2023:10:0" + std::to_string(minute) +
           ":00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" + kFirefox + "\" \"" + forwarded +
           "\"\n";
  };
  const std::string log = line("10.0.0.1", 1, "89.160.20.112, 10.9.9.9") +
                          line("10.0.0.2", 2, "forged, 81.2.69.142") +
                          line("192.0.2.50", 3, "89.160.20.112") +  // not trusted: itself
                          line("10.0.0.3", 4, "") +                 // empty: the proxy stays
                          line("10.0.0.4", 5, "unknown");           // malformed: likewise
  const std::string format =
      "nginx:$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
      "\"$http_referer\" \"$http_user_agent\" \"$http_x_forwarded_for\"";
  struct Case {
    const char* policy;
    std::vector<std::string> visitors;
  } cases[] = {
      {"keep",
       {"89.160.20.112: SE|Linköping", "81.2.69.142: GB|London", "192.0.2.50: |", "10.0.0.3: |",
        "10.0.0.4: |"}},
      {"truncate",
       {"89.160.20.0: SE|Linköping", "81.2.69.0: GB|London", "192.0.2.0: |", "10.0.0.0: |"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TestDatabase db("sqlite3");
    RunOptions options{.cwd = dir.path(),
                       .input = "",
                       .env = {{"DATABASE_URL", db.url()},
                               {"GEOLOCATION_FILE", kCityFile},
                               {"PRIVACY_ADDRESSES", c.policy},
                               {"IMPORT_TRUSTED_PROXIES", "10.0.0.0/8"}}};
    ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
    options.input = log;
    RunResult r = RunHitloom({"import", "--format", format, "site"}, options);
    ASSERT_EQ(r.status, 0) << c.policy << r.out << r.err;
    EXPECT_EQ(db.Column("SELECT address || ': ' || country_code || '|' || city FROM visitors "
                        "ORDER BY id"),
              c.visitors)
        << c.policy;
  }

  TempDir dir;
  TestDatabase db("sqlite3");
  RunOptions options{
      .cwd = dir.path(),
      .input = "",
      .env = {{"DATABASE_URL", db.url()}, {"IMPORT_TRUSTED_PROXIES", "10.0.0.0/8, 192.0.2.1/16"}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  options.input = log;
  RunResult bad = RunHitloom({"import", "site"}, options);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "Error: [import] trustedProxies (IMPORT_TRUSTED_PROXIES): \"192.0.2.1/16\" has bits "
            "set past its prefix; the range is 192.0.0.0/16\n");
}

TEST(ImportPrivacy, AnUnknownPolicyFailsBeforeAnythingIsStored) {
  TempDir dir;
  TestDatabase db("sqlite3");
  RunOptions options{.cwd = dir.path(),
                     .input = "",
                     .env = {{"DATABASE_URL", db.url()}, {"PRIVACY_ADDRESSES", "Truncate"}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  options.input = kLog;
  RunResult r = RunHitloom({"import", "site"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error: [privacy] addresses (PRIVACY_ADDRESSES): unknown address policy \"Truncate\" "
            "(keep, truncate or truncate16)\n");
  EXPECT_EQ(db.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.Column("SELECT COUNT(*) FROM visitors"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace hitloom::testing
