/*
 * Draws and erases one status line, and works out the share and time left that it shows. Both
 * kinds of update pass through due(), which limits redraws, before their text reaches draw().
 * MeasureInput notes offsets and sizes beforehand, and ShareRead compares them with the
 * descriptors' offsets later. shown_ lets Clear() write only when a line is up.
 */
#include "importer/progress.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

namespace hitloom::importer {

std::string GroupThousands(int64_t n) {
  // Subtracting as unsigned keeps INT64_MIN defined, where -n would overflow.
  std::string digits = std::to_string(n < 0 ? 0 - uint64_t(n) : uint64_t(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 1234567 at i = 1 (6 left)
    // and i = 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

Progress::Progress()
    : enabled_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { Clear(); }

bool Progress::due() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return false;
  last_ = now;
  return true;
}

void Progress::MeasureInput(const std::vector<CompressedInput>& inputs) {
  measured_.clear();
  totalSize_ = 0;
  for (const CompressedInput& input : inputs) {
    struct stat st;
    const off_t at = lseek(input.fd, 0, SEEK_CUR);
    // One input without a known size makes the whole share unknown, so earlier measurements are
    // dropped too.
    if (fstat(input.fd, &st) != 0 || !S_ISREG(st.st_mode) || at < 0) {
      measured_.clear();
      totalSize_ = 0;
      return;
    }
    measured_.push_back({input.fd, int64_t(at), int64_t(st.st_size)});
    totalSize_ += std::max<int64_t>(int64_t(st.st_size) - at, 0);
  }
}

double Progress::ShareRead() const {
  if (totalSize_ <= 0) return -1;
  int64_t done = 0;
  for (const MeasuredFile& f : measured_) {
    const off_t at = lseek(f.fd, 0, SEEK_CUR);
    if (at >= 0) done += std::clamp<int64_t>(int64_t(at) - f.start, 0, f.size - f.start);
  }
  return std::min(1.0, double(done) / double(totalSize_));
}

std::string ReadingText(int64_t lines, double seconds, double share) {
  const int64_t rate = seconds > 0 ? int64_t(double(lines) / seconds) : 0;
  std::string text =
      fmt::format(" - reading: {} lines, {} lines/s", GroupThousands(lines), GroupThousands(rate));
  if (share > 0) {
    // The rest takes seconds * (1 - share) / share: 2 s at 0.25 give 6, shown as 0:06. Adding 0.5
    // rounds to the nearest second.
    const int64_t left = int64_t(seconds * (1 - std::min(share, 1.0)) / share + 0.5);
    text += fmt::format(", {:.0f}%, {}:{:02d} left", share * 100, left / 60, left % 60);
  }
  return text;
}

void Progress::readingNow(int64_t lines) {
  if (!due()) return;
  // due() has just set last_ to now, so this is the elapsed time.
  draw(ReadingText(lines, std::chrono::duration<double>(last_ - start_).count(), ShareRead()));
}

void Progress::storingNow(std::string_view what, int64_t done, int64_t total) {
  if (!due()) return;
  draw(fmt::format(" - storing {}: {} of {}", what, GroupThousands(done), GroupThousands(total)));
}

void Progress::draw(const std::string& text) {
  std::string line = "\r\033[K" + text;
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  static constexpr std::string_view erase = "\r\033[K";
  ssize_t ignored = ::write(STDERR_FILENO, erase.data(), erase.size());
  (void)ignored;
  shown_ = false;
}

}  // namespace hitloom::importer
