// The HTTP layer on loopback with a handler of its own: late answers, the connection limit and
// the shutdown, with limits small enough to reach in a test.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "http_client.h"

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::FetchKeepAlive;
using testing::HttpClient;

// True when the server closed `fd` (end of file, or a reset) within a second.
bool closedByServer(int fd) {
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    server_ = std::make_unique<HttpServer>(options, [this](Request req, Respond respond) {
      if (req.path.starts_with("/stream/")) {
        Response res;
        res.stream = streams_.at(req.path.substr(8))();
        return respond(std::move(res));
      }
      if (req.path == "/slow") {
        std::lock_guard lock(mutex_);
        parked_.push_back(std::move(respond));  // answered too late, or never
        return;
      }
      respond(Response::Text(200, "fast"));
    });
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    server_->Start();
    port_ = server_->LocalPort();
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Respond> parked_;
  // Makes the stream of /stream/<name>, once per request.
  std::map<std::string, std::function<std::shared_ptr<BodyStream>()>> streams_;
};

// Numbered pieces of `size` bytes each, `count` of them (endless when 0), or cut after
// `cutAfter` pieces. Counts the pieces asked for.
class numberedPieces final : public BodyStream {
 public:
  numberedPieces(size_t size, size_t count, size_t cutAfter = 0)
      : size_(size), count_(count), cutAfter_(cutAfter) {}
  void Next(Deliver deliver) override {
    const size_t n = asked_++;
    if (cutAfter_ > 0 && n == cutAfter_) return deliver(std::nullopt);
    if (count_ > 0 && n == count_) return deliver(std::string());
    deliver(std::string(size_, char('a' + n % 26)));
  }
  size_t Asked() const { return asked_; }

 private:
  size_t size_, count_, cutAfter_;
  std::atomic<size_t> asked_{0};
};

// A streamed answer goes out chunked, a piece at a time, and the connection then serves the
// next request; one the producer cannot finish is cut, never ended as if whole.
TEST_F(HttpServerTest, AStreamedAnswerIsWrittenAPieceAtATime) {
  std::shared_ptr<numberedPieces> whole;
  streams_ = {{"whole",
               [&] {
                 whole = std::make_shared<numberedPieces>(100000, 7);
                 return whole;
               }},
              {"cut", [] { return std::make_shared<numberedPieces>(1000, 0, 3); }}};
  start(HttpServerOptions{});
  auto res = HttpClient(port_).Get("/stream/whole");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(res->body.size(), 700000u);
  for (size_t n = 0; n < 7; ++n) EXPECT_EQ(res->body[n * 100000 + 99999], char('a' + n)) << n;
  EXPECT_EQ(whole->Asked(), 8u);
  EXPECT_FALSE(HttpClient(port_).Get("/stream/cut")) << "a cut answer does not parse as whole";

  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string two =
      "GET /stream/whole HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), ssize_t(two.size()));
  std::string got;
  char buf[65536];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!got.ends_with("fast")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the second answer never came";
    got.append(buf, size_t(n));
  }
  ::close(fd);

  // HTTP/1.0 knows no chunks: the pieces as they are, then the connection closes.
  const int old = ConnectLoopback(port_);
  ASSERT_GE(old, 0);
  const std::string get = "GET /stream/whole HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(old, get.data(), get.size(), 0), ssize_t(get.size()));
  ::setsockopt(old, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  for (ssize_t n; (n = ::recv(old, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(old);
  const size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << answer.substr(0, 200);
  const std::string head = answer.substr(0, body);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(answer.size() - body - 4, 700000u) << head;
}

// A reader that stops reading is cut by the write timeout, and the stream is asked for no more
// than the pieces the socket's buffers could take before.
TEST_F(HttpServerTest, AReaderThatDoesNotReadIsCutByTheWriteTimeout) {
  auto endless = std::make_shared<numberedPieces>(64 * 1024, 0);
  streams_ = {{"endless", [&] { return endless; }}};
  HttpServerOptions options;
  options.writeTimeout = 500ms;
  start(options);
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string get = "GET /stream/endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), ssize_t(get.size()));
  for (int i = 0; i < 100 && endless->Asked() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(endless->Asked(), 0u);
  // Never read: within a few write timeouts the server lets go of the connection.
  for (int i = 0; i < 100 && server_->Connections() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->Connections(), 0u);
  const size_t asked = endless->Asked();
  EXPECT_LT(asked, 200u) << "pieces kept coming for a reader that read nothing";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(endless->Asked(), asked);
  ::close(fd);
}

TEST_F(HttpServerTest, AHandlerTooSlowGetsTheLateAnswer) {
  HttpServerOptions options;
  options.answerDeadline = 300ms;
  options.lateAnswer = Response::Text(503, "later");
  options.lateAnswer.SetHeader("Retry-After", "5");
  start(options);
  const auto asked = std::chrono::steady_clock::now();
  auto res = HttpClient(port_).Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "later");
  EXPECT_EQ(res->Header("Retry-After"), "5");
  // The handler's own answer after the deadline goes nowhere, and holding it does not keep the
  // closed connection open.
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(parked_.size(), 1u);
  }
  EXPECT_TRUE(server_->Shutdown(2s));
  parked_.front()(Response::Text(200, "too late"));
}

TEST_F(HttpServerTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  HttpServerOptions options;
  options.maxConnections = 3;
  start(options);
  int fds[4];
  for (int& fd : fds) fd = -1;
  for (int i = 0; i < 3; ++i) {
    fds[i] = ConnectLoopback(port_);
    ASSERT_TRUE(FetchKeepAlive(fds[i], "/")) << i;
  }
  fds[3] = ConnectLoopback(port_);
  ASSERT_TRUE(FetchKeepAlive(fds[3], "/"));
  EXPECT_TRUE(closedByServer(fds[0]));
  EXPECT_TRUE(FetchKeepAlive(fds[1], "/"));
  EXPECT_LE(server_->Connections(), 3u);

  // A request in progress finishes within the grace period; idle connections close at once.
  std::thread slow([&] {
    int fd = ConnectLoopback(port_);
    EXPECT_FALSE(FetchKeepAlive(fd, "/slow"));  // cut off: its handler never answers
    ::close(fd);
  });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!parked_.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  slow.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace hitloom::web
