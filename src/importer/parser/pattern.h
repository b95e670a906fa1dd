#pragma once

#include <re2/re2.h>

#include <string_view>

namespace hitloom::importer::parser {

// The line expression: the definition of what a combined-log line is.
inline constexpr std::string_view kLinePattern =
    R"re(^(\S+)\s\S+\s+(?:\S+\s+)+\[([^]]+)\]\s"(\S*)\s?(?:((?:[^"]*(?:\\")?)*)\s([^"]*)"\s|((?:[^"]*(?:\\")?)*)"\s)(\S+)\s(\S+)\s"((?:[^"]*(?:\\")?)*)"\s"(.*)"$)re";

// How RE2 runs it. Logs are bytes, not always valid UTF-8. As Latin-1 every byte is one
// character, so a stray invalid byte in a user agent is matched by \S, [^"] or . like any other
// character instead of making the line unmatchable. All the pattern's literals are ASCII, so
// valid UTF-8 lines match exactly as they would in UTF-8 mode.
inline RE2::Options LinePatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace hitloom::importer::parser
