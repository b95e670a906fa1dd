#pragma once

// The request and response values that the site's handlers work on. Nothing here knows sockets:
// every layer and handler is a function of these values, and one thin layer (http_server.h)
// moves them over the network.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hitloom::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's query as sent, without "?"
  HeaderList headers;  // in the order sent

  // The value of the first header named `name` (case-insensitive); "" when there is none.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // A request for `target` with the path and query taken from it.
  static Request Make(std::string method, std::string target, HeaderList headers = {});
};

// A body made a piece at a time, for answers too large to hold whole (exports). The HTTP layer
// asks for a piece only once the one before it is written, so an answer holds one piece however
// slowly it is read; it goes out chunked.
class BodyStream {
 public:
  // A piece of the body; an empty piece ends it; nullopt: it cannot go on (the answer is cut).
  using Deliver = std::function<void(std::optional<std::string>)>;
  virtual ~BodyStream() = default;
  // Hands the next piece to `deliver`, at once or later, from any thread. Called again only
  // after `deliver` was.
  virtual void Next(Deliver deliver) = 0;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body instead of `body`.
  std::shared_ptr<BodyStream> stream;

  // Sets header `name` to `value`, replacing any header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  // The value of header `name`; "" when there is none.
  std::string_view Header(std::string_view name) const;

  // `status` with `body` as plain UTF-8 text.
  static Response Text(int status, std::string body);
};

// The whole body of `res`, its stream read to its end (waiting for each piece) when it has one;
// nullopt when the stream was cut. For callers that want the answer as one value, tests above all.
std::optional<std::string> WholeBody(const Response& res);

// Delivers the answer to a request. Call it exactly once, from any thread; it never blocks.
using Respond = std::function<void(Response)>;

// Answers a request now or later through `respond`.
using AsyncHandler = std::function<void(Request, Respond)>;

// Case-insensitive equality of ASCII header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// An absolute-form request target ("http://host:8080/path?q", as proxies send) taken apart: the
// authority ("host:8080") and the origin-form target it names ("/path?q"; "/" for an empty path).
struct AbsoluteTarget {
  std::string authority;
  std::string target;
};
// nullopt when `target` is not an http or https URI (scheme case-insensitive).
std::optional<AbsoluteTarget> SplitAbsoluteForm(std::string_view target);

// Whether `host` is a valid Host value: a name of letters, digits, "-", "." and "_", an IPv4
// address or a bracketed IPv6 address, then an optional ":" and port (1 to 5 digits, at most
// 65535). Nothing else (no "@", "/", blanks or escapes), so it can stand in a URL as it is.
bool IsValidHost(std::string_view host);

}  // namespace hitloom::web
