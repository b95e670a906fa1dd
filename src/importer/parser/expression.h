#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "importer/parser/groups.h"

namespace re2 {
class RE2;
}

namespace hitloom::importer::parser {

// The line expression of pattern.h, compiled by RE2 (linear time, leftmost-first submatches).
class Expression {
 public:
  // Compiles the pattern; the error carries RE2's message.
  static Result<std::unique_ptr<Expression>> New();
  ~Expression();

  // Matches the whole of `line`; on a match fills `groups` and returns true. Thread-safe.
  bool Match(std::string_view line, Groups& groups) const;

 private:
  explicit Expression(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace hitloom::importer::parser
