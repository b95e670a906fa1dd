#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hitloom {

// What kind of failure an error is, so that a caller can act on it without reading its text: the
// web layer answers 404 for a missing record and 503 for a database that is away.
enum class ErrorKind {
  kInternal,           // a fault of this program or an unexpected answer; the default
  kNotFound,           // the record asked for does not exist
  kInvalidInput,       // the input (an argument, a setting, a line) is not acceptable
  kUnavailable,        // the database cannot be reached, is busy or timed out: try again later
  kResourceExhausted,  // out of memory, disk or another bounded resource
};

// The error value of every operation that can fail: a kind and one human-readable message. A
// layer that adds context puts its own text in front as "context: cause"; the kind stays.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kInternal)
      : message_(std::move(message)), kind_(kind) {}

  static Error NotFound(std::string message) {
    return Error(std::move(message), ErrorKind::kNotFound);
  }
  static Error InvalidInput(std::string message) {
    return Error(std::move(message), ErrorKind::kInvalidInput);
  }
  static Error Unavailable(std::string message) {
    return Error(std::move(message), ErrorKind::kUnavailable);
  }
  static Error ResourceExhausted(std::string message) {
    return Error(std::move(message), ErrorKind::kResourceExhausted);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // Returns "context: message", of the same kind.
  Error Wrap(std::string_view context) const {
    std::string wrapped(context);
    wrapped += ": ";
    wrapped += message_;
    return Error(std::move(wrapped), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Fail("record not found");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace hitloom
