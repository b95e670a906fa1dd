// Compressed access logs: the decompressing input on its own, and the import verb fed a gzip file
// or input it cannot read.
#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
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
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, so the result begins with the gzip magic bytes.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after deflateInit2 so that it covers the chosen wrapper. The single
  // deflate call below must reach Z_STREAM_END, which it does only if the whole output fits.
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

// `text` as one xz stream.
std::string xz(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  // The encoder writes from this position in `out` and moves it forward, so it has to start at 0
  // and ends as the length of the stream.
  size_t size = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
            LZMA_OK);
  out.resize(size);
  return out;
}

// `text` as one zstd frame.
std::string zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // The return value is either a length or an error code in the same size_t, hence the
  // ZSTD_isError check before it is used as a size.
  const size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// `text` as one bzip2 stream.
std::string bzip2(const std::string& text) {
  // bzip2 asks for room of the input's size plus 1% plus 600 bytes. The division rounds down and
  // the 700 makes up for it; an empty text still gets 700 bytes.
  std::string out(text.size() + text.size() / 100 + 700, '\0');
  // Goes in as the capacity of `out` and comes back as the number of bytes written.
  unsigned size = unsigned(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                     unsigned(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// A log of `count` page requests of a handful of visitors.
std::string accessLog(int count) {
  std::string log;
  for (int i = 0; i < count; ++i) {
    // Each field follows from `i` alone, so equal counts give equal logs and a shorter log is a
    // prefix of a longer one. Adding 10 keeps minutes and seconds at two digits, 10 to 59. For i =
    // 125 the address ends in 6, the time is 10:12:35 and the page is /page/8.
    log += "10.0.0." + std::to_string(i % 7) +
           " - - [10/Oct/2023:10:" + std::to_string(10 + i / 60 % 50) + ":" +
           std::to_string(10 + i % 50) + " +0000] \"GET /page/" + std::to_string(i % 13) +
           " HTTP/1.1\" 200 512 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 "
           "Firefox/116.0\"\n";
  }
  return log;
}

// What one run gave. `text` holds whatever could be read before the end, also when `finished` is
// an error, and `compression` is empty for input passed on as it is.
struct Decompressed {
  std::string text;
  Result<void> finished;
  std::string compression;
};

// Feeds `input` through a pipe (from another thread, as a shell would) and reads the text.
Decompressed decompress(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds only a limited amount, so writing a large input here before reading the output
  // would block for ever. The thread borrows `input`, which stays valid because it is joined
  // before the function returns.
  std::thread writer([&input, fd = fds[1]] {
    for (size_t done = 0; done < input.size();) {
      // Pieces of at most 777 bytes bring the input in bit by bit, so a large one cannot reach the
      // decompressor in one write.
      const ssize_t n = write(fd, input.data() + done, std::min<size_t>(input.size() - done, 777));
      if (n <= 0) break;
      done += size_t(n);
    }
    // Closing the write end is what gives the decompressor its end of file; with it open the read
    // loop below would not finish.
    close(fd);
  });
  auto started = Decompressor::Start(fds[0]);
  EXPECT_TRUE(started);
  Decompressed result{"", {}, ""};
  char buffer[4096];
  // A read of 0 ends the loop both after a complete text and after damage, so only Finish, asked
  // once the output is drained, tells the two apart.
  for (ssize_t n; (n = read((*started)->Fd(), buffer, sizeof buffer)) > 0;) {
    result.text.append(buffer, size_t(n));
  }
  result.finished = (*started)->Finish();
  result.compression = std::string((*started)->Compression());
  writer.join();
  // The decompressor leaves the descriptor to its caller. It is closed only after the writer has
  // ended, since writing to a pipe that has no reader raises SIGPIPE.
  close(fds[0]);
  return result;
}

// Members, streams or frames placed one after another must come out as one text, and input of no
// known format must pass unchanged with an empty compression name. The skippable frame is built
// with an explicit length of 10 because its zero bytes would otherwise end the string early.
TEST(Decompressor, PassesTextOnAndInflatesGzip) {
  const std::string log = accessLog(3000);  // larger than a pipe's buffer
  // The cut is made by size and not at a line feed, so a line may begin in one member and end in
  // the next.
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
      {"xz", xz(log), log, "xz"},
      {"two xz streams", xz(half) + xz(rest), log, "xz"},
      {"zstd", zstd(log), log, "zstd"},
      {"two zstd frames", zstd(half) + zstd(rest), log, "zstd"},
      {"zstd with a skippable frame",
       zstd(half) + std::string("\x50\x2A\x4D\x18\x02\0\0\0ab", 10) + zstd(rest), log, "zstd"},
      {"bzip2", bzip2(log), log, "bzip2"},
      {"two bzip2 streams", bzip2(half) + bzip2(rest), log, "bzip2"},
      {"text that starts like bzip2", "BZh is no magic\n", "BZh is no magic\n", ""},
  };
  for (const Case& c : cases) {
    Decompressed got = decompress(c.input);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(got.finished) << c.name << ": " << got.finished.error().message();
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.compression, c.compression) << c.name;
  }
}

TEST(Decompressor, DamagedGzipEndsTheTextWithAnError) {
  const std::string packed = gzip(accessLog(500));
  std::string corrupt = packed;
  // The damage starts at byte 20, behind the 10-byte gzip header, so the input is still recognised
  // and fails while inflating. XOR with a nonzero value changes every byte it touches. The same
  // range in the bzip2 copy leaves that format's signature whole.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = char(corrupt[i] ^ 0x5A);
  std::string corruptBzip2 = bzip2(accessLog(500));
  for (size_t i = 20; i < 60; ++i) corruptBzip2[i] = char(corruptBzip2[i] ^ 0x5A);
  // The trailer case removes 3 of gzip's 8 closing bytes, so all the compressed data is there and
  // only the check values are incomplete. The cuts at 300 bytes need packed logs longer than that,
  // or substr would return them whole.
  struct Case {
    const char* name;
    std::string input, error;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2), "ends early"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), "ends early"},
      {"corrupt", corrupt, "damaged gzip input"},
      {"followed by text", packed + "trailing text\n", "data after the end"},
      {"followed by one byte", packed + "\x1f", "data after the end"},
      {"xz cut short", xz(accessLog(500)).substr(0, 300), "the xz input ends early"},
      {"xz followed by text", xz(accessLog(5)) + "text\n", "data after the end of the xz input"},
      {"zstd cut short", zstd(accessLog(500)).substr(0, 300), "the zstd input ends early"},
      {"bzip2 cut short", bzip2(accessLog(500)).substr(0, 300), "the bzip2 input ends early"},
      {"bzip2 damaged", corruptBzip2, "damaged bzip2 input"},
      {"bzip2 header only", "BZh91AY&SY\x01\x02\x03\n\x04", "the bzip2 input ends early"},
      {"lz4", std::string("\x04\x22\x4D\x18\x64\x40\xA7", 7) + "data",
       "the input is compressed with lz4, which import does not read"},
      {"compress", std::string("\x1F\x9D\x90", 3) + "data",
       "the input is compressed with compress (.Z), which import does not read"},
  };
  for (const Case& c : cases) {
    Decompressed got = decompress(c.input);
    // An assertion and not an expectation, because the next check calls error(), which needs a
    // failed result.
    ASSERT_FALSE(got.finished) << c.name;
    EXPECT_NE(got.finished.error().message().find(c.error), std::string::npos)
        << c.name << ": " << got.finished.error().message();
  }
}

