/*
 * Turns a list of input descriptors, plain or compressed, into one stream of text that a
 * background thread writes to a pipe. For each input, run calls pump, whose pumpInput picks a
 * codec by the first bytes and hands decoded pieces to text; these pass through forward, which
 * drops the part to skip, and sendRaw, which writes them. Text is held back until its head is
 * whole or the input ends, because the skip function decides from that head. Functions returning
 * Result<bool> give false when the work must stop without an error. A second pipe lets the
 * destructor interrupt the thread, and Finish joins it before reading its error.
 */
#include "importer/decompress.h"

#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "importer/ledger.h"

namespace hitloom::importer {
namespace {

constexpr size_t kChunk = 1 << 16;

// Call it straight after the failed call, before anything else can change errno.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// One streaming decoder. A member is what the format may repeat back to back: a gzip member, an
// xz stream, a zstd frame, a bzip2 stream.
class Codec {
 public:
  virtual ~Codec() = default;
  // Decodes some of `in` into `out`; `consumed` and `produced` say how much. True when the
  // member ended (all of it produced).
  virtual Result<bool> Step(const unsigned char* in, size_t inSize, size_t& consumed,
                            unsigned char* out, size_t outSize, size_t& produced) = 0;
  // Prepares for the next member.
  virtual Result<void> Restart() = 0;
};

// A constructor cannot return an error, so a failed start is remembered and reported by the first
// Step.
class GzipCodec final : public Codec {
 public:
  GzipCodec() {
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper; with the usual
    // MAX_WBITS of 15 the sum is 31, which allows the largest window.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) failed_ = true;
  }
  ~GzipCodec() override { inflateEnd(&z_); }
  Result<bool> Step(const unsigned char* in, size_t inSize, size_t& consumed, unsigned char* out,
                    size_t outSize, size_t& produced) override {
    if (failed_) return Fail("cannot start gzip decompression");
    z_.next_in = const_cast<Bytef*>(in);
    // zlib counts in unsigned int. A larger buffer is offered in part, and `consumed` tells the
    // caller what is left.
    z_.avail_in = uInt(std::min<size_t>(inSize, UINT_MAX));
    z_.next_out = out;
    z_.avail_out = uInt(std::min<size_t>(outSize, UINT_MAX));
    const int status = inflate(&z_, Z_NO_FLUSH);
    consumed = size_t(z_.next_in - in);
    produced = size_t(z_.next_out - out);
    // Z_BUF_ERROR only says that this call could make no progress, so it is left to pumpInput,
    // which knows whether more input can come.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return Fail(std::string("damaged gzip input: ") + (z_.msg ? z_.msg : zError(status)));
    }
    return status == Z_STREAM_END;
  }
  Result<void> Restart() override {
    if (inflateReset(&z_) != Z_OK) return Fail("cannot restart gzip decompression");
    return {};
  }

