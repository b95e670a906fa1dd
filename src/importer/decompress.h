#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace hitloom::importer {

// One input of a Decompressor: an open descriptor and the name that errors give it (a file
// name; empty for standard input, whose errors need no name).
struct CompressedInput {
  int fd = -1;
  std::string name;
};

// Input streams made readable as one text, as if concatenated. Each input is recognised by its
// first bytes: gzip, xz, zstd and bzip2 are decompressed on the fly (every member, stream or
// frame of a multi-part input), anything else passes through unchanged. A compression that is
// not read here (lz4, compress's .Z) is an error naming it. An input whose text does not end
// with a line feed gets one, so that its last line never joins the next input's first. The work
// runs on a thread of its own that writes into a pipe, so the reader sees an ordinary file
// descriptor; memory stays bounded (xz and zstd refuse windows beyond kMaxWindowBytes). Used by
// one thread.
class Decompressor {
 public:
  static constexpr size_t kMaxWindowBytes = size_t(256) << 20;

  // Starts reading `inputs` in order; their descriptors stay owned by the caller and must stay
  // open until Finish has returned or this object is gone. Fails only when no pipe or thread can
  // be made.
  static Result<std::unique_ptr<Decompressor>> Start(std::vector<CompressedInput> inputs);
  static Result<std::unique_ptr<Decompressor>> Start(int fd) { return Start({{fd, ""}}); }

  // Stops the thread (without waiting for more input) if the text was not read to its end.
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // The descriptor to read the text from, owned by this object. It reaches its end when the
  // inputs end or reading or decompressing one fails.
  int Fd() const { return text_; }

  // Call once Fd() reached its end: returns the error that ended the text early, if any (a read
  // error, damaged or truncated compressed data, data after the last member, or a compression
  // that is not read), prefixed with "'<name>': " for a named input.
  Result<void> Finish();

  // Valid after Finish: the compression of the first input ("gzip", "xz", "zstd", "bzip2", or
  // the name of one that is not read), empty for plain text.
  std::string_view Compression() const { return compression_; }

 private:
  Decompressor() = default;
  void run();
  Result<void> pump(int input);

  std::vector<CompressedInput> inputs_;
  int text_ = -1;       // read end, handed to the reader
  int textWrite_ = -1;  // write end, owned by the thread
  int stopRead_ = -1;   // becomes readable when the thread must give up
  int stopWrite_ = -1;
  std::thread thread_;
  std::optional<Error> error_;  // written by the thread before it ends
  std::string_view compression_;
  // Owned by the thread: whether it gave up, and the last byte sent (for the line feed between
  // inputs).
  bool stopped_ = false;
  int lastSent_ = '\n';
};

}  // namespace hitloom::importer
