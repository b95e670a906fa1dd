/*
 * Puts the figures of one import into a single line of text. SummaryText starts with the lines
 * read, entries stored and duplicates, even when they are zero, then collects a phrase for each
 * nonzero skip or drop count and joins these at the end.
 */
#include "importer/summary.h"

#include <fmt/format.h>

#include <vector>

#include "importer/progress.h"

namespace hitloom::importer {
namespace {

// "1 line", "2,000 lines".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular, so zero reads "0 entries".
  return fmt::format("{} {}", GroupThousands(n), n == 1 ? one : many);
}

}  // namespace

std::string SummaryText(const ImportSummary& s) {
  std::string text = fmt::format("{} read, {} stored, {}", counted(s.linesRead, "line", "lines"),
                                 counted(s.stored, "entry", "entries"),
                                 counted(s.duplicates, "duplicate", "duplicates"));
  if (s.directives > 0)
    text += fmt::format(", {}", counted(s.directives, "header line", "header lines"));
  std::vector<std::string> reasons;
  auto add = [&reasons](int64_t n, std::string_view one, std::string_view many) {
    // Reasons appear in the order of the add calls below, so moving a call moves its phrase.
    if (n > 0) reasons.push_back(counted(n, one, many));
  };
  const parser::SkippedLines& k = s.skipped;
  const DroppedLines& d = s.dropped;
  // The limit comes from the parser's own constant, so the text follows it when it changes.
  const std::string tooLong = fmt::format("longer than {} bytes", parser::Parser::MaxLineLength);
  const std::string foreign = fmt::format("not in the {} format", s.format);
  // Phrases without a noun read the same for one line or many, so both forms are equal.
  add(k.TooLong, tooLong, tooLong);
  add(k.Unmatched, foreign, foreign);
  add(k.Blank, "blank", "blank");
  add(k.BadStatus, "with a status outside 100-599", "with a status outside 100-599");
  add(k.OutOfRange, "dated outside 1970-2199, which reports do not show",
      "dated outside 1970-2199, which reports do not show");
  add(d.BadTime, "with an unreadable time", "with an unreadable time");
  add(d.BadURL, "with an unreadable target", "with an unreadable target");
  add(d.Method, "not a page request (a method other than GET and HEAD)",
      "not page requests (a method other than GET and HEAD)");
  add(d.Ignored, "of a bot or tool", "of bots and tools");
  add(d.Resources, "resource (counted on its visitor)", "resources (counted on their visitors)");
  add(d.ResourceStatus, "resource answered neither 200 nor 304",
      "resources answered neither 200 nor 304");
  add(d.Unknown, "resource before any page of its visitor",
      "resources before any page of their visitor");
  // With no reasons the text ends after the counts, without a dangling "not stored:".
  if (!reasons.empty()) text += fmt::format("; not stored: {}", fmt::join(reasons, ", "));
  return text;
}

}  // namespace hitloom::importer
