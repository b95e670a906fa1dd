/*
 * Writes a month of rows as one checksummed columnar file and reads it back as pointers into a
 * verified buffer. Writing runs from rows through Columns to a laid-out byte buffer, which
 * TempFile puts on disk and renames over the destination. Reading goes through MonthFile::check,
 * which tests the header, the places, the lengths and then the contents, each step relying on the
 * ones before it. MonthFileHandle reads only the header at first and keeps the descriptor, so that
 * the stamp is known before the whole file is read.
 */
#include "store/month_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/flat_map.h"

// The file, every number little-endian and every section at a multiple of 8 bytes from the start,
// so that a mapped file's columns are arrays in place:
//
//   header         Header below (264 bytes): magic, version, flags, stamp, size, counts, the
//                  offset and length of each section, checksum
//   seconds        uint32[rows]       seconds since the month's start
//   nanoseconds    uint32[rows]       the sub-second part; empty unless kHasNanos
//   visitor index  uint32[rows]       into visitor ids
//   page index     uint32[rows]       into page ids
//   query id       uint32[rows]       into the texts
//   referrer id    uint32[rows]       into the texts
//   visitor ids    int64[visitors]    distinct, ascending, each named by some row
//   page ids       int64[pages]       distinct, ascending
//   text offsets   uint32[texts + 1]  text i is bytes [offsets[i], offsets[i + 1]), offsets[0] = 0
//   text bytes     char[offsets[texts]]
//
// Each distinct text is stored once; the writer makes the empty text id 0 with no bytes, so a row
// without query or referrer costs its two ids only. The checksum is zlib's crc32 of every byte of
// the file but the checksum field's own four.

namespace hitloom::store {
namespace {

static_assert(std::endian::native == std::endian::little,
              "month files are read in place and written as they lie in memory");

using std::chrono::seconds;

constexpr std::array<char, 8> kMagic = {'H', 'L', 'M', 'O', 'N', 'T', 'H', '\0'};
constexpr uint32_t kHasNanos = 1;
// checkHeader refuses a file with any bit outside this mask, so a new flag has to be added here
// before such files can be read.
constexpr uint32_t kKnownFlags = kHasNanos;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// The order is shared by Header::Sections, kSectionNames, the lengths in layOut and the sources in
// serialize; a new section needs its entry at the same position in each.
enum Section : size_t {
  kSeconds,
  kNanos,
  kVisitorIndex,
  kPageIndex,
  kQueryIds,
  kReferrerIds,
  kVisitorIds,
  kPageIds,
  kTextOffsets,
  kTextBytes,
  kSections
};
constexpr std::array<const char*, kSections> kSectionNames = {
    "seconds",     "nanoseconds", "visitor index", "page index",   "query id",
    "referrer id", "visitor ids", "page ids",      "text offsets", "text bytes"};

// Both are in bytes, the offset counted from the start of the file.
struct Place {
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// Copied to and from the file as it lies in memory, so the order and width of the fields are the
// format. They fill the struct without padding: 16 bytes up to Property, ten 8-byte fields to 96,
// ten places to 256, then the two 4-byte fields to 264.
struct Header {
  std::array<char, 8> Magic;
  uint32_t Version;
  uint32_t Flags;
  int64_t Property;
  int64_t Month;
  int64_t Appends;
  int64_t Removals;
  int64_t LastEntry;
  uint64_t FileSize;
  uint64_t Rows;
  uint64_t Visitors;
  uint64_t Pages;
  uint64_t Texts;
  std::array<Place, kSections> Sections;
  uint32_t Checksum;
  uint32_t Reserved;  // zero; room for a later version without moving the sections
};
// The first property permits memcpy, the second offsetof. The size check below stops the build
// when an edit to the fields changes the size; a multiple of 8 lets the first section follow
// without padding.
static_assert(std::is_trivially_copyable_v<Header> && std::is_standard_layout_v<Header>);
static_assert(sizeof(Header) == 264 && sizeof(Header) % 8 == 0);
constexpr size_t kChecksumAt = offsetof(Header, Checksum);

std::unexpected<Error> invalid(std::string what) {
  return Fail(Error::InvalidInput(std::move(what)));
}

// `doing` failed with `err`: the system's reason, and a kind that lets a caller tell a full disk.
Error systemError(const std::string& path, std::string_view doing, int err) {
  ErrorKind kind = ErrorKind::kInternal;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) kind = ErrorKind::kResourceExhausted;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  return Error(fmt::format("month file {}: {}: {}", path, doing,
                           std::error_code(err, std::generic_category()).message()),
               kind);
}

// Runs the crc over bytes 0 to 255, then goes on from byte 260, leaving out the field at 256. The
// span has to hold a whole header, or the last length would wrap below zero; both callers check
// the size or come after a check of it.
uint32_t checksumOf(std::span<const char> bytes) {
  auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  uLong crc = crc32_z(0, nullptr, 0);
  crc = crc32_z(crc, data, kChecksumAt);
  constexpr size_t after = kChecksumAt + sizeof(uint32_t);
  return uint32_t(crc32_z(crc, data + after, bytes.size() - after));
}

// ---- Writing

// Gives each distinct text one id in order of first use; the empty text is 0, without bytes.
class TextDictionary {
 public:
  // Two zeros make text 0 the empty range from 0 to 0, so the first real text gets id 1.
  TextDictionary() : offsets_{0, 0} {}

