#include "web/http_server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hitloom::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class connection;
using connectionList = std::list<std::weak_ptr<connection>>;

// Lets the process hold as many sockets as the system allows: the soft limit is often 1024,
// far below the connections this server keeps.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

class HttpServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(HttpServerOptions o, AsyncHandler h) : options(std::move(o)), handler(std::move(h)) {}

  void accept();
  void admit(tcp::socket socket);

  const HttpServerOptions options;
  const AsyncHandler handler;

  // Every open connection is in exactly one list. Idle ones (waiting for or reading a request)
  // are ordered by the start of their wait, longest first.
  mutable std::mutex mutex;
  std::condition_variable ended;
  connectionList idle, busy, closing;
  std::atomic<bool> stopping{false};

  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  std::optional<net::steady_timer> retry;
  std::vector<std::thread> threads;
};

namespace {

// Closes every connection of `list` that is still alive; nodes of connections being destroyed are
// left to their destructors. Caller holds the server's mutex and releases `keep` only after
// unlocking: the last reference's destructor takes the mutex.
void closeAllLocked(connectionList& list, std::vector<std::shared_ptr<connection>>& keep);

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        buffer_(server_->options.headerLimit + 1024),
        deadline_(stream_.get_executor()) {}

  ~connection() {
    std::lock_guard lock(server_->mutex);
    if (list_) list_->erase(node_);
    server_->ended.notify_all();
  }

