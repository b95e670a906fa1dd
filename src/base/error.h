#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hitloom {

// The error value of every operation that can fail. It carries one human-readable message; a
// layer that adds context puts its own text in front as "context: cause".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Returns "context: message".
  Error Wrap(std::string_view context) const {
    std::string wrapped(context);
    wrapped += ": ";
    wrapped += message_;
    return Error(std::move(wrapped));
  }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Fail("record not found");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace hitloom