 private:
  z_stream z_{};
  bool failed_ = false;
};

// Restart is also the first initialisation; if it fails, started_ stays false and Step reports it.
class XzCodec final : public Codec {
 public:
  XzCodec() { (void)Restart(); }
  ~XzCodec() override { lzma_end(&s_); }
  Result<bool> Step(const unsigned char* in, size_t inSize, size_t& consumed, unsigned char* out,
                    size_t outSize, size_t& produced) override {
    if (!started_) return Fail("cannot start xz decompression");
    s_.next_in = in;
    s_.avail_in = inSize;
    s_.next_out = out;
    s_.avail_out = outSize;
    // The decoder was set up without the flag for concatenated streams, so it reports
    // LZMA_STREAM_END after each one and pumpInput looks for the next.
    const lzma_ret status = lzma_code(&s_, LZMA_RUN);
    consumed = size_t(s_.next_in - in);
    produced = size_t(s_.next_out - out);
    switch (status) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:
        return false;
      case LZMA_STREAM_END:
        return true;
      // The limit is the one Restart gives to lzma_stream_decoder. It concerns valid input too,
      // hence a message of its own instead of the one for damage.
      case LZMA_MEMLIMIT_ERROR:
        return Fail("the xz input needs more memory to decompress than the 256 MiB allowed");
      case LZMA_MEM_ERROR:
        return Fail("out of memory decompressing xz input");
      default:
        return Fail("damaged xz input (liblzma error " + std::to_string(int(status)) + ")");
    }
  }
  Result<void> Restart() override {
    // Calling the initialiser again on a used stream reuses its memory.
    started_ = lzma_stream_decoder(&s_, Decompressor::kMaxWindowBytes, 0) == LZMA_OK;
    if (!started_) return Fail("cannot start xz decompression");
    return {};
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

// A failed allocation leaves d_ null, which Step checks before any use; pumpInput calls Restart
// only after a Step has succeeded.
class ZstdCodec final : public Codec {
 public:
  ZstdCodec() : d_(ZSTD_createDStream()) {
    // A window is the memory a frame may ask for; 2^28 bytes is the 256 MiB allowed.
    if (d_ != nullptr) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 28);
  }
  ~ZstdCodec() override { ZSTD_freeDStream(d_); }
  Result<bool> Step(const unsigned char* in, size_t inSize, size_t& consumed, unsigned char* out,
                    size_t outSize, size_t& produced) override {
    if (d_ == nullptr) return Fail("cannot start zstd decompression");
    ZSTD_inBuffer input{in, inSize, 0};
    ZSTD_outBuffer output{out, outSize, 0};
    const size_t status = ZSTD_decompressStream(d_, &output, &input);
    consumed = input.pos;
    produced = output.pos;
    if (ZSTD_isError(status)) {
      return Fail(std::string("damaged zstd input: ") + ZSTD_getErrorName(status));
    }
    // Zero means that the frame is fully decoded and flushed. Any other value that is not an error
    // is a hint about the next input size, so the frame goes on.
    return status == 0;
  }
  Result<void> Restart() override {
    // Only the session is reset: resetting the parameters as well would lose the window limit set
    // in the constructor.
    if (ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only))) {
      return Fail("cannot restart zstd decompression");
    }
    return {};
  }

 private:
  ZSTD_DStream* d_;
};

// libbz2 has no call to reset a stream, so Restart ends the old one and initialises anew. started_
// tells whether there is a stream to end, for Restart and the destructor alike.
class Bzip2Codec final : public Codec {
 public:
  Bzip2Codec() { (void)Restart(); }
  ~Bzip2Codec() override {
    if (started_) BZ2_bzDecompressEnd(&s_);
  }
  Result<bool> Step(const unsigned char* in, size_t inSize, size_t& consumed, unsigned char* out,
                    size_t outSize, size_t& produced) override {
    if (!started_) return Fail("cannot start bzip2 decompression");
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    s_.avail_in = unsigned(std::min<size_t>(inSize, UINT_MAX));
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = unsigned(std::min<size_t>(outSize, UINT_MAX));
    const int status = BZ2_bzDecompress(&s_);
    consumed = size_t(reinterpret_cast<const unsigned char*>(s_.next_in) - in);
    produced = size_t(reinterpret_cast<unsigned char*>(s_.next_out) - out);
    if (status == BZ_OK) return false;
    if (status == BZ_STREAM_END) return true;
    if (status == BZ_MEM_ERROR) return Fail("out of memory decompressing bzip2 input");
    return Fail("damaged bzip2 input (libbz2 error " + std::to_string(status) + ")");
  }
  Result<void> Restart() override {
    if (started_) BZ2_bzDecompressEnd(&s_);
    // Null allocator fields make libbz2 use malloc and free, and clearing the rest drops the
    // pointers of the stream just ended.
    s_ = bz_stream{};
    started_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    if (!started_) return Fail("cannot start bzip2 decompression");
    return {};
  }

