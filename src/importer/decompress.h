#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace hitloom::importer {

// An input stream made readable as text. Input that starts with the gzip magic bytes is
// decompressed on the fly (every member of a multi-member file); any other input passes through
// unchanged. The work runs on a thread of its own that writes into a pipe, so the reader sees
// an ordinary file descriptor. Used by one thread.
class Decompressor {
 public:
  // Starts reading `fd`, which stays owned by the caller and must stay open until Finish has
  // returned or this object is gone. Fails only when no pipe or thread can be made.
  static Result<std::unique_ptr<Decompressor>> Start(int fd);

  // Stops the thread (without waiting for more input) if the text was not read to its end.
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // The descriptor to read the text from, owned by this object. It reaches its end when the
  // input ends or reading or decompressing it fails.
  int Fd() const { return text_; }

  // Call once Fd() reached its end: returns the error that ended the text early, if any (a read
  // error, damaged or truncated gzip data, or data after the last gzip member).
  Result<void> Finish();

  // Valid after Finish: "gzip" when the input was decompressed, the name of a
  // compression format that is not read here ("bzip2", "xz", "zstd"...) when the input starts
  // with its magic bytes, and empty otherwise.
  std::string_view Compression() const { return compression_; }

 private:
  Decompressor() = default;
  void run();
  Result<void> pump();

  int input_ = -1;
  int text_ = -1;       // read end, handed to the reader
  int textWrite_ = -1;  // write end, owned by the thread
  int stopRead_ = -1;   // becomes readable when the thread must give up
  int stopWrite_ = -1;
  std::thread thread_;
  std::optional<Error> error_;  // written by the thread before it ends
  std::string_view compression_;
};

}  // namespace hitloom::importer
