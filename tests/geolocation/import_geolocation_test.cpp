// The geolocation file as users name it: the setting, its default, and files that cannot be
// used, seen through the import verb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

const std::string kFixtures = HITLOOM_FIXTURES;
const std::string kCityFile = kFixtures + "/mmdb/GeoLite2-City-Test.mmdb";
const std::string kDamagedFile = kFixtures + "/mmdb/GeoIP2-City-Test-Invalid-Node-Count.mmdb";
const std::string kBinFile = kFixtures + "/ip2location/ip2location-db3-sample.ipv4.bin";
const std::string kDefaultName = "IP2LOCATION-LITE-DB3.BIN";

// GTEST_SKIP returns from the function it stands in, so the macro works in a test body; in a
// helper it would end only the helper and the test would go on.
#define REQUIRE_FIXTURE(path) \
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing fixture " << path

// Only the address varies, so the lines of kLog differ in nothing else. The closing newline lets
// lines be joined by plain concatenation.
std::string logLine(const std::string& address) {
  return address +
         " - - [10/Oct/2023:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 "
         "(X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0\"\n";
}

const std::string kLog = logLine("2.125.160.216") + logLine("::ffff:89.160.20.112") +
                         logLine("1.20.217.0") + logLine("10.0.0.1");

// Each test gets its own directory and database. The program runs inside that directory, which is
// where the tests put the configuration file and the file of the default name.
class ImportGeolocation : public ::testing::Test {
 protected:
  ImportGeolocation() : db_("sqlite3") {}

  RunResult import(std::map<std::string, std::string> env = {}) {
    // emplace keeps a DATABASE_URL the caller passed and otherwise points the program at db_,
    // which locations() reads afterwards.
    env.emplace("DATABASE_URL", db_.url());
    RunOptions options{.cwd = dir_.path(), .input = "", .env = env};
    RunResult added = RunHitloom({"ap", "site"}, options);
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    // The log is handed over only now, so the first command runs on empty input and the import
    // gets all four lines.
    options.input = kLog;
    return RunHitloom({"import", "site"}, options);
  }

  // "address: country|code|region|city" per stored visitor.
  std::vector<std::string> locations() {
    // The separators stay when fields are empty, so no location reads "|||". In SQL a NULL operand
    // makes the whole || chain NULL, so the expected texts also demand empty strings rather than
    // NULL.
    return db_.Column(
        "SELECT address || ': ' || country || '|' || country_code || '|' || region || '|' || city "
        "FROM visitors ORDER BY id");
  }

  std::string inDir(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_;
  TestDatabase db_;
};

const std::vector<std::string> kFromMaxMind = {
    "2.125.160.216: United Kingdom|GB|England|Boxford",
    "::ffff:89.160.20.112: Sweden|SE|Östergötland County|Linköping", "1.20.217.0: |||",
    "10.0.0.1: |||"};
const std::vector<std::string> kNowhere = {"2.125.160.216: |||", "::ffff:89.160.20.112: |||",
                                           "1.20.217.0: |||", "10.0.0.1: |||"};

TEST_F(ImportGeolocation, TheSettingNamesTheFileInEitherFormat) {
  REQUIRE_FIXTURE(kCityFile);
  RunResult r = import({{"GEOLOCATION_FILE", kCityFile}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(locations(), kFromMaxMind);
}

TEST_F(ImportGeolocation, TheLongVariableBeatsTheShortOne) {
  REQUIRE_FIXTURE(kCityFile);
  // The short variable names a file that does not exist, so the import could not succeed if that
  // one won.
  RunResult r = import(
      {{"GEOLOCATION_FILE", inDir("missing.mmdb")}, {"GEOLOCATION_GEOLOCATION_FILE", kCityFile}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(locations(), kFromMaxMind);
}

TEST_F(ImportGeolocation, TheConfigurationFileNamesAnIp2LocationFile) {
  REQUIRE_FIXTURE(kBinFile);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(inDir(".hitloom.conf")) << "[geolocation]\nfile = " << kBinFile << "\n";
  RunResult r = import();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Index 2 is the third line of kLog, the address the MaxMind fixture does not know.
  EXPECT_EQ(locations()[2], "1.20.217.0: Thailand|TH|Krung Thep Maha Nakhon|Bangkok");
}

// The default name is only a name: a MaxMind DB file under it is read as one.
TEST_F(ImportGeolocation, TheDefaultFileMayBeAbsentButIsReadByItsContents) {
  RunResult absent = import();
  ASSERT_EQ(absent.status, 0) << absent.out << absent.err;
  EXPECT_EQ(locations(), kNowhere);

  // Required only here, so that the half without a file runs even where the fixture is missing.
  REQUIRE_FIXTURE(kCityFile);
  // db_ already holds the visitors of the first import, so row 0 there would still be one without
  // a city.
  TestDatabase second("sqlite3");
  std::filesystem::copy_file(kCityFile, inDir(kDefaultName));
  RunOptions options{.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", second.url()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  options.input = kLog;
  RunResult present = RunHitloom({"import", "site"}, options);
  ASSERT_EQ(present.status, 0) << present.out << present.err;
  EXPECT_EQ(second.Column("SELECT city FROM visitors ORDER BY id")[0], "Boxford");
}

TEST_F(ImportGeolocation, AnEmptySettingMeansNoGeolocation) {
  RunResult r = import({{"GEOLOCATION_FILE", ""}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(locations(), kNowhere);
}

// A file that cannot be used fails the import before any input is read, naming the file and the
// cause; nothing is stored.
TEST_F(ImportGeolocation, UnusableFilesFailTheImportAtItsStart) {
  REQUIRE_FIXTURE(kCityFile);
  REQUIRE_FIXTURE(kDamagedFile);
  std::ifstream in(kCityFile, std::ios::binary);
  const std::string city{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::ofstream(inDir("cut.mmdb"), std::ios::binary) << city.substr(0, city.size() - 100);
  std::ofstream(inDir("log.txt")) << kLog;
  std::filesystem::create_directory(inDir("folder"));
  struct Case {
    std::string file, cause;
  } cases[] = {
      {inDir("missing.mmdb"), "No such file or directory"},
      {kDamagedFile, "metadata"},
      {inDir("cut.mmdb"), "damaged MaxMind DB file"},
      {inDir("log.txt"), "it is text"},
      {inDir("folder"), "Is a directory"},
  };
  for (const Case& c : cases) {
    // A new database per case, so that the count of zero below speaks for this run alone.
    TestDatabase db("sqlite3");
    RunOptions options{.cwd = dir_.path(),
                       .input = "",
                       .env = {{"DATABASE_URL", db.url()}, {"GEOLOCATION_FILE", c.file}}};
    // This command gets the same unusable GEOLOCATION_FILE and must still succeed: only the import
    // opens the file.
    ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
    options.input = kLog;
    RunResult r = RunHitloom({"import", "site"}, options);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_TRUE(r.out.starts_with("Error importing data: Error opening the geolocation file: "))
        << r.out;
    EXPECT_NE(r.out.find("'" + c.file + "'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM visitors"), std::vector<std::string>{"0"});
  }

  // Under the default name, a file that is there must be usable too.
  std::ofstream(inDir(kDefaultName)) << "not a database\n";
  RunResult r = import();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(kDefaultName), std::string::npos) << r.out;
}

}  // namespace
}  // namespace hitloom::testing