  // Registers the connection as idle and starts reading. Caller holds the server's mutex.
  void startLocked() {
    list_ = &server_->idle;
    node_ = list_->insert(list_->end(), weak_from_this());
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(false); });
  }

  // Closes the socket; pending operations end with an error and release the connection. Caller
  // holds the server's mutex.
  void closeLocked() {
    server_->closing.splice(server_->closing.end(), *list_, node_);
    list_ = &server_->closing;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void readRequest(bool afterAnswer) {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(server_->options.headerLimit));
    if (afterAnswer && buffer_.size() == 0) {
      // The keep-alive wait: up to the idle timeout for the first byte of the next request.
      stream_.expires_after(server_->options.idleTimeout);
      stream_.async_read_some(buffer_.prepare(1024),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->readHeader();
                              });
      return;
    }
    readHeader();
  }

  void readHeader() {
    stream_.expires_after(server_->options.readTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return answerAndClose(431, "Request Header Fields Too Large");
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return answerAndClose(400, "Bad Request");
    if (ec) return close();  // closed, timed out or cut off: nobody to answer

    auto& req = parser_->get();
    version_ = req.version();
    // A body framed in a way we do not read would be taken for the next request on the
    // connection (request smuggling): refuse it and close (RFC 9112, 6.3).
    if (req.count(http::field::transfer_encoding) > 0) return answerAndClose(400, "Bad Request");
    if (parser_->content_length().value_or(0) > 0) return answerAndClose(413, "Payload Too Large");
    // Exactly one Host; HTTP/1.0 may leave it out (RFC 9112, 3.2).
    const size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && version_ >= 11)) return answerAndClose(400, "Bad Request");
    keepAlive_ = parser_->keep_alive();
    head_ = req.method() == http::verb::head;

    HeaderList headers;
    for (const auto& field : req)
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::string target(req.target());
    // An absolute-form target names the host itself, which then stands for Host (RFC 9112, 3.2.2).
    if (auto absolute = SplitAbsoluteForm(target)) {
      std::erase_if(headers, [](const auto& h) { return HeaderNameEquals(h.first, "Host"); });
      headers.emplace_back("Host", std::move(absolute->authority));
      target = std::move(absolute->target);
    }
    Request request =
        Request::Make(std::string(req.method_string()), std::move(target), std::move(headers));
    target_ = request.target;
    markBusy();
    const uint64_t seq = ++seq_;
    stream_.expires_never();
    deadline_.expires_after(server_->options.answerDeadline);
    deadline_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (ec || seq != self->seq_ || self->answered_) return;
      spdlog::info("no answer within {} ms, answering {}: {}",
                   self->server_->options.answerDeadline.count(),
                   self->server_->options.lateAnswer.status, self->target_);
      self->answer(seq, self->server_->options.lateAnswer);
    });
    answered_ = false;
    // The answer holds the connection only weakly: a handler that keeps it past the deadline
    // (a request waiting for a long build) must not keep a closed connection open.
    server_->handler(std::move(request), [weak = weak_from_this(), seq](Response res) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->stream_.get_executor(),
                [self, seq, res = std::move(res)]() mutable { self->answer(seq, std::move(res)); });
    });
  }

  void answerAndClose(int status, std::string text) {
    markBusy();
    keepAlive_ = false;
    answered_ = true;
    write(Response::Text(status, std::move(text)));
  }

  void answer(uint64_t seq, Response res) {
    if (seq != seq_ || answered_) return;
    answered_ = true;
    deadline_.cancel();
    write(std::move(res));
  }

  // The status, the handler's headers, then the server's own that it did not set.
  template <typename Message>
  void fillHead(Message& head, const Response& res) {
    head.version(version_);
    head.result(unsigned(res.status));
    for (const auto& [name, value] : res.headers) head.insert(name, value);
    for (const auto& [name, value] : server_->options.headers)
      if (head.find(name) == head.end()) head.insert(name, value);
    head.keep_alive(keepAlive_ && !server_->stopping);
  }

  void write(Response res) {
    if (res.stream) return writeStreamed(std::move(res));
    res_ = {};
    fillHead(res_, res);
    if (head_) {
      res_.content_length(res.body.size());
    } else {
      res_.body() = std::move(res.body);
      res_.prepare_payload();
    }
    stream_.expires_after(server_->options.writeTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->close();
      self->res_ = {};
      self->afterAnswer();
    });
  }

  // The head, then each piece of the stream as a chunk once the one before it is written: the
  // connection holds one piece, and a reader that stops reading is cut by the write timeout.
  void writeStreamed(Response res) {
    body_ = std::move(res.stream);
    streamedHead_.emplace();
    fillHead(*streamedHead_, res);
    // HTTP/1.0 knows no chunks: its answer is the pieces as they are, ended by closing.
    chunked_ = streamedHead_->version() >= 11;
    streamedHead_->chunked(chunked_);
    if (!chunked_) streamedHead_->keep_alive(false);
    serializer_.emplace(*streamedHead_);
    stream_.expires_after(server_->options.writeTimeout);
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->close();
                               if (self->head_) return self->endStreamed();
                               self->askForPiece();
                             });
  }

  void askForPiece() {
    // Nothing else holds the connection while the piece is made; the stream lets go of this
    // once it delivered, or when its work is dropped (the site stops).
    body_->Next([self = shared_from_this()](std::optional<std::string> piece) {
      net::post(self->stream_.get_executor(),
                [self, piece = std::move(piece)]() mutable { self->writePiece(std::move(piece)); });
    });
  }

  void writePiece(std::optional<std::string> piece) {
    if (!piece) return close();  // the answer cannot be finished: cut it, never end it as whole
    piece_ = std::move(*piece);
    stream_.expires_after(server_->options.writeTimeout);
    auto written = [self = shared_from_this(), last = piece_.empty()](beast::error_code ec,
                                                                      size_t) {
      if (ec) return self->close();
      if (last) return self->endStreamed();
      self->askForPiece();
    };
    if (!chunked_) {
      if (piece_.empty()) return endStreamed();
      return net::async_write(stream_, net::buffer(piece_), written);
    }
    if (piece_.empty()) return net::async_write(stream_, http::make_chunk_last(), written);
    net::async_write(stream_, http::make_chunk(net::buffer(piece_)), written);
  }

  void endStreamed() {
    const bool keepAlive = streamedHead_->keep_alive();
    serializer_.reset();
    streamedHead_.reset();
    body_.reset();
    piece_ = {};
    if (!keepAlive) return close();
    afterAnswer();
  }

  // The connection waits for its next request, unless it is to close.
  void afterAnswer() {
    if (!markIdle()) return close();
    readRequest(true);
  }

  void markBusy() {
    std::lock_guard lock(server_->mutex);
    if (list_ != &server_->idle) return;
    server_->busy.splice(server_->busy.end(), *list_, node_);
    list_ = &server_->busy;
  }

  // False when the connection is to close instead (shutdown or eviction under way).
  bool markIdle() {
    std::lock_guard lock(server_->mutex);
    if (list_ != &server_->busy || server_->stopping) return false;
    server_->idle.splice(server_->idle.end(), *list_, node_);
    list_ = &server_->idle;
    return true;
  }

  void close() {
    beast::error_code ec;
    deadline_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Impl> server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> res_;
  // A streamed answer: its head, the serializer that wrote it, the stream and the piece in
  // flight.
  std::optional<http::response<http::empty_body>> streamedHead_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::shared_ptr<BodyStream> body_;
  std::string piece_;
  bool chunked_ = true;  // false for an HTTP/1.0 request, answered whole up to the close
  net::steady_timer deadline_;
  std::string target_;
  uint64_t seq_ = 0;
  bool answered_ = true;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  connectionList* list_ = nullptr;  // guarded by the server's mutex
  connectionList::iterator node_;
};

