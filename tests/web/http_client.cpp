/*
 * Talks to a local server in two ways. HttpClient::Send opens a socket through ConnectLoopback for
 * each request, and Beast writes the request and parses the reply. FetchKeepAlive uses plain send
 * and recv on a socket its caller owns, so several requests can follow on one connection.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>

namespace hitloom::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The cast matters because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return v;
  return "";
}

// Tells an empty header from an absent one; Header returns "" for both.
bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoringCase(k, name)) return true;
  return false;
}

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool FetchKeepAlive(int fd, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
  // process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return false;
  std::string answer;
  char buf[4096];
  size_t headerEnd;
  // The blank line may be split between two reads, so the whole answer is searched each time.
  while ((headerEnd = answer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, size_t(n));
  }
  std::smatch length;
  // The match points into head, so head must outlive length.
  const std::string head = answer.substr(0, headerEnd);
  if (!std::regex_search(head, length, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
    return false;
  // The 4 is the blank line's CRLFCRLF: with headerEnd 100 and a length of 20, 124 bytes are
  // needed. Reading them all leaves the socket ready for the next request.
  while (answer.size() < headerEnd + 4 + std::stoul(length[1])) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, size_t(n));
  }
  return head.starts_with("HTTP/1.1 200");
}

std::optional<HttpReply> HttpClient::Send(std::string_view method, std::string_view target,
                                          const Headers& headers) const {
  int fd = ConnectLoopback(port_);
  if (fd < 0) return std::nullopt;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  boost::asio::io_context ioc;
  // From here the socket object owns fd and closes it on every return.
  boost::asio::ip::tcp::socket socket(ioc, boost::asio::ip::tcp::v4(), fd);
  http::request<http::empty_body> req{
      http::string_to_verb(beast::string_view(method.data(), method.size())),
      beast::string_view(target.data(), target.size()), 11};
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    // insert keeps repeated names as separate fields, where set would replace them.
    req.insert(k, v);
    hasHost = hasHost || equalsIgnoringCase(k, "Host");
  }
  if (!hasHost) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set(http::field::connection, "close");
  beast::error_code ec;
  http::write(socket, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit to 1 GiB for large replies.
  parser.body_limit(1u << 30);
  // A HEAD reply may announce a length but has no body, so the parser must not wait for one.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  HttpReply reply;
  auto& res = parser.get();
  reply.status = int(res.result_int());
  for (const auto& field : res)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace hitloom::testing