// Several inputs read as one text: each recognised on its own, and a last line without a line
// feed ended where its input ends.
TEST(Decompressor, ReadsSeveralInputsInOrder) {
  TempDir dir;
  const std::string a = accessLog(3), b = accessLog(4), c = accessLog(5);
  struct File {
    std::string name, bytes;
  } files[] = {{"a.log", a.substr(0, a.size() - 1)},  // no line feed at its end
               {"empty.log", ""},
               {"b.log.gz", gzip(b)},
               {"c.log.zst", zstd(c)}};
  std::vector<importer::CompressedInput> inputs;
  for (const File& f : files) {
    const std::string path = dir.path() + "/" + f.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next one opens it.
    std::ofstream(path, std::ios::binary) << f.bytes;
    inputs.push_back({open(path.c_str(), O_RDONLY | O_CLOEXEC), f.name});
  }
  auto started = Decompressor::Start(inputs);
  ASSERT_TRUE(started);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read((*started)->Fd(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(n));
  EXPECT_TRUE((*started)->Finish());
  // `a` still has its last line feed here although a.log was written without it, so the
  // decompressor must supply exactly one. The empty file in between must add nothing.
  EXPECT_EQ(text, a + b + c);
  for (const auto& input : inputs) close(input.fd);

  // A damaged input is named in the error.
  const std::string bad = dir.path() + "/bad.gz";
  // Twenty bytes hold the gzip header and a little data: enough to be recognised, too little to be
  // complete.
  std::ofstream(bad, std::ios::binary) << gzip(a).substr(0, 20);
  std::vector<importer::CompressedInput> two = {
      {open((dir.path() + "/a.log").c_str(), O_RDONLY), "a.log"},
      {open(bad.c_str(), O_RDONLY), "bad.gz"}};
  auto failing = Decompressor::Start(two);
  ASSERT_TRUE(failing);
  // The text is read to its end and thrown away, as the result of Finish is wanted only after
  // that.
  while (read((*failing)->Fd(), buffer, sizeof buffer) > 0) {
  }
  auto finished = (*failing)->Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "'bad.gz': the gzip input ends early (cut short?)");
  for (const auto& input : two) close(input.fd);
}