  // The text's id; an error once the texts outgrow the 32-bit offsets. `text` must outlive this.
  Result<uint32_t> Add(std::string_view text) {
    if (text.empty()) return 0;  // most rows' texts, spared the hashing
    // The next id is the number of texts so far. After the first text "ab" the offsets are 0, 0,
    // 2, and the next new text becomes 3 - 1 = 2. A text already known keeps its id, and the
    // proposed one is dropped.
    auto [it, inserted] = ids_.try_emplace(text, uint32_t(offsets_.size() - 1));
    if (!inserted) return it->second;
    // Tested before appending, so that no offset is cut to 32 bits. The map already holds the new
    // id at this point though no offset exists for it, so an error has to end the encoding, as it
    // does in toColumns.
    if (bytes_.size() + text.size() > std::numeric_limits<uint32_t>::max())
      return invalid("the texts exceed 4 GiB");
    bytes_ += text;
    offsets_.push_back(uint32_t(bytes_.size()));
    return it->second;
  }
  const std::vector<uint32_t>& Offsets() const { return offsets_; }
  const std::string& Bytes() const { return bytes_; }

 private:
  // The keys view the caller's texts rather than bytes_, whose storage moves as it grows.
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<uint32_t> offsets_;
  std::string bytes_;
};

// The first line's vectors have one entry per row, except that Nanos is empty when no row has a
// fraction. The ids hold one entry per distinct value.
struct Columns {
  std::vector<uint32_t> Seconds, Nanos, VisitorIndex, PageIndex, QueryIds, ReferrerIds;
  std::vector<int64_t> VisitorIds, PageIds;
  TextDictionary Texts;
};

// The sorted distinct values of `field` over the rows, and each row's index among them. A hash
// map finds the few distinct ids among many rows faster than sorting all of them would.
void indexIds(std::span<const MonthRow> rows, int64_t MonthRow::*field, std::vector<int64_t>& ids,
              std::vector<uint32_t>& index) {
  // The first pass uses the map only to find distinct values, with 0 as a placeholder; the ranks
  // replace it after sorting. Fields 30, 10, 30 give ids 10, 30 and index 1, 0, 1.
  FlatMap ranks;
  for (const MonthRow& row : rows) {
    bool inserted;
    ranks.FindOrAdd(uint64_t(row.*field), 0, inserted);
    if (inserted) ids.push_back(row.*field);
  }
  // Sorted as signed numbers, the order checkAscending demands; the cast to unsigned serves only
  // as the map's key.
  std::ranges::sort(ids);
  for (size_t i = 0; i < ids.size(); ++i) ranks.Put(uint64_t(ids[i]), uint32_t(i));
  index.reserve(rows.size());
  for (const MonthRow& row : rows) index.push_back(*ranks.Find(uint64_t(row.*field)));
}

Result<void> fillTimes(const MonthSpan& month, std::span<const MonthRow> rows, Columns& c) {
  c.Seconds.reserve(rows.size());
  c.Nanos.reserve(rows.size());
  bool fractions = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TimePoint t = rows[i].Time;
    // The end is exclusive, since it is the first instant of the next month. Refusing earlier
    // times also keeps the difference from being negative, which the unsigned columns could not
    // hold.
    if (t < month.Begin || t >= month.End)
      return invalid(fmt::format("row {}: time {} lies outside the month", i, FormatTimeUTC(t)));
    const Duration since = t - month.Begin;
    c.Seconds.push_back(uint32_t(since / seconds(1)));
    c.Nanos.push_back(uint32_t((since % seconds(1)).count()));
    fractions = fractions || c.Nanos.back() != 0;
  }
  // An empty column is how serialize learns to leave kHasNanos unset, and it saves four bytes a
  // row.
  if (!fractions) c.Nanos = {};
  return {};
}

Result<Columns> toColumns(const MonthSpan& month, std::span<const MonthRow> rows) {
  // Ranks and text ids are 32 bits wide, so the row count is bounded before any index is built.
  if (rows.size() > std::numeric_limits<uint32_t>::max())
    return invalid(fmt::format("{} rows are more than a month file holds", rows.size()));
  Columns c;
  if (auto r = fillTimes(month, rows, c); !r) return std::unexpected(r.error());
  indexIds(rows, &MonthRow::Visitor, c.VisitorIds, c.VisitorIndex);
  indexIds(rows, &MonthRow::Page, c.PageIds, c.PageIndex);
  c.QueryIds.reserve(rows.size());
  c.ReferrerIds.reserve(rows.size());
  // Queries and referrers share one dictionary, so a text that occurs as both is stored once. The
  // rows have to stay alive while the dictionary is in use, because it views their texts.
  for (const MonthRow& row : rows) {
    auto query = c.Texts.Add(row.Query);
    auto referrer = c.Texts.Add(row.Referrer);
    if (!query || !referrer) return std::unexpected(query ? referrer.error() : query.error());
    c.QueryIds.push_back(*query);
    c.ReferrerIds.push_back(*referrer);
  }
  return c;
}

template <typename T>
uint64_t bytesOf(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

// Places the sections one after another behind the header; returns the file's size.
uint64_t layOut(Header& h, const Columns& c) {
  // In the order of Section, which the loop below uses as the index.
  const std::array<uint64_t, kSections> lengths = {
      bytesOf(c.Seconds),    bytesOf(c.Nanos),    bytesOf(c.VisitorIndex),
      bytesOf(c.PageIndex),  bytesOf(c.QueryIds), bytesOf(c.ReferrerIds),
      bytesOf(c.VisitorIds), bytesOf(c.PageIds),  bytesOf(c.Texts.Offsets()),
      c.Texts.Bytes().size()};
  uint64_t at = sizeof(Header);
  for (size_t s = 0; s < kSections; ++s) {
    // Rounds up to the next multiple of 8. Three rows of seconds take 12 bytes from 264 to 276, so
    // the next section starts at 280.
    at = (at + 7) & ~uint64_t(7);
    h.Sections[s] = {at, lengths[s]};
    at += lengths[s];
  }
  // Not rounded up: the file ends with the last byte of the last section.
  return at;
}

// The test matters for an empty vector, whose data pointer may be null, which memcpy does not
// allow even for zero bytes.
void copyTo(std::vector<char>& out, const Place& place, const void* data) {
  if (place.Length > 0) std::memcpy(out.data() + place.Offset, data, place.Length);
}

std::vector<char> serialize(const MonthStamp& stamp, const Columns& c) {
  Header h{};
  h.Magic = kMagic;
  h.Version = kMonthFileVersion;
  h.Flags = c.Nanos.empty() ? 0 : kHasNanos;
  h.Property = stamp.Property;
  h.Month = stamp.Month;
  h.Appends = stamp.Appends;
  h.Removals = stamp.Removals;
  h.LastEntry = stamp.LastEntry;
  h.Rows = c.Seconds.size();
  h.Visitors = c.VisitorIds.size();
  h.Pages = c.PageIds.size();
  // There is one more offset than texts. The empty text counts too, so a file without rows still
  // has one text.
  h.Texts = c.Texts.Offsets().size() - 1;
  // Fills in the places and yields the size, so it has to run before the buffer is allocated and
  // the header copied.
  h.FileSize = layOut(h, c);
  std::vector<char> out(h.FileSize);  // zeroed, so the padding between sections is too
  std::memcpy(out.data(), &h, sizeof h);
  const std::array<const void*, kSections> sources = {
      c.Seconds.data(),         c.Nanos.data(),        c.VisitorIndex.data(), c.PageIndex.data(),
      c.QueryIds.data(),        c.ReferrerIds.data(),  c.VisitorIds.data(),   c.PageIds.data(),
      c.Texts.Offsets().data(), c.Texts.Bytes().data()};
  for (size_t s = 0; s < kSections; ++s) copyTo(out, h.Sections[s], sources[s]);
  // Last, because the checksum covers the header and every section; until then the field holds 0.
  SealMonthFile(out);
  return out;
}

// A temporary file's name: the destination's, the writer's process id, six characters of
// mkstemps and this suffix.
constexpr std::string_view kTempSuffix = ".tmp";
// mkstemps requires exactly six X characters before the suffix.
constexpr size_t kTempUnique = 6;

// A temporary file beside its destination that is removed unless it was renamed over it.
class TempFile {
 public:
  // For destination "m" and process 4711 the template is "m.4711.XXXXXX.tmp". It lies in the
  // destination's directory because rename cannot cross file systems.
  explicit TempFile(const std::string& destination)
      : destination_(destination),
        path_(fmt::format("{}.{}.{}{}", destination, getpid(), std::string(kTempUnique, 'X'),
                          kTempSuffix)) {}
  // A copy would close the same descriptor and remove the same file a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Covers each early return in WriteMonthFile. Without made_ a failed creation would try to
  // unlink the bare template's name; after the rename the temporary name no longer belongs to this
  // object.
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (made_ && !renamed_) unlink(path_.c_str());
  }

  Result<void> Create() {
    // Replaces the X characters inside path_, so the later rename and unlink use the real name.
    // The suffix length tells it where they end.
    fd_ = mkstemps(path_.data(), int(kTempSuffix.size()));
    if (fd_ < 0) return Fail(systemError(destination_, "creating a temporary file", errno));
    made_ = true;
    return {};
  }

  Result<void> Write(std::span<const char> bytes) {
    // A single write may take only part of the bytes, so the span shrinks by what was written
    // until it is empty.
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(systemError(destination_, "writing " + path_, errno));
      bytes = bytes.subspan(size_t(n));
    }
    return {};
  }

