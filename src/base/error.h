#pragma once

#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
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

// The error of the exception being handled; call it inside a catch block. Out of memory (or of
// threads) is resource exhausted, anything else internal: so a failure on another thread keeps
// its kind when it comes back as a value, and a request answers 503 for it rather than 500.
inline Error CurrentExceptionError() {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    return Error::ResourceExhausted(std::string("out of memory: ") + e.what());
  } catch (const std::system_error& e) {
    const std::error_code code = e.code();
    const bool exhausted = code == std::errc::not_enough_memory ||
                           code == std::errc::resource_unavailable_try_again ||
                           code == std::errc::no_space_on_device;
    return Error(e.what(), exhausted ? ErrorKind::kResourceExhausted : ErrorKind::kInternal);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("an exception of an unknown type");
  }
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error: `return Fail("record not found");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace hitloom