// A reader that stops early must not wait for the input's end (standard input may be a terminal
// that never ends).
TEST(Decompressor, GoesAwayWithoutWaitingForTheInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string packed = gzip(accessLog(20000));
  // The write happens before anything reads, so it must fit into the pipe's buffer, 65536 bytes by
  // default on Linux; 60000 stays below that. The write end then stays open until the test ends,
  // so the input never reaches its end.
  ASSERT_GT(write(fds[1], packed.data(), std::min<size_t>(packed.size(), 60000)), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    auto started = Decompressor::Start(fds[0]);
    ASSERT_TRUE(started);
    char buffer[100];
    // One successful read shows that the decompressor is at work. The block then destroys it
    // without Finish and with text left unread, and the time measured includes that destruction.
    ASSERT_GT(read((*started)->Fd(), buffer, sizeof buffer), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
}

class CompressedImport : public ::testing::Test {
 protected:
  // Runs `ap site` with empty input, then the import with `input` on standard input. Each test
  // passes a database not used before. The first status is checked with EXPECT because ASSERT
  // needs a function returning void.
  RunResult import(const TestDatabase& db, const std::string& input) {
    RunOptions options{.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", db.url()}}};
    RunResult added = RunHitloom({"ap", "site"}, options);
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    options.input = input;
    return RunHitloom({"import", "site"}, options);
  }

  // Puts the rows of three tables into one list in id order, so comparing two lists also compares
  // the order in which rows were stored. Joining columns with || suits SQLite, which all tests of
  // this fixture use; MySQL by default reads it as a logical OR.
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
  // Equal standard error means the import reports the same for both inputs, with no trace of the
  // compression.
  EXPECT_EQ(packed.err, plain.err);
  EXPECT_EQ(stored(gzipDb), stored(plainDb));
  // accessLog takes addresses modulo 7 and pages modulo 13, so 4000 lines give 7 visitors, 13
  // pages and 4000 entries, 4020 rows in all. Without this check two equally empty databases would
  // pass.
  EXPECT_EQ(stored(gzipDb).size(), 7u + 13u + 4000u);
}

TEST_F(CompressedImport, DamagedGzipFailsAndStoresNothing) {
  TestDatabase db("sqlite3");
  const std::string packed = gzip(accessLog(400));
  // Ten bytes are the 8-byte trailer and the last 2 bytes of compressed data, so the error appears
  // only after nearly all lines have been decompressed.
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
  // Visitors, pages and user agents are checked too, because rows created on behalf of the entries
  // must vanish with them.
  for (const char* table : {"raw_log_entries", "visitors", "pages", "user_agents"})
    EXPECT_EQ(db.Column(std::string("SELECT COUNT(*) FROM ") + table),
              std::vector<std::string>{"0"})
        << table;
}

TEST_F(CompressedImport, FailsWhenEveryLineIsSkipped) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: none expected
  } cases[] = {
      {"another format", "{\"path\": \"/\"}\n{\"path\": \"/a\"}\n", "another log format"},
      // Decompressed fine, so the lines are what is wrong: no word about compression.
      {"gzip of no log", gzip("{\"path\": \"/\"}\n"), "another log format"},
      {"empty", "", ""},
      {"some lines good", "not a log line\n" + accessLog(2), ""},
  };
  for (const Case& c : cases) {
    TestDatabase db("sqlite3");
    RunResult r = import(db, c.input);
    // Failure is expected only when lines were present and none could be used: an empty log
    // succeeds, and so does one with a bad line before two good ones.
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << c.name << r.out << r.err;
    EXPECT_EQ(r.err.find("gzip"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("gzip"), std::string::npos) << c.name << ": " << r.out;
    // The position serves both branches: npos means the message is absent, as the cases without an
    // expected error require.
    const size_t error = r.out.find("Error importing data: every line was skipped");
    if (c.error.empty()) {
      EXPECT_EQ(error, std::string::npos) << c.name << ": " << r.out;
    } else {
      EXPECT_NE(error, std::string::npos) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << ": " << r.out;
    }
  }
}

// A compression that import does not read is one clear error, and nothing is stored.
TEST_F(CompressedImport, RefusesCompressionsItDoesNotRead) {
  // `name` is also pasted into the expected message below, so it must match the importer's
  // wording, as in "compress (.Z)".
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"lz4", std::string("\x04\x22\x4D\x18\x64\x40\xA7", 7) + accessLog(3)},
      {"compress (.Z)", std::string("\x1F\x9D\x90", 3) + accessLog(3)},
  };
  for (const Case& c : cases) {
    TestDatabase db("sqlite3");
    RunResult r = import(db, c.input);
    EXPECT_EQ(r.status, 1) << c.name << r.err;
    EXPECT_EQ(r.out, std::string("Error importing data: Error reading log data: the input is "
                                 "compressed with ") +
                         c.name +
                         ", which import does not read (it reads gzip, xz, zstd and bzip2); "
                         "decompress it first\n")
        << c.name;
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"0"});
  }
}

