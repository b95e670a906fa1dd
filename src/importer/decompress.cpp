#include "importer/decompress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace hitloom::importer {
namespace {

constexpr size_t kChunk = 1 << 16;

// Compression formats we do not read, by their magic bytes, to name them in warnings.
struct Magic {
  std::string_view bytes, name;
};
constexpr std::array<Magic, 5> kOtherFormats = {{
    {"BZh", "bzip2"},
    {"\xFD"
     "7zXZ",
     "xz"},
    {"\x28\xB5\x2F\xFD", "zstd"},
    {"\x04\x22\x4D\x18", "lz4"},
    {"\x1F\x9D", "compress (.Z)"},
}};
constexpr std::string_view kGzipMagic = "\x1F\x8B";

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Why the stream ended; the reader has gone when Closed.
enum class Sent { Ok, Closed };

}  // namespace

Result<std::unique_ptr<Decompressor>> Decompressor::Start(int fd) {
  std::unique_ptr<Decompressor> d(new Decompressor());
  d->input_ = fd;
  int text[2], stop[2];
  if (pipe2(text, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  d->text_ = text[0];
  d->textWrite_ = text[1];
  if (pipe2(stop, O_CLOEXEC) != 0) return Fail(errnoText("cannot make a pipe"));
  d->stopRead_ = stop[0];
  d->stopWrite_ = stop[1];
  try {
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
    if (text_ >= 0) close(text_);
    text_ = -1;
    thread_.join();
  }
  for (int fd : {text_, textWrite_, stopRead_, stopWrite_}) {
    if (fd >= 0) close(fd);
  }
}

Result<void> Decompressor::Finish() {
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

  if (auto pumped = pump(); !pumped) error_ = pumped.error();
  close(textWrite_);
  textWrite_ = -1;
}

Result<void> Decompressor::pump() {
  // Reads what the input has, up to `buffer`'s size; 0 at its end. Gives up (returning 0 and
  // setting `stopped`) when the destructor asks to stop.
  bool stopped = false;
  const auto readSome = [&](std::vector<unsigned char>& buffer) -> Result<size_t> {
    for (;;) {
      pollfd fds[2] = {{input_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("cannot wait for input"));
      }
      if (fds[1].revents != 0) {
        stopped = true;
        return 0;
      }
      const ssize_t n = read(input_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(errnoText("read failed"));
      return size_t(n);
    }
  };
  const auto send = [&](const unsigned char* data, size_t size) -> Result<Sent> {
    while (size > 0) {
      pollfd fds[2] = {{textWrite_, POLLOUT, 0}, {stopRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(errnoText("cannot wait for the reader"));
      }
      if (fds[1].revents != 0) return Sent::Closed;
      const ssize_t n = write(textWrite_, data, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EPIPE) return Sent::Closed;
      if (n < 0) return Fail(errnoText("cannot pass the input on"));
      data += n;
      size -= size_t(n);
    }
    return Sent::Ok;
  };

  std::vector<unsigned char> in(kChunk);
  size_t have = 0;
  // The first bytes decide; a short read must not decide too early.
  while (have < 4) {
    std::vector<unsigned char> rest(kChunk - have);
    auto n = readSome(rest);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::memcpy(in.data() + have, rest.data(), *n);
    have += *n;
  }
  if (stopped) return {};
  const std::string_view start(reinterpret_cast<const char*>(in.data()), have);
  if (!start.starts_with(kGzipMagic)) {
    for (const Magic& m : kOtherFormats) {
      if (start.starts_with(m.bytes)) compression_ = m.name;
    }
    for (;;) {
      if (have == 0) return {};
      auto sent = send(in.data(), have);
      if (!sent) return Fail(sent.error());
      if (*sent == Sent::Closed) return {};
      auto n = readSome(in);
      if (!n) return Fail(n.error());
      have = *n;
    }
  }

  compression_ = "gzip";
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail("cannot start gzip decompression");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> out(4 * kChunk);
  z.next_in = in.data();
  z.avail_in = uInt(have);
  bool inMember = true;  // between a member's header and its end
  for (;;) {
    if (z.avail_in == 0) {
      auto n = readSome(in);
      if (!n) return Fail(n.error());
      if (stopped) return {};
      if (*n == 0) {
        if (inMember) return Fail("the gzip input ends early (cut short?)");
        return {};
      }
      z.next_in = in.data();
      z.avail_in = uInt(*n);
    }
    if (!inMember) {
      // Another member may follow; anything else would be lost, so it is an error.
      if (z.avail_in < 2 && z.next_in[0] == 0x1F) {
        std::memmove(in.data(), z.next_in, z.avail_in);
        std::vector<unsigned char> more(1);
        auto n = readSome(more);
        if (!n) return Fail(n.error());
        if (stopped) return {};
        if (*n == 1) in[z.avail_in++] = more[0];
        z.next_in = in.data();
      }
      const std::string_view next(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (!next.starts_with(kGzipMagic)) return Fail("data after the end of the gzip input");
      if (inflateReset(&z) != Z_OK) return Fail("cannot restart gzip decompression");
      inMember = true;
    }
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return Fail(std::string("damaged gzip input: ") + (z.msg ? z.msg : zError(status)));
    }
    auto sent = send(out.data(), out.size() - z.avail_out);
    if (!sent) return Fail(sent.error());
    if (*sent == Sent::Closed) return {};
    if (status == Z_STREAM_END) inMember = false;
  }
}

}  // namespace hitloom::importer
