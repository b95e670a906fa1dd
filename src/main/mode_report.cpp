#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "main/modes.h"
#include "web/site.h"
#include "web/snapshot.h"

namespace hitloom::main {
namespace {

// The property named `text`, or else the one of that number, as in the report addresses.
Result<database::Property> findProperty(database::Database& db, const std::string& text) {
  auto byName = db.GetPropertyByName(text);
  if (byName || byName.error().kind() != ErrorKind::kNotFound) return byName;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc() && end == text.data() + text.size()) {
    auto byId = db.GetPropertyById(id);
    if (byId || byId.error().kind() != ErrorKind::kNotFound) return byId;
  }
  return Fail(Error::NotFound(fmt::format("no property is named {}", text)));
}

}  // namespace

int modeReport(database::Database& db, Args args, const config::Config& cfg,
               const Options& options) {
  if (args.size() != 2 || options.Output.empty()) {
    std::fprintf(stderr, "Error: a property, a range and --output DIR are needed\nUsage:\n");
    usageReport();
    return 1;
  }
  auto property = findProperty(db, args[0]);
  if (!property) {
    spdlog::error("ERROR: {}", property.error().message());
    return 1;
  }
  auto requireResources = config::ParseSwitch(cfg.Import.RequireResources);
  if (!requireResources) {
    spdlog::error("ERROR: [import] requireResources (IMPORT_REQUIRE_RESOURCES): {}",
                  requireResources.error().message());
    return 1;
  }
  web::SiteOptions siteOptions;
  siteOptions.version = HITLOOM_VERSION;
  siteOptions.requireResources = *requireResources;
  siteOptions.rowsFetchedAtOnce = cfg.Database.RowsFetchedAtOnce;
  // Nobody waits at a browser: a long range takes as long as its build does.
  siteOptions.reportDeadline = std::chrono::hours(24);
  auto files = options.Development ? web::DirectoryTree(".") : web::EmbeddedTree();
  auto site = web::Site::New(db, files, siteOptions);
  if (!site) {
    spdlog::error("ERROR: {}", site.error().message());
    return 1;
  }
  const web::SnapshotRequest request{
      .propertyId = property->ID, .range = args[1], .output = options.Output};
  auto written = web::WriteSnapshot(**site, siteOptions.reports, request);
  (*site)->Stop();
  if (!written) {
    spdlog::error("ERROR: the reports of {} over {} were not written: {}", property->Name, args[1],
                  written.error().message());
    return 1;
  }
  spdlog::info("wrote the reports of {} over {} to {}", property->Name, args[1], options.Output);
  return 0;
}

}  // namespace hitloom::main
