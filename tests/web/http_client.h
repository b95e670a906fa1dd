#pragma once

// A small blocking HTTP/1.1 client for tests of the running server: one connection per request,
// loopback only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hitloom::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;

  // The first value of header `name` (case-insensitive); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, int timeoutMs = 20000) : port_(port), timeoutMs_(timeoutMs) {}

  // nullopt when the connection fails, times out or the answer is not HTTP.
  std::optional<HttpReply> Send(std::string_view method, std::string_view target,
                                const Headers& headers = {}) const;
  std::optional<HttpReply> Get(std::string_view target, const Headers& headers = {}) const {
    return Send("GET", target, headers);
  }
  std::optional<HttpReply> Post(std::string_view target) const { return Send("POST", target); }
  std::optional<HttpReply> Head(std::string_view target) const { return Send("HEAD", target); }

 private:
  int port_;
  int timeoutMs_;
};

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

// Sends one keep-alive GET of `path` on the connected socket `fd` and reads its whole answer
// (which must carry Content-Length); true for a 200.
bool FetchKeepAlive(int fd, const std::string& path);

}  // namespace hitloom::testing