  // Flushes the file to disk before it takes the destination's name, so that after a crash the
  // name holds the old file or the whole new one.
  Result<void> Commit() {
    if (fdatasync(fd_) != 0) return Fail(systemError(destination_, "flushing " + path_, errno));
    const int closed = close(fd_);
    // Cleared before the result is looked at: even after a failed close the number may already
    // belong to another file, and the destructor must not close it again.
    fd_ = -1;
    if (closed != 0) return Fail(systemError(destination_, "closing " + path_, errno));
    if (rename(path_.c_str(), destination_.c_str()) != 0)
      return Fail(systemError(destination_, "renaming " + path_, errno));
    // Set only after the rename succeeded, so that a failure before it still removes the temporary
    // file.
    renamed_ = true;
    return {};
  }

 private:
  std::string destination_;
  std::string path_;
  int fd_ = -1;
  bool made_ = false;
  bool renamed_ = false;
};

// ---- Reading

// The header's own fields, against the size of the file it heads.
Result<void> checkHeaderFields(const Header& h, size_t fileSize) {
  // Magic and version come before the sizes, since the size field has a known meaning only in this
  // version's layout.
  if (h.Magic != kMagic) return invalid("wrong magic, not a month file");
  if (h.Version != kMonthFileVersion)
    return invalid(fmt::format("format version {}, expected {}", h.Version, kMonthFileVersion));
  if (fileSize < h.FileSize)
    return invalid(fmt::format("truncated: {} bytes, the header says {}", fileSize, h.FileSize));
  if (fileSize > h.FileSize)
    return invalid(
        fmt::format("{} bytes, longer than the {} the header says", fileSize, h.FileSize));
  return {};
}

