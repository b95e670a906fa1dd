#include "importer/from_stdin.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>

#include "importer/decompress.h"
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

// Only the default file may be missing; every other problem with it stops the import.
Result<void> openGeolocation(Importer& importer, const GeolocationSource& source) {
  if (source.File.empty()) return {};
  if (source.MayBeAbsent && access(source.File.c_str(), F_OK) != 0 && errno == ENOENT) {
    spdlog::debug("no geolocation: {} does not exist", source.File);
    return {};
  }
  return importer.initGeolocation(source.File);
}

// A log in another format, or compressed in one we do not read, passes every line over; say so
// rather than report success in silence.
void warnIfAllSkipped(int64_t read, int64_t skipped, std::string_view compression) {
  if (read == 0 || skipped != read) return;
  if (!compression.empty()) {
    spdlog::warn(
        " - every line was skipped: the input is {}-compressed, which import does not "
        "read; decompress it first and pipe the text in",
        compression);
    return;
  }
  spdlog::warn(
      " - every line was skipped: the input is not in the combined log format; it may be "
      "another log format, or compressed in a format that import does not read (only "
      "gzip is read)");
}

}  // namespace

Result<void> ImportFromStdin(database::Database& db, std::string_view propertyName,
                             const GeolocationSource& geolocation) {
  auto property = db.GetPropertyByName(propertyName);
  if (!property) {
    return Fail(property.error().Wrap(fmt::format("Error finding property '{}'", propertyName)));
  }

  Importer importer;
  if (auto opened = openGeolocation(importer, geolocation); !opened) {
    return Fail(opened.error().Wrap("Error opening the geolocation file"));
  }

  spdlog::info(" - reading log data...");
  auto input = Decompressor::Start(STDIN_FILENO);
  if (!input) return Fail(input.error().Wrap("Error reading log data"));
  auto parser = parser::Parser::New((*input)->Fd());
  if (!parser) return Fail(parser.error().Wrap("Error creating parser"));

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
  if (auto finished = (*input)->Finish(); !finished) {
    return Fail(finished.error().Wrap("Error reading log data"));
  }

  const DroppedLines& dropped = importer.Dropped();
  if (auto text = skippedText((*parser)->Skipped(), dropped); !text.empty()) {
    spdlog::info(" - {}", text);
  }
  const parser::SkippedLines& skipped = (*parser)->Skipped();
  warnIfAllSkipped((*parser)->LinesRead(), skipped.TooLong + skipped.Unmatched + dropped.BadTime,
                   (*input)->Compression());
  spdlog::debug(
      " - {} lines read, {} entries kept, {} resource requests counted; dropped: {} bad targets, "
      "{} ignored agents or methods, {} resources without status 200, {} resources of unknown "
      "visitors",
      (*parser)->LinesRead(), importer.EntryCount(), dropped.Resources, dropped.BadURL,
      dropped.Ignored, dropped.ResourceStatus, dropped.Unknown);

  spdlog::info(" - importing into '{}' (id = {})", property->Name, property->ID);
  auto summary = importer.ImportToDatabase(db, property->ID, &progress);
  progress.Clear();
  if (!summary) return Fail(summary.error());  // the verb says "Error importing data"
  spdlog::info(" - {}", *summary);
  spdlog::info(" - done");
  return {};
}

}  // namespace hitloom::importer
