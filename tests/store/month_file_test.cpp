/*
 * Round trips month files through the writer and the reader, then checks how both refuse bad
 * input. Rows built in memory go to disk or to a byte buffer, come back through MonthFile, and are
 * compared by expectRows, along with the visitor list derived from them. The damage test alters
 * single header or column fields of a well-formed file and recomputes the checksum where a deeper
 * check is the target. The writer tests provoke refusals and failed writes, then look at the
 * directory to see that no stray file remains and that an earlier file survives.
 */
#include "store/month_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace hitloom::store {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// A day past the month's end rolls over instead of failing: sys_days turns 2023-02-29 into
// 2023-03-01, which a writer test below relies on. The month itself must be 1 to 12.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  return TimePoint(sys_days(year(y) / m / d)) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(ns);
}

// A fresh directory, removed with everything in it at the end of the test.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs this writable string and not a literal.
    std::string name = ::testing::TempDir() + "/month-file-XXXXXX";
    path = mkdtemp(name.data());
  }
  // Write permission comes back first, because entries of a read-only directory cannot be removed,
  // and a test may leave the directory in that state.
  ~TempDir() {
    chmod(path.c_str(), 0700);
    fs::remove_all(path);
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
    // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
    std::ranges::sort(names);
    return names;
  }
  std::string path;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Rows of June 2024 in no particular order: visitors and pages repeat, most texts are empty and
// the others repeat, and `fractions` decides whether some times have a sub-second part.
struct Traffic {
  Traffic(size_t count, bool fractions) {
    // The fixed seed gives the same rows on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The rows below are given views into these strings, so the vector is filled completely first.
    // Growing it later could move the strings and leave such views dangling.
    for (int i = 0; i < 40; ++i) texts.push_back("q=" + std::to_string(i) + "&utm_source=x");
    texts.push_back("");
    const int64_t monthSeconds = 30 * 86400;
    for (size_t i = 0; i < count; ++i) {
      MonthRow row;
      // The remainder is at most 2591999, the last second of June, so even with a fraction of up
      // to 999999999 ns the time stays inside the month.
      row.Time = at(2024, 6, 1, 0, 0, 0) + seconds(rng() % monthSeconds);
      if (fractions && i % 3 == 0) row.Time += nanoseconds(rng() % 1'000'000'000);
      // Ids come from a pool of count / 5 + 1 values, so visitors repeat: 200 rows draw from 41
      // ids between 1000 and 2480.
      row.Visitor = 1000 + int64_t(rng() % (count / 5 + 1)) * 37;
      row.Page = int64_t(rng() % 13);
      row.Query = i % 4 == 0 ? std::string_view(texts[rng() % texts.size()]) : "";
      row.Referrer = i % 5 == 0 ? std::string_view(texts[rng() % texts.size()]) : "";
      rows.push_back(row);
    }
  }
  std::vector<std::string> texts;
  std::vector<MonthRow> rows;
};

// Month is year * 100 + month and has to name June 2024, the month of Traffic's rows, since the
// writer refuses times outside the stamped month.
const MonthStamp kStamp = {
    .Property = 3, .Month = 202406, .Appends = 17, .Removals = 2, .LastEntry = 99881};

// The assertion on the row count leaves only this function, not the calling test. Comparison stops
// at the first differing row, so one shifted column does not report thousands of failures.
void expectRows(const MonthFile& file, std::span<const MonthRow> rows) {
  ASSERT_EQ(file.Rows(), rows.size());
  std::vector<int64_t> visitors;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MonthRow& want = rows[i];
    if (file.Time(i) != want.Time || file.Visitor(i) != want.Visitor || file.Page(i) != want.Page ||
        file.Query(i) != want.Query || file.Referrer(i) != want.Referrer) {
      ADD_FAILURE() << "row " << i << " reads " << FormatTimeUTC(file.Time(i)) << " "
                    << file.Visitor(i) << " " << file.Page(i) << " " << file.Query(i) << " "
                    << file.Referrer(i) << ", written " << FormatTimeUTC(want.Time) << " "
                    << want.Visitor << " " << want.Page << " " << want.Query << " "
                    << want.Referrer;
      return;
    }
    visitors.push_back(want.Visitor);
  }
  // The file's visitor list must hold the distinct ids in ascending order, whatever order the rows
  // name them in.
  std::ranges::sort(visitors);
  visitors.erase(std::ranges::unique(visitors).begin(), visitors.end());
  EXPECT_TRUE(std::ranges::equal(file.Visitors(), visitors));
}