 private:
  bz_stream s_{};
  bool started_ = false;
};

// The compressions recognised by their first bytes. Those without a codec are refused by name.
struct Format {
  std::string_view name;
  std::vector<std::string_view> magics;  // a member starts with one of these
  // Null for a format that is recognised only to be refused by name.
  std::unique_ptr<Codec> (*make)();
};

const std::vector<Format>& formats() {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the zero byte that ends the xz magic, which a plain C string would lose.
  // That literal is split because the "7" after "\xFD" would otherwise be read as another hex
  // digit.
  static const std::vector<Format> table = {
      {"gzip", {"\x1F\x8B"sv}, [] { return std::unique_ptr<Codec>(new GzipCodec()); }},
      {"xz",
       {"\xFD"
        "7zXZ\0"sv},
       [] { return std::unique_ptr<Codec>(new XzCodec()); }},
      // A zstd input may also hold skippable frames (magic 0x184D2A50 to 0x184D2A5F).
      {"zstd",
       {"\x28\xB5\x2F\xFD"sv, "\x50\x2A\x4D\x18"sv, "\x51\x2A\x4D\x18"sv, "\x52\x2A\x4D\x18"sv,
        "\x53\x2A\x4D\x18"sv, "\x54\x2A\x4D\x18"sv, "\x55\x2A\x4D\x18"sv, "\x56\x2A\x4D\x18"sv,
        "\x57\x2A\x4D\x18"sv, "\x58\x2A\x4D\x18"sv, "\x59\x2A\x4D\x18"sv, "\x5A\x2A\x4D\x18"sv,
        "\x5B\x2A\x4D\x18"sv, "\x5C\x2A\x4D\x18"sv, "\x5D\x2A\x4D\x18"sv, "\x5E\x2A\x4D\x18"sv,
        "\x5F\x2A\x4D\x18"sv},
       [] { return std::unique_ptr<Codec>(new ZstdCodec()); }},
      {"bzip2",
       {"BZh1"sv, "BZh2"sv, "BZh3"sv, "BZh4"sv, "BZh5"sv, "BZh6"sv, "BZh7"sv, "BZh8"sv, "BZh9"sv},
       [] { return std::unique_ptr<Codec>(new Bzip2Codec()); }},
      {"lz4", {"\x04\x22\x4D\x18"sv}, nullptr},
      {"compress (.Z)", {"\x1F\x9D"sv}, nullptr},
  };
  return table;
}

// The length of the xz magic. A longer one added to the table needs this raised, or pumpInput may
// decide before it has enough bytes.
constexpr size_t kLongestMagic = 6;

bool startsWithMagic(const Format& f, std::string_view bytes) {
  return std::any_of(f.magics.begin(), f.magics.end(),
                     [&](std::string_view m) { return bytes.starts_with(m); });
}

// Whether `bytes` may still turn out to start a member of `f` once more bytes come.
bool mayStartMagic(const Format& f, std::string_view bytes) {
  // For bzip2, "BZ" may still become a magic and "BZx" cannot. A complete magic gives false here,
  // as startsWithMagic already answers for it.
  return std::any_of(f.magics.begin(), f.magics.end(), [&](std::string_view m) {
    return bytes.size() < m.size() && m.starts_with(bytes);
  });
}

}  // namespace

