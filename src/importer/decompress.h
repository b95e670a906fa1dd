#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// What came of one input's text (after decompression), known once the input is passed on.
struct InputText {
  std::string head;        // its first kLogHeadBytes (all of a shorter text)
  int64_t skipped = 0;     // bytes at its start not passed on (SkipRead)
  int64_t length = 0;      // bytes of its text, skipped ones included
  int64_t wholeLines = 0;  // bytes up to the end of its last whole line
};

// Decides how many bytes at the start of an input's text to pass over (read before), once its
// first bytes `head` are known (InputText::head); `earlier` holds the inputs before it, passed
// on whole. Called on the decompressing thread before any of that input's text is passed on;
// an error ends the text with it.
using SkipRead =
    std::function<Result<int64_t>(std::string_view head, std::span<const InputText> earlier)>;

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
  // With `skip`, each input's text is held back until its first bytes are known and then passed
  // on without the bytes `skip` says were read before.
  static Result<std::unique_ptr<Decompressor>> Start(std::vector<CompressedInput> inputs,
                                                     SkipRead skip = {});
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
  // Valid after Finish: what came of each input passed on whole, in order.
  const std::vector<InputText>& Texts() const { return texts_; }

 private:
  Decompressor() = default;
  void run();
  Result<void> pump(int input);
  Result<void> pumpInput(int input);
  // Passes `size` bytes on to the reader; Closed when the reader went away or a stop came.
  Result<bool> sendRaw(const unsigned char* data, size_t size);
  // Takes the next bytes of the current input's text: held while its head is not known yet,
  // then passed on past the bytes to skip. False when the reader went away.
  Result<bool> text(const unsigned char* data, size_t size);
  // The current input's text ended.
  Result<bool> endText();
  Result<bool> decide();
  Result<bool> forward(const unsigned char* data, size_t size);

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
  bool sentAny_ = false;
  SkipRead skip_;
  std::vector<InputText> texts_;  // the inputs begun so far
  bool decided_ = false;          // of the current input: its skip is known
  bool begun_ = false;            // of the current input: some of it was passed on
  int64_t toSkip_ = 0;            // of the current input: bytes still to pass over
};

}  // namespace hitloom::importer
