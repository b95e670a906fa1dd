#pragma once

// The HTTP/1.1 server under the report site: asynchronous accept, read and write on a few I/O
// threads, so an idle or silent connection costs a socket and a timer, never a thread. It is the
// only part of the site that knows sockets; requests go to an AsyncHandler as values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "web/http.h"

namespace hitloom::web {

struct HttpServerOptions {
  // Request line and headers together; a longer header answers 431 and closes the connection.
  size_t headerLimit = 8 * 1024;
  // Open connections; at the limit a new one closes the connection idle for longest, or is
  // itself closed when every connection is busy.
  size_t maxConnections = 10000;
  // A request must arrive whole within `readTimeout` of the connection's start or of its first
  // byte after an idle keep-alive wait; that wait lasts at most `idleTimeout`.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Writing one answer.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(15);
  // A handler that has not answered within `answerDeadline` is answered with `lateAnswer` (its
  // own answer, when it comes, is dropped).
  std::chrono::milliseconds answerDeadline = std::chrono::seconds(15);
  Response lateAnswer = Response::Text(503, "Service Unavailable");
  // Threads that run the sockets; the handler runs on them too, so it must hand long work on.
  int ioThreads = 1;
  // Added to every answer, the server's own included; a handler's header of the same name wins.
  HeaderList headers;
};

// Call Listen once, then Start, then Shutdown (also run by the destructor). Requests that carry a
// body answer 413 (none is read); malformed requests, requests with any Transfer-Encoding and
// requests without exactly one Host (HTTP/1.0 may have none) answer 400; all of these close the
// connection. An absolute-form target ("http://host/path") reaches the handler as its path and
// query, its authority as the Host header.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, AsyncHandler handler);
  // Shuts down with no grace period when still running; no thread or handler call outlives it.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host` (a name or an address; an IPv6 literal may stand in brackets) and `port`, and
  // listens. The error reads like "listen tcp HOST:PORT: bind: Address already in use".
  Result<void> Listen(const std::string& host, uint16_t port);

  // The port listened on (the one the system chose when Listen was given 0).
  uint16_t LocalPort() const;

  // Starts accepting on the I/O threads.
  void Start();

  // Stops accepting, closes idle connections at once and lets requests in progress finish (their
  // connections close after the answer) for at most `grace`; then closes what is left and joins
  // the I/O threads. Returns whether every connection ended within `grace`.
  bool Shutdown(std::chrono::milliseconds grace);

  // Open connections at this moment.
  size_t Connections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hitloom::web