// The file's size is passed separately because MonthFileHandle::Open has read only the first
// bytes. The header is copied out, so the buffer needs no alignment here.
Result<Header> readHeader(std::span<const char> bytes, size_t fileSize) {
  Header h;
  if (bytes.size() < sizeof h)
    return invalid(
        fmt::format("truncated: {} bytes, shorter than the header's {}", bytes.size(), sizeof h));
  std::memcpy(&h, bytes.data(), sizeof h);
  if (auto r = checkHeaderFields(h, fileSize); !r) return std::unexpected(r.error());
  return h;
}

// For a buffer that holds the whole file. The size is compared before the checksum, so a file cut
// short is reported as truncated and not as a checksum mismatch.
Result<Header> checkHeader(std::span<const char> bytes) {
  auto header = readHeader(bytes, bytes.size());
  if (!header) return header;
  const Header& h = *header;
  if (checksumOf(bytes) != h.Checksum) return invalid("checksum mismatch");
  // Behind the checksum, so a flag bit flipped by damage shows up as a mismatch, and this message
  // means the flag was sealed into the file.
  if ((h.Flags & ~kKnownFlags) != 0) return invalid(fmt::format("unknown flags {:#x}", h.Flags));
  if (h.Reserved != 0) return invalid("reserved header field is not zero");
  return h;
}

// Each section lies inside the file behind the header, aligned, apart from every other.
Result<void> checkPlaces(const Header& h) {
  std::array<size_t, kSections> order;
  for (size_t s = 0; s < kSections; ++s) {
    const Place& p = h.Sections[s];
    if (p.Offset % 8 != 0)
      return invalid(fmt::format("section {} at offset {} is not aligned to 8 bytes",
                                 kSectionNames[s], p.Offset));
    // The offset is compared with the file size first, so the subtraction cannot wrap; adding
    // offset and length instead could overflow for large values.
    if (p.Offset < sizeof(Header) || p.Offset > h.FileSize || p.Length > h.FileSize - p.Offset)
      return invalid(fmt::format("section {} ({} bytes at offset {}) lies outside the file's {}",
                                 kSectionNames[s], p.Length, p.Offset, h.FileSize));
    order[s] = s;
  }
  // In order of offset, each section needs comparing only with the end of the last non-empty one
  // before it.
  std::ranges::sort(order, {}, [&](size_t s) { return h.Sections[s].Offset; });
  uint64_t end = 0;
  size_t last = 0;
  for (size_t s : order) {
    const Place& p = h.Sections[s];
    // An empty section occupies nothing and may share its offset with the next one, as the
    // nanoseconds do when they are left out.
    if (p.Length == 0) continue;
    if (p.Offset < end)
      return invalid(
          fmt::format("sections {} and {} overlap", kSectionNames[last], kSectionNames[s]));
    end = p.Offset + p.Length;
    last = s;
  }
  return {};
}