// Files named after the property are read in order, each in its own compression, as one log in
// one transaction: the stored rows equal those of the whole log from standard input.
TEST_F(CompressedImport, FilesImportAsOneLog) {
  const std::string log = accessLog(3000);
  // Rotated files hold whole lines; the newest may end without its last line feed.
  std::vector<std::string> parts;
  for (size_t start = 0, i = 0; i < 5; ++i) {
    // Each part runs to the first line feed at least a fifth of the log past its start, and the
    // last takes the rest. In a log of 1000 bytes with a line feed at 215, the first part is bytes
    // 0 to 215 and the next search starts at 416.
    const size_t end = i == 4 ? log.size() : log.find('\n', start + log.size() / 5) + 1;
    parts.push_back(log.substr(start, end - start));
    start = end;
  }
  // This part is read first, so if its line end were not supplied, its last line would run into
  // the first line of the next file.
  parts[0].pop_back();
  const std::string files[] = {"access.log", "access.log.1.gz", "access.log.2.xz",
                               "access.log.3.zst", "access.log.4.bz2"};
  const std::string bytes[] = {parts[0], gzip(parts[1]), xz(parts[2]), zstd(parts[3]),
                               bzip2(parts[4])};
  for (size_t i = 0; i < 5; ++i)
    std::ofstream(dir_.path() + "/" + files[i], std::ios::binary) << bytes[i];

  TestDatabase plainDb("sqlite3"), filesDb("sqlite3");
  RunResult plain = import(plainDb, log);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  // Standard input is empty, so every stored row must come from the named files, which are found
  // relative to the working directory.
  RunOptions options{.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", filesDb.url()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  RunResult r =
      RunHitloom({"import", "site", files[0], files[1], files[2], files[3], files[4]}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, plain.err);
  EXPECT_EQ(stored(filesDb), stored(plainDb));

  // A file that is missing, or damaged, stores nothing of the others.
  RunResult missing = RunHitloom({"import", "site", files[1], "nowhere.log"}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "Error importing data: Error reading log data: cannot open 'nowhere.log': No such "
            "file or directory\n");
  // The database filled above already holds entries, so the count of 0 below needs a new one.
  TestDatabase emptyDb("sqlite3");
  options.env["DATABASE_URL"] = emptyDb.url();
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  std::ofstream(dir_.path() + "/cut.gz", std::ios::binary) << gzip(log).substr(0, 5000);
  // The intact file comes first, so its lines are read before the damage in the second is met and
  // must be undone with it.
  RunResult damaged = RunHitloom({"import", "site", files[0], "cut.gz"}, options);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out,
            "Error importing data: Error reading log data: 'cut.gz': the gzip input ends early "
            "(cut short?)\n");
  EXPECT_EQ(emptyDb.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"0"});
}

// Lines may end with CR LF or, in old Mac style, with CR alone.
TEST_F(CompressedImport, LineEndsOfEveryStyle) {
  const std::string log = accessLog(50);
  std::string crlf, cr;
  for (char c : log) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // This copy contains no line feed at all; a reader that splits only on those would take the
    // whole log for one line.
    cr += c == '\n' ? '\r' : c;
  }
  TestDatabase plainDb("sqlite3");
  RunResult plain = import(plainDb, log);
  ASSERT_EQ(plain.status, 0);
  for (const std::string* input : {&crlf, &cr}) {
    TestDatabase db("sqlite3");
    RunResult r = import(db, *input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The reports must match as well, so a CR LF pair has to count as one line end and not leave
    // an extra empty line to be skipped.
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(stored(db), stored(plainDb));
  }
}

}  // namespace
}  // namespace hitloom::testing
