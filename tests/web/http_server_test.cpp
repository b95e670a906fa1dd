// The HTTP layer on loopback with a handler of its own: late answers, the connection limit and
// the shutdown, with limits small enough to reach in a test.
#include "web/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
};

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