TEST(MonthFile, RoundTripsRowsInTheirOrderAndTheStamp) {
  const Traffic fractional(3000, true), whole(3000, false);
  // The latest instant stands first on purpose: rows must come back in the order given, not sorted
  // by time.
  const std::vector<MonthRow> edges = {
      {at(2024, 12, 31, 23, 59, 59, 999'999'999), 5, 1, "", "https://a.example/"},
      {at(2024, 12, 1, 0, 0, 0), 4, 1, "x=1", ""},
      {at(2024, 12, 15, 12, 0, 0), 5, 2, "https://a.example/", "x=1"}};
  const std::vector<MonthRow> leapDay = {{at(2024, 2, 29, 23, 59, 59), -8, -9, "", ""}};
  struct Case {
    const char* name;
    MonthStamp stamp;
    std::span<const MonthRow> rows;
  } cases[] = {
      {"sub-second times", kStamp, fractional.rows},
      {"whole seconds", kStamp, whole.rows},
      {"no rows", {.Property = 1, .Month = 197001}, {}},
      {"the month's first and last instants, a text as query and referrer",
       {.Property = 1, .Month = 202412, .LastEntry = 3},
       edges},
      {"a leap day, negative ids", {.Property = 1, .Month = 202402}, leapDay},
  };
  TempDir dir;
  // The cases share one path, so from the second on each write also replaces an existing file. The
  // single entry expected after the loop shows that no temporary file was left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/month";
    ASSERT_TRUE(WriteMonthFile(path, c.stamp, c.rows).has_value());
    auto file = MonthFile::Open(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->Stamp(), c.stamp);
    EXPECT_EQ(file->Size(), fs::file_size(path));
    expectRows(*file, c.rows);
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"month"});
}

TEST(MonthFile, StaysReadableWhenMovedAndReadsFromMemory) {
  const Traffic traffic(500, true);
  auto bytes = EncodeMonthFile(kStamp, traffic.rows);
  ASSERT_TRUE(bytes.has_value());
  TempDir dir;
  const std::string path = dir.path + "/month";
  writeFile(path, std::string(bytes->begin(), bytes->end()));
  std::optional<MonthFile> moved;
  {
    auto opened = MonthFile::Open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    moved.emplace(std::move(*opened));
    // Moving must empty the source, or its destructor at the end of this block could release the
    // mapping that `moved` now reads.
    EXPECT_EQ(opened->Rows(), 0u);
  }  // the moved-from file is gone; the mapping must not be
  expectRows(*moved, traffic.rows);

  auto inMemory = MonthFile::FromBytes(*bytes);
  ASSERT_TRUE(inMemory.has_value()) << inMemory.error().message();
  expectRows(*inMemory, traffic.rows);
  // The columns are read in place, so a start off the 8-byte grid is refused, not misread.
  std::vector<char> shifted(bytes->size() + 1);
  // The vector's own storage starts on the 8-byte grid, so copying to index 1 puts the same valid
  // bytes one past it; only the alignment can cause the refusal.
  std::ranges::copy(*bytes, shifted.begin() + 1);
  EXPECT_FALSE(MonthFile::FromBytes(std::span(shifted).subspan(1)).has_value());
}

// Where the header keeps what the damages below alter (month_file.cpp lays it out).
constexpr size_t kVersionAt = 8, kRowsAt = 64, kSectionsAt = 96, kHeaderSize = 264;
// Positions in the header's section table, with only the damaged sections named; unnamed values
// are skipped, which makes kPageIdsSection 7 and kTextOffsetsSection 8.
enum {
  kSecondsSection,
  kVisitorIndexSection = 2,
  kVisitorIdsSection = 6,
  kPageIdsSection,
  kTextOffsetsSection
};