// Each section's length is what the header's counts make it.
Result<void> checkLengths(const Header& h) {
  struct Need {
    Section s;
    uint64_t count;
    const char* of;
    uint64_t width;
  };
  // Without the flag the nanoseconds section has to be empty, not merely ignored.
  const uint64_t timed = (h.Flags & kHasNanos) ? h.Rows : 0;
  const Need needs[] = {{kSeconds, h.Rows, "rows", 4},
                        {kNanos, timed, "rows", 4},
                        {kVisitorIndex, h.Rows, "rows", 4},
                        {kPageIndex, h.Rows, "rows", 4},
                        {kQueryIds, h.Rows, "rows", 4},
                        {kReferrerIds, h.Rows, "rows", 4},
                        {kVisitorIds, h.Visitors, "visitors", 8},
                        {kPageIds, h.Pages, "pages", 8}};
  for (const Need& n : needs) {
    const uint64_t length = h.Sections[n.s].Length;
    // Divides the length rather than multiplying the count, which could wrap: a count of 2^62
    // times 4 is 0 in 64 bits and would match an empty section.
    if (length % n.width != 0 || length / n.width != n.count)
      return invalid(fmt::format("section {} holds {} bytes, not {} for each of {} {}",
                                 kSectionNames[n.s], length, n.width, n.count, n.of));
  }
  const uint64_t offsets = h.Sections[kTextOffsets].Length;
  // Three texts need 16 bytes, as 16 / 4 - 1 is 3. Zero is refused first because the subtraction
  // would wrap, and because checkTextOffsets reads the first and last offset.
  if (offsets == 0 || offsets % 4 != 0 || offsets / 4 - 1 != h.Texts)
    return invalid(
        fmt::format("section text offsets holds {} bytes, not 4 for each of {} texts "
                    "and one more",
                    offsets, h.Texts));
  constexpr uint64_t kMaxIds = std::numeric_limits<uint32_t>::max();
  if (h.Visitors > kMaxIds || h.Pages > kMaxIds || h.Texts > kMaxIds)
    return invalid("more visitors, pages or texts than 32-bit indexes reach");
  return {};
}

// Equal neighbours fail too, which makes the ids distinct. Lists of one id or none pass.
Result<void> checkAscending(std::span<const int64_t> ids, std::string_view what) {
  for (size_t i = 1; i < ids.size(); ++i)
    if (ids[i] <= ids[i - 1])
      return invalid(fmt::format("{} ids not ascending at index {}: {} after {}", what, i, ids[i],
                                 ids[i - 1]));
  return {};
}

// The offsets must not be empty, which checkLengths ensures. Equal neighbours are allowed and mean
// an empty text; with the first at 0 and the last at the end, all ranges stay inside the text
// bytes.
Result<void> checkTextOffsets(std::span<const uint32_t> offsets, uint64_t bytes) {
  if (offsets.front() != 0) return invalid("the first text offset is not 0");
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1])
      return invalid(fmt::format("text offsets not ascending at text {}", i - 1));
  if (offsets.back() != bytes)
    return invalid(
        fmt::format("the texts end at byte {}, the text bytes hold {}", offsets.back(), bytes));
  return {};
}

// The row columns as the header places them.
struct RowColumns {
  size_t rows;
  std::span<const uint32_t> seconds, nanos, visitors, pages, queries, referrers;
};

