#include "importer/from_stdin.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "geolocation/geolocation.h"
#include "importer/importer.h"
#include "importer/parser/parser.h"
#include "importer/progress.h"

namespace hitloom::importer {
namespace {

// "3 lines skipped: 1 longer than 65535 bytes, 2 not in the combined log format", or "" when
// every line was taken.
std::string skippedText(const parser::SkippedLines& skipped, const DroppedLines& dropped) {
  std::vector<std::string> reasons;
  if (skipped.TooLong) {
    reasons.push_back(
        fmt::format("{} longer than {} bytes", skipped.TooLong, parser::Parser::MaxLineLength));
  }
  if (skipped.Unmatched) {
    reasons.push_back(fmt::format("{} not in the combined log format", skipped.Unmatched));
  }
  if (dropped.BadTime)
    reasons.push_back(fmt::format("{} with an unreadable time", dropped.BadTime));
  int64_t total = skipped.TooLong + skipped.Unmatched + dropped.BadTime;
  if (total == 0) return "";
  return fmt::format("{} {} skipped: {}", total, total == 1 ? "line" : "lines",
                     fmt::join(reasons, ", "));
}

}  // namespace

Result<void> ImportFromStdin(database::Database& db, std::string_view propertyName) {
  auto property = db.GetPropertyByName(propertyName);
  if (!property) {
    return Fail(property.error().Wrap(fmt::format("Error finding property '{}'", propertyName)));
  }

  spdlog::info(" - reading log data...");
  auto parser = parser::Parser::New(STDIN_FILENO);
  if (!parser) return Fail(parser.error().Wrap("Error creating parser"));

  Importer importer;
  if (auto opened = importer.initGeolocation(std::string(geolocation::kDatabaseFile)); !opened) {
    spdlog::debug("no geolocation: {}", opened.error().message());
  }

  Progress progress;
  parser::Line line;
  for (;;) {
    auto more = (*parser)->Next(line);
    if (!more) {
      progress.Clear();
      return Fail(more.error().Wrap("Error reading log data"));
    }
    if (!*more) break;
    importer.AddLine(line);
    progress.Reading((*parser)->LinesRead());
  }
  progress.Clear();

  const DroppedLines& dropped = importer.Dropped();
  if (auto text = skippedText((*parser)->Skipped(), dropped); !text.empty()) {
    spdlog::info(" - {}", text);
  }
  spdlog::debug(
      " - {} lines read, {} entries kept, {} resource requests counted; dropped: {} bad targets, "
      "{} ignored agents or methods, {} resources without status 200, {} resources of unknown "
      "visitors",
      (*parser)->LinesRead(), importer.EntryCount(), dropped.Resources, dropped.BadURL,
      dropped.Ignored, dropped.ResourceStatus, dropped.Unknown);

  spdlog::info(" - importing into '{}' (id = {})", property->Name, property->ID);
  auto summary = importer.ImportToDatabase(db, property->ID, &progress);
  progress.Clear();
  if (!summary) return Fail(summary.error().Wrap("Error importing data"));
  spdlog::info(" - {}", *summary);
  spdlog::info(" - done");
  return {};
}

}  // namespace hitloom::importer
