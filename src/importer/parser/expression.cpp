/*
 * Compiles the line pattern into one RE2 object in New, then has Match run it over whole lines and
 * hand back views into them.
 */
#include "importer/parser/expression.h"

#include <re2/re2.h>

#include "importer/parser/pattern.h"

namespace hitloom::importer::parser {

Result<std::unique_ptr<Expression>> Expression::New() {
  auto re = std::make_unique<RE2>(re2::StringPiece(kLinePattern.data(), kLinePattern.size()),
                                  LinePatternOptions());
  if (!re->ok()) return Fail(re->error());
  return std::unique_ptr<Expression>(new Expression(std::move(re)));
}

Expression::Expression(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Expression::~Expression() = default;

bool Expression::Match(std::string_view line, Groups& groups) const {
  // Slot 0 receives the whole match, so groups 1 to 10 need eleven slots; they point into `line`
  // and must not outlive it.
  re2::StringPiece found[11];
  if (!re_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH,
                  found, 11)) {
    return false;
  }
  for (int i = 1; i <= 10; ++i) groups[i] = std::string_view(found[i].data(), found[i].size());
  return true;
}

}  // namespace hitloom::importer::parser