// Tests every index of every row against the table it points into, so that none leads outside its
// section once MonthFile holds plain pointers.
Result<void> checkRows(const RowColumns& c, uint64_t monthSeconds, size_t visitors, size_t pages,
                       size_t texts) {
  std::vector<bool> named(visitors);
  size_t distinct = 0;
  auto outside = [](size_t row, std::string_view what, uint64_t value, uint64_t bound) {
    return invalid(fmt::format("row {}: {} {} out of range (below {})", row, what, value, bound));
  };
  for (size_t i = 0; i < c.rows; ++i) {
    if (c.seconds[i] >= monthSeconds) return outside(i, "second", c.seconds[i], monthSeconds);
    // An empty column stands for no fractions at all, so there is nothing to index.
    if (!c.nanos.empty() && c.nanos[i] >= kNanosPerSecond)
      return outside(i, "nanosecond", c.nanos[i], kNanosPerSecond);
    if (c.visitors[i] >= visitors) return outside(i, "visitor index", c.visitors[i], visitors);
    if (c.pages[i] >= pages) return outside(i, "page index", c.pages[i], pages);
    if (c.queries[i] >= texts) return outside(i, "query id", c.queries[i], texts);
    if (c.referrers[i] >= texts) return outside(i, "referrer id", c.referrers[i], texts);
    // Comes after the bound check on the visitor index, which it uses as a position. Each visitor
    // is counted at its first row only.
    if (!named[c.visitors[i]]) named[c.visitors[i]] = true, ++distinct;
  }
  // Comparing the counts settles whether each visitor has a row; the search runs only on failure,
  // to name the first one without.
  if (distinct != visitors) {
    const size_t unnamed = size_t(std::ranges::find(named, false) - named.begin());
    return invalid(fmt::format("visitor index {} is named by no row", unnamed));
  }
  return {};
}

// The cast needs a suitably aligned address: check requires the buffer to start at a multiple of
// 8, and checkPlaces requires the same of the offset.
template <typename T>
std::span<const T> sectionOf(std::span<const char> bytes, const Place& p) {
  return {reinterpret_cast<const T*>(bytes.data() + p.Offset), size_t(p.Length / sizeof(T))};
}

}  // namespace

// Splits the number and gives a half-open span: 202402 becomes 2024 and 2, from 1 February up to 1
// March. Negative input fails the test on the year.
Result<MonthSpan> MonthOf(int64_t yyyymm) {
  const int64_t year = yyyymm / 100, month = yyyymm % 100;
  if (year < 1970 || year > 2200 || month < 1 || month > 12)
    return invalid(fmt::format("month {} is not a month of 1970 to 2200 written yyyymm", yyyymm));
  using namespace std::chrono;
  const year_month first = std::chrono::year(int(year)) / std::chrono::month(unsigned(month));
  // Adding a month carries into the year, so 202312 ends at the start of January 2024.
  const year_month next = first + months(1);
  return MonthSpan{TimePoint(sys_days(first / 1)), TimePoint(sys_days(next / 1))};
}

Result<std::vector<char>> EncodeMonthFile(const MonthStamp& stamp, std::span<const MonthRow> rows) {
  auto month = MonthOf(stamp.Month);
  if (!month) return std::unexpected(month.error());
  auto columns = toColumns(*month, rows);
  if (!columns) return std::unexpected(columns.error());
  return serialize(stamp, *columns);
}

// Encoding finishes before the disk is touched, so rows that are refused leave the destination and
// its directory as they were.
Result<void> WriteMonthFile(const std::string& path, const MonthStamp& stamp,
                            std::span<const MonthRow> rows) {
  auto bytes = EncodeMonthFile(stamp, rows);
  if (!bytes) return Fail(bytes.error().Wrap("month file " + path));
  TempFile file(path);
  if (auto r = file.Create(); !r) return r;
  if (auto r = file.Write(*bytes); !r) return r;
  return file.Commit();
}

bool IsTemporaryNameOf(std::string_view fileName, std::string_view destinationName) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // mkstemps draws from letters and digits only.
  auto isUnique = [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!fileName.starts_with(destinationName) || !fileName.ends_with(kTempSuffix)) return false;
  // If prefix and suffix overlap in a short name, the count wraps to a huge number and substr
  // yields the rest of the name. That rest is shorter than the suffix, so the size test below
  // refuses it.
  std::string_view middle = fileName.substr(
      destinationName.size(), fileName.size() - destinationName.size() - kTempSuffix.size());
  // ".<pid>.<unique>"
  if (middle.size() < 3 + kTempUnique || middle.front() != '.') return false;
  // Cuts from the end: ".4711.a1B2c3" has 12 characters, the last six are the unique part, and the
  // 12 - 6 - 2 = 4 after the first dot are the process id. The shortest middle, with a one-digit
  // id, has nine.
  const std::string_view unique = middle.substr(middle.size() - kTempUnique);
  const std::string_view pid = middle.substr(1, middle.size() - kTempUnique - 2);
  return middle[middle.size() - kTempUnique - 1] == '.' && !pid.empty() &&
         std::ranges::all_of(pid, isDigit) && std::ranges::all_of(unique, isUnique);
}

// Leaves a buffer shorter than a header unchanged. The checksum skips its own field, so sealing
// the same bytes twice gives the same result.
void SealMonthFile(std::span<char> bytes) {
  if (bytes.size() < sizeof(Header)) return;
  const uint32_t checksum = checksumOf(bytes);
  std::memcpy(bytes.data() + kChecksumAt, &checksum, sizeof checksum);
}