Result<std::unique_ptr<Decompressor>> Decompressor::Start(std::vector<CompressedInput> inputs,
                                                          SkipRead skip) {
  // Each descriptor is stored in the object as soon as it exists, so an early return closes it
  // through the destructor.
  std::unique_ptr<Decompressor> d(new Decompressor());
  d->inputs_ = std::move(inputs);
  d->skip_ = std::move(skip);
  int text[2], stop[2];
  // Without O_CLOEXEC a program started meanwhile could inherit the ends: a copied write end would
  // keep the reader from seeing the end of the text, a copied read end would keep the thread from
  // getting EPIPE.
  if (pipe2(text, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  d->text_ = text[0];
  d->textWrite_ = text[1];
  if (pipe2(stop, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  d->stopRead_ = stop[0];
  d->stopWrite_ = stop[1];
  try {
    // The thread uses the object through a raw pointer. Moving the unique_ptr leaves the object
    // where it is, and the destructor joins before the members go. Everything run reads must be
    // set before this line.
    d->thread_ = std::thread([raw = d.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start the input thread: ") + e.what());
  }
  return d;
}

Decompressor::~Decompressor() {
  if (thread_.joinable()) {
    // Wakes the thread whether it waits for input or for room in the pipe.
    if (stopWrite_ >= 0) (void)!write(stopWrite_, "x", 1);
    // The pipe blocks, so a write larger than the room left waits inside write(), where the stop
    // pipe is not watched. Closing the read end makes that write fail with EPIPE; without it the
    // join could wait forever.
    if (text_ >= 0) close(text_);
    text_ = -1;
    thread_.join();
  }
  for (int fd : {text_, textWrite_, stopRead_, stopWrite_}) {
    if (fd >= 0) close(fd);
  }
}

Result<void> Decompressor::Finish() {
  // Read the text to its end first: with the pipe full and nobody reading, the thread would not
  // finish and this would not return. The join also makes error_ readable without a lock.
  if (thread_.joinable()) thread_.join();
  if (error_) return Fail(*error_);
  return {};
}

void Decompressor::run() {
  // A reader that went away must end this thread with EPIPE, not the process with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  for (size_t i = 0; i < inputs_.size() && !stopped_; ++i) {
    // The first failure ends the run, and later inputs are not read. A stop is no failure: pump
    // then returns success and the loop ends on stopped_.
    if (auto pumped = pump(int(i)); !pumped) {
      const std::string& name = inputs_[i].name;
      error_ = name.empty() ? pumped.error() : pumped.error().Wrap("'" + name + "'");
      break;
    }
  }
  // The reader sees the end of the text after success and failure alike; only Finish tells them
  // apart. The -1 keeps the destructor from closing a number that may by then belong to another
  // descriptor.
  close(textWrite_);
  textWrite_ = -1;
}

Result<bool> Decompressor::sendRaw(const unsigned char* data, size_t size) {
  // Remembered across inputs, so that forward can tell whether the previous one ended its last
  // line.
  if (size > 0) lastSent_ = data[size - 1];
  while (size > 0) {
    pollfd fds[2] = {{textWrite_, POLLOUT, 0}, {stopRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("cannot wait for the reader"));
    }
    // Checked before writing, so a stop wins even when the pipe has room.
    if (fds[1].revents != 0) {
      stopped_ = true;
      return false;
    }
    const ssize_t n = write(textWrite_, data, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EPIPE) {
      stopped_ = true;
      return false;
    }
    if (n < 0) return Fail(errnoText("cannot pass the input on"));
    data += n;
    size -= size_t(n);
  }
  return true;
}

Result<bool> Decompressor::forward(const unsigned char* data, size_t size) {
  // With 100 bytes to skip, a piece of 60 is dropped whole and leaves 40; the next piece of 60
  // loses 40 and passes on 20.
  const size_t skipped = size_t(std::min<int64_t>(toSkip_, int64_t(size)));
  toSkip_ -= int64_t(skipped);
  data += skipped;
  size -= skipped;
  if (size == 0) return true;
  // Reached only with bytes left to send, so an input skipped entirely adds no line feed. The
  // added one goes straight to sendRaw and is not counted in the text's length.
  if (!begun_) {
    begun_ = true;
    if (lastSent_ != '\n') {
      // The previous input's last line ends where its input ended.
      const unsigned char lineFeed = '\n';
      auto sent = sendRaw(&lineFeed, 1);
      if (!sent || !*sent) return sent;
    }
  }
  return sendRaw(data, size);
}

Result<bool> Decompressor::decide() {
  decided_ = true;
  InputText& t = texts_.back();
  // The function gets the head, shorter than kLogHeadBytes or even empty for a short text, and the
  // records of the inputs before this one.
  auto skip = skip_(t.head, std::span<const InputText>(texts_).first(texts_.size() - 1));
  if (!skip) return Fail(skip.error());
  // A negative answer skips nothing. The answer may exceed the head: forward drops the held bytes
  // and carries the remainder over to later pieces.
  toSkip_ = std::max<int64_t>(0, *skip);
  t.skipped = toSkip_;
  return forward(reinterpret_cast<const unsigned char*>(t.head.data()), t.head.size());
}

Result<bool> Decompressor::text(const unsigned char* data, size_t size) {
  InputText& t = texts_.back();
  // A line ends with LF, CR LF or CR; a CR that ends the piece may still have its LF to come,
  // which then ends the line once more.
  const void* lineFeed = memrchr(data, '\n', size);
  const void* carriageReturn = memrchr(data, '\r', size);
  // With 100 bytes before it, the piece "ab\ncd" has its last line end at offset 2, so wholeLines
  // becomes 103 while length becomes 105. A piece without a line end leaves wholeLines as it was.
  if (const void* end = std::max(lineFeed, carriageReturn, std::less<>())) {
    t.wholeLines = t.length + (static_cast<const unsigned char*>(end) - data) + 1;
  }
  t.length += int64_t(size);
  if (t.head.size() < kLogHeadBytes) {
    const size_t take = std::min(size, kLogHeadBytes - t.head.size());
    t.head.append(reinterpret_cast<const char*>(data), take);
    if (!decided_) {
      if (t.head.size() < kLogHeadBytes) return true;  // held until the head is whole
      // The bytes taken into the head are sent by decide, so only the remainder of the piece is
      // forwarded below; otherwise they would be sent twice.
      data += take;
      size -= take;
      auto decided = decide();
      if (!decided || !*decided) return decided;
    }
  }
  return forward(data, size);
}

Result<bool> Decompressor::endText() {
  // A text shorter than kLogHeadBytes is still held at this point, and this sends it.
  if (!decided_) {
    auto decided = decide();
    if (!decided || !*decided) return decided;
  }
  InputText& t = texts_.back();
  // The skip function may ask for more than there was: 100 of a text of 60 bytes is recorded as
  // 60.
  t.skipped = std::min(t.skipped, t.length);
  // The text's last line ends where the text ends, with or without a line end of its own: it
  // was passed on whole.
  t.wholeLines = t.length;
  return true;
}

Result<void> Decompressor::pump(int index) {
  // Comes first, because text, decide and endText work on the last record.
  texts_.emplace_back();
  // Without a skip function nothing is held back, though the head is still collected.
  decided_ = !skip_;
  begun_ = false;
  toSkip_ = 0;
  auto pumped = pumpInput(index);
  // After a failure or a stop the text is not complete, so endText must not count its unfinished
  // last line as whole.
  if (!pumped || stopped_) return pumped;
  if (auto ended = endText(); !ended) return Fail(ended.error());
  return {};
}

Result<void> Decompressor::pumpInput(int index) {
  const int input = inputs_[size_t(index)].fd;
  // Reads what the input has, up to `size` bytes; 0 at its end. Gives up (returning 0 and
  // setting stopped_) when the destructor asks to stop.
  const auto readSome = [&](unsigned char* buffer, size_t size) -> Result<size_t> {
    for (;;) {
      pollfd fds[2] = {{input, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("cannot wait for input"));
      }
      if (fds[1].revents != 0) {
        stopped_ = true;
        return 0;
      }
      const ssize_t n = read(input, buffer, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(errnoText("read failed"));
      return size_t(n);
    }
  };
  std::vector<unsigned char> in(kChunk);
  size_t have = 0;
  // The first bytes decide; a short read must not decide too early.
  while (have < kLongestMagic) {
    auto n = readSome(in.data() + have, kChunk - have);
    if (!n) return Fail(n.error());
    // An input shorter than the longest magic is judged by what it has. An empty one matches no
    // format and leaves through the plain path, and pump still calls endText for it.
    if (*n == 0) break;
    have += *n;
  }
  if (stopped_) return {};
  const std::string_view start(reinterpret_cast<const char*>(in.data()), have);
  const Format* format = nullptr;
  for (const Format& f : formats()) {
    if (startsWithMagic(f, start)) format = &f;
  }
  // Only the first input sets the compression reported, though each input has its format detected
  // separately.
  if (index == 0 && format != nullptr) compression_ = format->name;

  if (format == nullptr) {
    for (;;) {
      if (have == 0) return {};
      auto sent = text(in.data(), have);
      if (!sent) return Fail(sent.error());
      if (!*sent) return {};
      auto n = readSome(in.data(), in.size());
      if (!n) return Fail(n.error());
      have = *n;
    }
  }
  if (format->make == nullptr) {
    return Fail(fmt::format(
        "the input is compressed with {}, which import does not read (it reads gzip, xz, zstd "
        "and bzip2); decompress it first",
        format->name));
  }

  std::unique_ptr<Codec> codec = format->make();
  // Four times the input buffer, 256 KiB against 64 KiB, as text usually grows when decompressed.
  std::vector<unsigned char> out(4 * kChunk);
  size_t pos = 0;        // first unread byte of `in`
  bool inMember = true;  // between a member's start and its end
  for (;;) {
    if (have == pos) {
      auto n = readSome(in.data(), in.size());
      if (!n) return Fail(n.error());
      // Must come before the test for zero, since readSome returns 0 for a stop too and that would
      // be reported as input cut short.
      if (stopped_) return {};
      if (*n == 0) {
        if (inMember)
          return Fail(fmt::format("the {} input ends early (cut short?)", format->name));
        // The input ended exactly between two members, which is its proper end.
        return {};
      }
      pos = 0;
      have = *n;
    }
    if (!inMember) {
      // Another member may follow; anything else would be lost, so it is an error.
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
      pos = 0;
      // At least one byte is left here. If a gzip member ends one byte before the end of the
      // buffer and that byte is 0x1F, more is read before judging. There is room for it, because
      // this holds only while fewer bytes than a magic are present.
      while (mayStartMagic(*format,
                           std::string_view(reinterpret_cast<const char*>(in.data()), have))) {
        auto n = readSome(in.data() + have, in.size() - have);
        if (!n) return Fail(n.error());
        if (stopped_) return {};
        if (*n == 0) break;
        have += *n;
      }
      // The next member must be of the same format; an xz stream after a gzip member is refused.
      if (!startsWithMagic(*format,
                           std::string_view(reinterpret_cast<const char*>(in.data()), have))) {
        return Fail(fmt::format("data after the end of the {} input", format->name));
      }
      if (auto restarted = codec->Restart(); !restarted) return Fail(restarted.error());
      inMember = true;
    }
    size_t consumed = 0, produced = 0;
    auto ended =
        codec->Step(in.data() + pos, have - pos, consumed, out.data(), out.size(), produced);
    if (!ended) return Fail(ended.error());
    pos += consumed;
    // Sent before looking at `ended`, as the step that ends a member may also produce its last
    // bytes.
    auto sent = text(out.data(), produced);
    if (!sent) return Fail(sent.error());
    if (!*sent) return {};
    if (*ended) {
      // Input was left and the output buffer was empty, yet nothing moved, so the same call would
      // repeat forever. With no input left, the loop reads more instead.
      inMember = false;
    } else if (consumed == 0 && produced == 0 && have > pos) {
      return Fail(fmt::format("damaged {} input", format->name));
    }
  }
}

}  // namespace hitloom::importer
