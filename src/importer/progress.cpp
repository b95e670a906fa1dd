/*
 * Draws a status line that overwrites itself on the terminal. The reading and storing updates
 * share one clock through due(), and shown_ records whether there is a line for Clear to erase.
 */
#include "importer/progress.h"

#include <fmt/format.h>
#include <unistd.h>

namespace hitloom::importer {

std::string GroupThousands(int64_t n) {
  // Subtracting as unsigned also works for the lowest int64_t, whose positive value does not fit
  // the type.
  std::string digits = std::to_string(n < 0 ? 0 - uint64_t(n) : uint64_t(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // With 7 digits, commas go before indexes 1 and 4, where 6 and 3 digits remain.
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

// Returning true also restarts the 100 ms wait, so ask once per redraw.
bool Progress::due() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return false;
  last_ = now;
  return true;
}

void Progress::readingNow(int64_t lines) {
  if (!due()) return;
  // due() has just set last_ to the present time; the rate is the average since construction.
  double seconds = std::chrono::duration<double>(last_ - start_).count();
  int64_t rate = seconds > 0 ? int64_t(double(lines) / seconds) : 0;
  draw(
      fmt::format(" - reading: {} lines, {} lines/s", GroupThousands(lines), GroupThousands(rate)));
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