// The file it returns points into the given bytes and does not own them; readWhole adds the
// ownership afterwards.
Result<MonthFile> MonthFile::check(std::span<const char> bytes) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0)
    return Fail("the bytes do not start at a multiple of 8");
  auto header = checkHeader(bytes);
  if (!header) return std::unexpected(header.error());
  const Header& h = *header;
  auto month = MonthOf(h.Month);
  if (!month) return std::unexpected(month.error());
  // Places and lengths have to pass before the first sectionOf, which trusts both.
  if (auto r = checkPlaces(h); !r) return std::unexpected(r.error());
  if (auto r = checkLengths(h); !r) return std::unexpected(r.error());

  auto at = [&](Section s) { return h.Sections[s]; };
  const auto visitorIds = sectionOf<int64_t>(bytes, at(kVisitorIds));
  const auto pageIds = sectionOf<int64_t>(bytes, at(kPageIds));
  const auto textOffsets = sectionOf<uint32_t>(bytes, at(kTextOffsets));
  if (auto r = checkAscending(visitorIds, "visitor"); !r) return std::unexpected(r.error());
  if (auto r = checkAscending(pageIds, "page"); !r) return std::unexpected(r.error());
  if (auto r = checkTextOffsets(textOffsets, at(kTextBytes).Length); !r)
    return std::unexpected(r.error());
  const RowColumns rows = {h.Rows,
                           sectionOf<uint32_t>(bytes, at(kSeconds)),
                           sectionOf<uint32_t>(bytes, at(kNanos)),
                           sectionOf<uint32_t>(bytes, at(kVisitorIndex)),
                           sectionOf<uint32_t>(bytes, at(kPageIndex)),
                           sectionOf<uint32_t>(bytes, at(kQueryIds)),
                           sectionOf<uint32_t>(bytes, at(kReferrerIds))};
  // The bound for the seconds column: a month of 30 days has 2,592,000, so 2,591,999 is the
  // largest value accepted.
  const uint64_t monthSeconds = uint64_t((month->End - month->Begin) / seconds(1));
  if (auto r = checkRows(rows, monthSeconds, visitorIds.size(), pageIds.size(), h.Texts); !r)
    return std::unexpected(r.error());

  MonthFile file;
  file.size_ = bytes.size();
  file.stamp_ = {h.Property, h.Month, h.Appends, h.Removals, h.LastEntry};
  file.begin_ = month->Begin;
  file.rows_ = h.Rows;
  file.visitorCount_ = visitorIds.size();
  file.seconds_ = rows.seconds.data();
  // Null marks a file without fractions, which Time reads as zero nanoseconds.
  file.nanos_ = rows.nanos.empty() ? nullptr : rows.nanos.data();
  file.visitorIndex_ = rows.visitors.data();
  file.pageIndex_ = rows.pages.data();
  file.queryIds_ = rows.queries.data();
  file.referrerIds_ = rows.referrers.data();
  file.visitorIds_ = visitorIds.data();
  file.pageIds_ = pageIds.data();
  file.textOffsets_ = textOffsets.data();
  file.textBytes_ = bytes.data() + at(kTextBytes).Offset;
  return file;
}

// The caller's buffer has to outlive the returned file and stay unchanged, since nothing is
// copied.
Result<MonthFile> MonthFile::FromBytes(std::span<const char> bytes) {
  auto file = check(bytes);
  if (!file) return Fail(file.error().Wrap("month file in memory"));
  return file;
}

namespace {

// `path` opened for reading, without following a link, and its size: a regular file that is
// not empty. The caller closes the descriptor.
Result<std::pair<int, size_t>> openRegular(const std::string& path) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the directories are
  // still followed.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(systemError(path, "opening", errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return Fail(systemError(path, "reading its size", err));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    close(fd);
    const std::string what = S_ISREG(st.st_mode) ? "truncated: empty" : "not a regular file";
    return Fail(Error::InvalidInput(fmt::format("month file {}: {}", path, what)));
  }
  return std::pair{fd, size_t(st.st_size)};
}

