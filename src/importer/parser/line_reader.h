#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hitloom::importer::parser {

// Splits a byte stream read from a file descriptor into lines. Used by one thread.
class LineReader {
 public:
  // `fd` stays owned by the caller. Lines longer than `maxLength` bytes (a carriage return before
  // the line feed counts, the line feed does not) are skipped whole and counted.
  LineReader(int fd, size_t maxLength);

  // Lines end at line feeds; an input whose first line ends with a carriage return alone (old
  // Mac style) has its lines end at carriage returns instead.
  //
  // The next line without its line feed and without a carriage return that ends it; nullopt at
  // the end of the input (the last line needs no line feed). The view is valid until the next
  // call. A failed read returns "read failed: <reason>"; the reader must not be used after that.
  Result<std::optional<std::string_view>> Next();

  int64_t TooLong() const { return tooLong_; }
  // Bytes of the stream up to the end of the line Next returned last (its line feed included),
  // or of the stream when Next found its end.
  int64_t Consumed() const { return shifted_ + int64_t(start_); }

 private:
  // Reads more bytes after end_; false at the end of the input.
  Result<bool> fill();
  // Looks at the first line's end to choose separator_.
  Result<void> chooseSeparator();
  // The line of `size` bytes at `start` of the buffer, without the carriage return of a CRLF.
  std::string_view line(size_t start, size_t size) const;

  int fd_;
  size_t maxLength_;
  std::vector<char> buffer_;
  size_t start_ = 0;    // first byte of the current line
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  bool separatorChosen_ = false;
  char separator_ = '\n';
  int64_t tooLong_ = 0;
  int64_t shifted_ = 0;  // bytes of the stream moved out of the buffer's front
};

}  // namespace hitloom::importer::parser
