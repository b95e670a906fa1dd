#pragma once

#include <string_view>

#include "base/text.h"
#include "importer/parser/groups.h"

namespace hitloom::importer::parser {

// The bytes that separate the fields of a log line: the blanks of the line expression's \s
// (space, tab, line feed, form feed, carriage return).
inline constexpr CharSet kFieldBlanks(" \t\n\f\r");

// A fast path for the line expression. For the lines it accepts it yields exactly the groups that
// the expression (leftmost-first) yields; it declines (returns false) every line whose match it
// cannot settle cheaply, and those lines go to the expression. Declining says nothing about
// whether the line matches. Thread-safe, no allocation.
bool ScanGroups(std::string_view line, Groups& groups);

}  // namespace hitloom::importer::parser