// Copies eight bytes in the machine's byte order, which avoids an unaligned read through a cast
// pointer. The caller must keep `at` + 8 within the string.
uint64_t field(const std::string& bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
// Callers name T explicitly because it sets how many bytes are overwritten: put<uint32_t> with the
// literal 7 replaces four. The string never grows.
template <typename T>
void put(std::string& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}
// A table entry takes 16 bytes and begins with the section's offset, so that of section 2 is read
// at 96 + 32 = 128.
size_t sectionOffset(const std::string& bytes, int section) {
  return field(bytes, kSectionsAt + 16 * section);
}
// Makes the checksum match the altered bytes. Without it a damaged file would be refused for its
// checksum before the check a case aims at.
void seal(std::string& bytes) { SealMonthFile(std::span(bytes.data(), bytes.size())); }

TEST(MonthFile, RefusesDamagedFilesNamingTheFault) {
  const Traffic traffic(200, false);
  TempDir dir;
  const std::string good = dir.path + "/good";
  ASSERT_TRUE(WriteMonthFile(good, kStamp, traffic.rows).has_value());
  const std::string written = readFile(good);
  // More than 528 bytes means that the middle byte, which one case flips, lies behind the 264-byte
  // header and not in a field with a check of its own.
  ASSERT_GT(written.size(), 2 * kHeaderSize);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* fault;
  } cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "truncated"},
      {"half the header", [](std::string& b) { b.resize(kHeaderSize / 2); }, "truncated"},
      {"one byte short", [](std::string& b) { b.pop_back(); }, "truncated"},
      {"one byte more", [](std::string& b) { b.push_back(0); }, "longer than"},
      {"a flipped byte", [](std::string& b) { b[b.size() / 2] ^= 0x10; }, "checksum mismatch"},
      {"wrong magic",
       [](std::string& b) {
         b[0] = 'X';
         seal(b);
       },
       "wrong magic"},
      {"another version",
       [](std::string& b) {
         put<uint32_t>(b, kVersionAt, 7);
         seal(b);
       },
       "format version 7, expected 1"},
      {"a row more than the columns hold",
       [](std::string& b) {
         put<uint64_t>(b, kRowsAt, field(b, kRowsAt) + 1);
         seal(b);
       },
       "section seconds holds"},
      {"overlapping sections",
       [](std::string& b) {
         put<uint64_t>(b, kSectionsAt + 16 * kPageIdsSection, sectionOffset(b, kVisitorIdsSection));
         seal(b);
       },
       "overlap"},
      {"a section past the end",
       [](std::string& b) {
         // Rounding the size down to a multiple of 8 keeps the offset aligned, so the refusal
         // comes from the section running past the end: a file of 5003 bytes would get offset
         // 5000.
         put<uint64_t>(b, kSectionsAt + 16 * kPageIdsSection, b.size() & ~size_t(7));
         seal(b);
       },
       "lies outside the file"},
      {"a visitor index out of range",
       [](std::string& b) {
         put<uint32_t>(b, sectionOffset(b, kVisitorIndexSection) + 4 * 7, 1u << 30);
         seal(b);
       },
       "row 7: visitor index 1073741824 out of range"},
      {"a time past the month's end",
       [](std::string& b) {
         // Seconds count from the month's start, so 30 * 86400 = 2592000 is the first second of
         // July, one past the last valid value.
         put<uint32_t>(b, sectionOffset(b, kSecondsSection) + 4 * 3, 30 * 86400);
         seal(b);
       },
       "row 3: second 2592000 out of range"},
      {"text offsets past the bytes",
       [](std::string& b) {
         // Raises the second offset to 1048576, so that the offsets after it are smaller and the
         // order breaks.
         put<uint32_t>(b, sectionOffset(b, kTextOffsetsSection) + 4, 1u << 20);
         seal(b);
       },
       "text offsets not ascending"},
      {"visitor ids out of order",
       [](std::string& b) {
         const size_t ids = sectionOffset(b, kVisitorIdsSection);
         // Copies the second id over the first. Equal neighbours are enough for a refusal, since
         // ids must rise strictly, and the fault is reported at the later index.
         put<int64_t>(b, ids, int64_t(field(b, ids + 8)));
         seal(b);
       },
       "visitor ids not ascending at index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact bytes, so damages do not add up.
    std::string bytes = written;
    c.damage(bytes);
    const std::string path = dir.path + "/damaged";
    writeFile(path, bytes);
    auto file = MonthFile::Open(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_NE(file.error().message().find("month file " + path + ": "), std::string::npos)
        << file.error().message();
    EXPECT_NE(file.error().message().find(c.fault), std::string::npos) << file.error().message();
  }
}