// Reads up to `size` bytes at `offset`; how many there were.
Result<size_t> readAt(int fd, char* into, size_t size, size_t offset, const std::string& path) {
  // Loops because pread may return fewer bytes than asked. Reaching the end of the file is not an
  // error here: the caller compares the count with what it needs.
  size_t got = 0;
  while (got < size) {
    // Reads at a given offset without moving the descriptor's position, so a handle can be read
    // more than once.
    const ssize_t n = pread(fd, into + got, size - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(systemError(path, "reading", errno));
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

}  // namespace

Result<MonthFile> MonthFile::Open(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) return Fail(opened.error());
  auto file = readWhole(opened->first, opened->second, path);
  // Closed on success and failure alike; the returned file has its own copy and needs no
  // descriptor.
  close(opened->first);
  return file;
}

// A copy, not a memory map: a file truncated under a map kills the reader with SIGBUS, and one
// written over in place changes the mapped bytes after they were checked.
Result<MonthFile> MonthFile::readWhole(int fd, size_t size, const std::string& path) {
  // Allocated as 64-bit words to give the alignment that check demands. The size is rounded up, so
  // 265 bytes take 34 words.
  std::unique_ptr<uint64_t[]> owned(new uint64_t[(size + 7) / 8]);
  char* bytes = reinterpret_cast<char*>(owned.get());
  auto got = readAt(fd, bytes, size, 0, path);
  if (!got) return Fail(got.error());
  if (*got < size)
    return invalid(fmt::format("month file {}: truncated while it was read: {} bytes of {}", path,
                               *got, size));
  auto file = check({bytes, size});
  if (!file) return Fail(file.error().Wrap("month file " + path));
  // Moving the pointer leaves the heap block where it is, so the column pointers set by check stay
  // valid.
  file->owned_ = std::move(owned);
  return file;
}

MonthFile::MonthFile(MonthFile&& other) noexcept { *this = std::move(other); }

MonthFile& MonthFile::operator=(MonthFile&& other) noexcept {
  if (this == &other) return *this;
  // The column pointers below can be copied as they are, because the block they point into only
  // changes its owner. The source is left with zero rows and visitors, though its column pointers
  // keep their old values and must not be read.
  owned_ = std::move(other.owned_);
  size_ = std::exchange(other.size_, 0);
  stamp_ = other.stamp_;
  begin_ = other.begin_;
  rows_ = std::exchange(other.rows_, 0);
  visitorCount_ = std::exchange(other.visitorCount_, 0);
  seconds_ = other.seconds_;
  nanos_ = other.nanos_;
  visitorIndex_ = other.visitorIndex_;
  pageIndex_ = other.pageIndex_;
  queryIds_ = other.queryIds_;
  referrerIds_ = other.referrerIds_;
  visitorIds_ = other.visitorIds_;
  pageIds_ = other.pageIds_;
  textOffsets_ = other.textOffsets_;
  textBytes_ = other.textBytes_;
  return *this;
}

MonthFile::~MonthFile() = default;

// Reads just the header, so the stamp is available cheaply; the checksum and the contents are not
// checked until Read.
Result<MonthFileHandle> MonthFileHandle::Open(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) return Fail(opened.error());
  MonthFileHandle handle;
  // The handle takes the descriptor at once, so every return below closes it through the
  // destructor.
  handle.fd_ = opened->first;
  handle.size_ = opened->second;
  handle.path_ = path;
  std::array<char, sizeof(Header)> bytes;
  auto got = readAt(handle.fd_, bytes.data(), bytes.size(), 0, path);
  if (!got) return Fail(got.error());
  // Passes on the number of bytes really read, so a file shorter than a header is reported as
  // truncated.
  auto header = readHeader({bytes.data(), *got}, handle.size_);
  if (!header) return Fail(header.error().Wrap("month file " + path));
  if (!MonthOf(header->Month)) return invalid(fmt::format("month file {}: no valid month", path));
  handle.stamp_ = {header->Property, header->Month, header->Appends, header->Removals,
                   header->LastEntry};
  return handle;
}

MonthFileHandle::MonthFileHandle(MonthFileHandle&& other) noexcept { *this = std::move(other); }

MonthFileHandle& MonthFileHandle::operator=(MonthFileHandle&& other) noexcept {
  if (this == &other) return *this;
  // The descriptor held so far is closed before its number is replaced; the source gets -1, so
  // only one handle closes the one it takes over.
  if (fd_ >= 0) close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  size_ = std::exchange(other.size_, 0);
  stamp_ = other.stamp_;
  path_ = std::move(other.path_);
  return *this;
}

MonthFileHandle::~MonthFileHandle() {
  if (fd_ >= 0) close(fd_);
}

// Reads and checks the whole file through the kept descriptor. A file renamed over the path in the
// meantime does not matter, as the descriptor still refers to the old one.
Result<MonthFile> MonthFileHandle::Read() const {
  auto file = MonthFile::readWhole(fd_, size_, path_);
  if (!file) return file;
  // Catches a file rewritten in place by another valid one, whose contents would not belong to the
  // stamp the caller has already seen.
  if (file->Stamp() != stamp_)
    return invalid(fmt::format("month file {}: written over while it was open", path_));
  return file;
}

// Reverses the split made in fillTimes. The row is not checked and has to be below the file's row
// count.
TimePoint MonthFile::Time(size_t row) const {
  const Duration fraction(nanos_ != nullptr ? nanos_[row] : 0);
  return begin_ + seconds(seconds_[row]) + fraction;
}

}  // namespace hitloom::store
