// Compressed access logs: the decompressing input on its own, and the import verb fed a gzip file
// or input it cannot read.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "importer/decompress.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

using importer::Decompressor;

// `text` as one gzip member.
std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, uLong(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A log of `count` page requests of a handful of visitors.
std::string accessLog(int count) {
  std::string log;
  for (int i = 0; i < count; ++i) {
    log += "10.0.0." + std::to_string(i % 7) +
           " - - [10/Oct/2023:10:" + std::to_string(10 + i / 60 % 50) + ":" +
           std::to_string(10 + i % 50) + " +0000] \"GET /page/" + std::to_string(i % 13) +
           " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 "
           "Firefox/116.0\"\n";
  }
  return log;
}

struct Decompressed {
  std::string text;
  Result<void> finished;
  std::string compression;
};

// Feeds `input` through a pipe (from another thread, as a shell would) and reads the text.
Decompressed decompress(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&input, fd = fds[1]] {
    for (size_t done = 0; done < input.size();) {
      const ssize_t n = write(fd, input.data() + done, std::min<size_t>(input.size() - done, 777));
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fd);
  });
  auto started = Decompressor::Start(fds[0]);
  EXPECT_TRUE(started);
  Decompressed result{"", {}, ""};
  char buffer[4096];
  for (ssize_t n; (n = read((*started)->Fd(), buffer, sizeof buffer)) > 0;) {
    result.text.append(buffer, size_t(n));
  }
  result.finished = (*started)->Finish();
  result.compression = std::string((*started)->Compression());
  writer.join();
  close(fds[0]);
  return result;
}

TEST(Decompressor, PassesTextOnAndInflatesGzip) {
  const std::string log = accessLog(3000);  // larger than a pipe's buffer
  const std::string half = log.substr(0, log.size() / 2), rest = log.substr(log.size() / 2);
  struct Case {
    const char* name;
    std::string input, text, compression;
  } cases[] = {
      {"plain", log, log, ""},
      {"empty", "", "", ""},
      {"one byte", "x", "x", ""},
      {"gzip", gzip(log), log, "gzip"},
      {"two gzip members", gzip(half) + gzip(rest), log, "gzip"},
      {"gzip of nothing", gzip(""), "", "gzip"},
      {"bzip2", "BZh91AY&SY\x01\x02", "BZh91AY&SY\x01\x02", "bzip2"},
      {"xz",
       std::string("\xFD"
                   "7zXZ\0\0",
                   7),
       std::string("\xFD"
                   "7zXZ\0\0",
                   7),
       "xz"},
  };
  for (const Case& c : cases) {
    Decompressed got = decompress(c.input);
    EXPECT_TRUE(got.finished) << c.name << ": " << got.finished.error().message();
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.compression, c.compression) << c.name;
  }
}

TEST(Decompressor, DamagedGzipEndsTheTextWithAnError) {
  const std::string packed = gzip(accessLog(500));
  std::string corrupt = packed;
  for (size_t i = 20; i < 60; ++i) corrupt[i] = char(corrupt[i] ^ 0x5A);
  struct Case {
    const char* name;
    std::string input, error;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2), "ends early"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), "ends early"},
      {"corrupt", corrupt, "damaged gzip input"},
      {"followed by text", packed + "trailing text\n", "data after the end"},
      {"followed by one byte", packed + "\x1f", "data after the end"},
  };
  for (const Case& c : cases) {
    Decompressed got = decompress(c.input);
    ASSERT_FALSE(got.finished) << c.name;
    EXPECT_NE(got.finished.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.finished.error().message();
  }
}

// A reader that stops early must not wait for the input's end (standard input may be a terminal
// that never ends).
TEST(Decompressor, GoesAwayWithoutWaitingForTheInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string packed = gzip(accessLog(20000));
  ASSERT_GT(write(fds[1], packed.data(), std::min<size_t>(packed.size(), 60000)), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    auto started = Decompressor::Start(fds[0]);
    ASSERT_TRUE(started);
    char buffer[100];
    ASSERT_GT(read((*started)->Fd(), buffer, sizeof buffer), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
}

class CompressedImport : public ::testing::Test {
 protected:
  RunResult import(const TestDatabase& db, const std::string& input) {
    RunOptions options{.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", db.url()}}};
    RunResult added = RunHitloom({"ap", "site"}, options);
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    options.input = input;
    return RunHitloom({"import", "site"}, options);
  }

  static std::vector<std::string> stored(const TestDatabase& db) {
    std::vector<std::string> all;
    for (const char* query :
         {"SELECT address || '|' || resource_views || '|' || first_seen FROM visitors ORDER BY id",
          "SELECT path FROM pages ORDER BY id",
          "SELECT visitor || '|' || time || '|' || page || '|' || status FROM raw_log_entries "
          "ORDER BY id"}) {
      for (auto& row : db.Column(query)) all.push_back(row);
    }
    return all;
  }

  TempDir dir_;
};

TEST_F(CompressedImport, GzipLogImportsExactlyAsThePlainOne) {
  const std::string log = accessLog(4000);
  TestDatabase plainDb("sqlite3"), gzipDb("sqlite3");
  RunResult plain = import(plainDb, log);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  RunResult packed =
      import(gzipDb, gzip(log.substr(0, 1000)) + gzip(log.substr(1000)));  // a line split too
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  EXPECT_EQ(packed.err, plain.err);
  EXPECT_EQ(stored(gzipDb), stored(plainDb));
  EXPECT_EQ(stored(gzipDb).size(), 7u + 13u + 4000u);
}

TEST_F(CompressedImport, DamagedGzipFailsAndStoresNothing) {
  TestDatabase db("sqlite3");
  const std::string packed = gzip(accessLog(400));
  RunResult r = import(db, packed.substr(0, packed.size() - 10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error importing data: Error reading log data: the gzip input ends early (cut "
            "short?)\n");
  EXPECT_EQ(db.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"0"});
}

// The batches read before the damage are stored while the rest is read; the run must still
// store none of them.
TEST_F(CompressedImport, DamageAfterManyStoredBatchesStoresNothing) {
  TestDatabase db("sqlite3");
  const std::string packed = gzip(accessLog(60000));
  RunResult r = import(db, packed.substr(0, packed.size() - 10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error importing data: Error reading log data: the gzip input ends early (cut "
            "short?)\n");
  for (const char* table : {"raw_log_entries", "visitors", "pages", "user_agents"})
    EXPECT_EQ(db.Column(std::string("SELECT COUNT(*) FROM ") + table),
              std::vector<std::string>{"0"})
        << table;
}

TEST_F(CompressedImport, WarnsWhenEveryLineIsSkipped) {
  struct Case {
    const char* name;
    std::string input;
    std::string warning;  // empty: none expected
  } cases[] = {
      {"another format", "{\"path\": \"/\"}\n{\"path\": \"/a\"}\n", "another log format"},
      {"bzip2", "BZh91AY&SY\x01\x02\x03\n\x04", "the input is bzip2-compressed"},
      {"empty", "", ""},
      {"some lines good", "not a log line\n" + accessLog(2), ""},
  };
  for (const Case& c : cases) {
    TestDatabase db("sqlite3");
    RunResult r = import(db, c.input);
    EXPECT_EQ(r.status, 0) << c.name << r.out << r.err;
    const size_t warning = r.err.find("level=warning msg= - every line was skipped");
    if (c.warning.empty()) {
      EXPECT_EQ(warning, std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_NE(warning, std::string::npos) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace hitloom::testing
