#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "importer/parser/parser.h"

namespace hitloom::importer::parser {

enum class Dialect { kNginx, kApache };

// The fields a definition can carry that a Line needs; every other variable or directive is
// an opaque field, skipped over: servers let a configuration define variables of its own.
enum class Field : uint8_t {
  kSkip,
  kClient,
  kTimeLocal,      // "10/Oct/2000:13:55:36 -0700"
  kTimeBracketed,  // the same in brackets (Apache's %t)
  kTimeIso,        // nginx's $time_iso8601
  kEpochSeconds,   // nginx's $msec, Apache's %{sec}t
  kEpochMillis,
  kEpochMicros,
  kRequest,  // "GET /a HTTP/1.1"
  kMethod,
  kTarget,  // path and query as sent
  kPath,
  kQuery,      // without "?"
  kQueryMark,  // with "?", or empty (Apache's %q)
  kProtocol,
  kStatus,
  kBodyBytes,
  kBytes,  // bytes sent with headers; used when the body's count is not logged
  kReferer,
  kUserAgent,
  kHost,          // the Host header
  kServerName,    // the virtual host's name; used when the Host header is not logged
  kForwardedFor,  // the X-Forwarded-For header
  kCount,
};

// A server's own log line definition compiled into a row of literal texts and fields. A field
// runs up to the first appearance of the literal after it (inside quotes, a quote behind an odd
// number of backslashes does not count), or to the end of the line; a literal that ends the
// definition must end the line. No backtracking: each line is read once, left to right.
class Definition {
 public:
  struct Item {
    Field field;  // kSkip for a literal, or a skipped field (then isField)
    bool isField;
    std::string literal;  // a literal's text
  };

  explicit Definition(std::vector<Item> items);

  // Reads `text` into `line`; false when the line does not fit the definition.
  bool Parse(std::string_view text, Line& line) const;
  bool HasHost() const { return has(Field::kHost) || has(Field::kServerName); }
  bool has(Field f) const { return present_[size_t(f)]; }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  std::array<bool, size_t(Field::kCount)> present_{};
};

// Compiles a definition as written in the server's configuration: the format string itself, or
// pasted with its quotes ('...' '...' pieces of an nginx log_format are joined; Apache's \" and
// \\ escapes are undone), with or without the "log_format name" or "LogFormat" before it. Two
// fields with nothing between them, or a missing field the importer needs (client, time,
// request, status, user agent), is an error naming it.
Result<std::shared_ptr<const Definition>> CompileDefinition(std::string_view text, Dialect dialect);

}  // namespace hitloom::importer::parser
