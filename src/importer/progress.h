#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "importer/decompress.h"

namespace hitloom::importer {

// A live progress line on standard error, drawn only when standard error is a terminal (never
// into a file or pipe). Updates are cheap to call per line: the line is redrawn at most ten
// times a second. Used by one thread.
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Makes the reading line show how much of `inputs` was read, in per cent, and the time left,
  // when every input is a regular file (a pipe's size is not known). Their descriptors must stay
  // open while reading goes on; how far each was read is its file offset.
  void MeasureInput(const std::vector<CompressedInput>& inputs);
  // The share of the measured input read so far, 0 to 1, or a negative number when it is not
  // known.
  double ShareRead() const;

  // While reading: `lines` read so far.
  void Reading(int64_t lines) {
    if (enabled_ && (lines & 4095) == 0) readingNow(lines);
  }
  // While storing: `done` of `total` entries of the kind `what` ("user agents", "entries", ...).
  void Storing(std::string_view what, int64_t done, int64_t total) {
    if (enabled_ && (done & 1023) == 0) storingNow(what, done, total);
  }
  // Erases the progress line, so that a log message can take its place.
  void Clear();

 private:
  void readingNow(int64_t lines);
  void storingNow(std::string_view what, int64_t done, int64_t total);
  bool due();
  void draw(const std::string& text);

  bool enabled_;
  bool shown_ = false;
  struct MeasuredFile {
    int fd;
    int64_t start, size;
  };
  std::vector<MeasuredFile> measured_;
  int64_t totalSize_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

// The reading line: " - reading: 1,000 lines, 500 lines/s", and when the share read is known
// (`share` above 0), ", 25%, 0:06 left" after it.
std::string ReadingText(int64_t lines, double seconds, double share);

// 1234567 -> "1,234,567".
std::string GroupThousands(int64_t n);

}  // namespace hitloom::importer