void closeAllLocked(connectionList& list, std::vector<std::shared_ptr<connection>>& keep) {
  const size_t first = keep.size();
  for (auto& weak : list)
    if (auto c = weak.lock()) keep.push_back(std::move(c));
  for (size_t i = first; i < keep.size(); ++i) keep[i]->closeLocked();
}

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted || !self->acceptor.is_open())
                            return;
                          if (!ec) {
                            self->admit(std::move(socket));
                            return self->accept();
                          }
                          // Out of descriptors or memory: try again shortly instead of spinning.
                          spdlog::info("accept failed: {}", ec.message());
                          self->retry.emplace(self->acceptor.get_executor());
                          self->retry->expires_after(std::chrono::milliseconds(100));
                          self->retry->async_wait([self](beast::error_code) { self->accept(); });
                        });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<connection> victim;  // released after the lock: see closeAllLocked
  std::lock_guard lock(mutex);
  if (stopping) return;
  if (idle.size() + busy.size() + closing.size() >= options.maxConnections) {
    // The longest-idle connection makes room; when all are busy the newcomer is turned away.
    for (auto it = idle.begin(); it != idle.end() && !victim; ++it) victim = it->lock();
    if (!victim) return;
    victim->closeLocked();
  }
  std::make_shared<connection>(std::move(socket), shared_from_this())->startLocked();
}

HttpServer::HttpServer(HttpServerOptions options, AsyncHandler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  Shutdown(std::chrono::milliseconds(0));
  // Handlers still queued hold connections, and connections hold the server: run them out (the
  // sockets are closed, so each ends at once) so that nothing is left behind.
  impl_->ioc.restart();
  for (int round = 0; round < 1000 && impl_->ioc.poll() > 0; ++round) {
  }
}

Result<void> HttpServer::Listen(const std::string& hostText, uint16_t port) {
  raiseOpenFileLimit();
  std::string host = hostText;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string address = fmt::format("{}:{}", hostText, port);
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, ec.message()));
  std::string failure = "no address";
  for (const auto& entry : endpoints) {
    tcp::acceptor& acceptor = impl_->acceptor;
    beast::error_code step;
    if (acceptor.is_open()) acceptor.close(step);
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(net::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (step) {
      failure = "bind: " + step.message();
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, step);
    if (step) {
      failure = "listen: " + step.message();
      continue;
    }
    return {};
  }
  if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
  return Fail(fmt::format("listen tcp {}: {}", address, failure));
}

void HttpServer::Start() {
  impl_->accept();
  for (int i = 0; i < std::max(1, impl_->options.ioThreads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

bool HttpServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.threads.empty()) return true;
  auto closeAll = [&s](bool busyToo) {
    std::vector<std::shared_ptr<connection>> closed;  // released after the lock
    std::lock_guard lock(s.mutex);
    closeAllLocked(s.idle, closed);
    if (busyToo) closeAllLocked(s.busy, closed);
  };
  auto waitEnded = [&s](std::chrono::milliseconds limit, bool closingOnly) {
    std::unique_lock lock(s.mutex);
    return s.ended.wait_for(lock, limit, [&] {
      return s.closing.empty() && (closingOnly || (s.idle.empty() && s.busy.empty()));
    });
  };
  s.stopping = true;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    if (s.retry) s.retry->cancel();
  });
  // Busy connections close after their answer; a connection that goes idle meanwhile closes
  // itself (markIdle fails once stopping).
  closeAll(false);
  const bool drained = waitEnded(grace, false);
  if (!drained) {
    // Past the grace period: requests still running are cut off.
    closeAll(true);
    waitEnded(std::chrono::milliseconds(200), true);
  }
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  return drained;
}

uint16_t HttpServer::LocalPort() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size() + impl_->busy.size() + impl_->closing.size();
}

}  // namespace hitloom::web