TEST(MonthFile, OpenTellsAMissingFileFromOneThatIsNoMonthFile) {
  TempDir dir;
  auto missing = MonthFile::Open(dir.path + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  auto folder = MonthFile::Open(dir.path);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_NE(folder.error().message().find("not a regular file"), std::string::npos);
}

TEST(MonthFile, WriterRefusesTimesOutsideTheMonthAndInvalidMonths) {
  // The first three cases pair a valid month with a time outside it. The others use a month number
  // that must be refused by itself, even where the time does lie in the month it names, as with
  // 196912 and 220101.
  struct Case {
    int64_t month;
    TimePoint time;
    const char* fault;
  } cases[] = {
      {202406, at(2024, 5, 31, 23, 59, 59, 999'999'999),
       "row 0: time 2024-05-31 23:59:59.999999999"},
      {202406, at(2024, 7, 1, 0, 0, 0), "row 0: time 2024-07-01 00:00:00"},
      {202302, at(2023, 2, 29, 0, 0, 0), "row 0: time 2023-03-01"},
      {202413, at(2024, 12, 1, 0, 0, 0), "month 202413"},
      {196912, at(1969, 12, 1, 0, 0, 0), "month 196912"},
      {220101, at(2201, 1, 1, 0, 0, 0), "month 220101"},
      {-202401, at(2024, 1, 1, 0, 0, 0), "month -202401"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const MonthRow rows[] = {{.Time = c.time, .Visitor = 1, .Page = 1}};
    auto written = WriteMonthFile(dir.path + "/month", {.Month = c.month}, rows);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_NE(written.error().message().find(c.fault), std::string::npos)
        << written.error().message();
  }
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(MonthFile, FailedWritesLeaveTheOldFileAndNoTemporaryOne) {
  const Traffic traffic(2000, true);
  TempDir dir;
  const std::string path = dir.path + "/month";
  const MonthRow one[] = {{.Time = at(2024, 6, 2, 0, 0, 0), .Visitor = 1, .Page = 1}};
  ASSERT_TRUE(WriteMonthFile(path, kStamp, one).has_value());

  // A full disk, as far as this process can tell: writes past the size limit fail with EFBIG.
  struct sigaction ignore = {}, before;
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit limit, small = {4096, 4096};
  getrlimit(RLIMIT_FSIZE, &limit);
  // The hard limit stays as it was, because an unprivileged process could not raise it again
  // afterwards.
  small.rlim_max = limit.rlim_max;
  setrlimit(RLIMIT_FSIZE, &small);
  // Property 9 differs from kStamp, so the stamp read back below tells whether the old file was
  // replaced.
  auto full = WriteMonthFile(path, {.Property = 9, .Month = 202406}, traffic.rows);
  // The limit covers the whole process, so it is lifted before any assertion can leave the test.
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &before, nullptr);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), ErrorKind::kResourceExhausted);
  EXPECT_NE(full.error().message().find(path), std::string::npos) << full.error().message();
  EXPECT_NE(full.error().message().find("File too large"), std::string::npos)
      << full.error().message();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"month"});
  auto old = MonthFile::Open(path);
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->Stamp(), kStamp);

  auto nowhere = WriteMonthFile(dir.path + "/none/month", kStamp, one);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().message().find(dir.path + "/none/month"), std::string::npos);
  EXPECT_NE(nowhere.error().message().find("No such file or directory"), std::string::npos)
      << nowhere.error().message();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"month"});
}

TEST(MonthFile, WritingIntoAReadOnlyDirectoryFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  const std::string path = dir.path + "/month";
  const MonthRow one[] = {{.Time = at(2024, 6, 2, 0, 0, 0), .Visitor = 1, .Page = 1}};
  ASSERT_TRUE(WriteMonthFile(path, kStamp, one).has_value());
  // Without write permission on the directory no entry can be created or renamed there, though the
  // existing file itself stays writable. Expecting an error therefore also rules out overwriting
  // that file in place.
  chmod(dir.path.c_str(), 0500);
  auto readOnly = WriteMonthFile(path, kStamp, one);
  chmod(dir.path.c_str(), 0700);
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_NE(readOnly.error().message().find("Permission denied"), std::string::npos)
      << readOnly.error().message();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"month"});
}

}  // namespace
}  // namespace hitloom::store
