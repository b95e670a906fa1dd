#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/address.h"
#include "importer/follow.h"
#include "importer/from_stdin.h"
#include "main/modes.h"

namespace hitloom::main {
namespace {

// What the import settings say is a page and a download, each checked.
Result<importer::ImportRules> importRules(const config::ImportConfig& cfg) {
  importer::ImportRules rules;
  auto pages = importer::ParseExtensions(cfg.PageExtensions,
                                         "[import] pageExtensions (IMPORT_PAGE_EXTENSIONS)", true);
  if (!pages) return Fail(pages.error());
  rules.PageExtensions = std::move(*pages);
  if (cfg.DownloadExtensions.empty()) {
    rules.DownloadExtensions = importer::DefaultDownloadExtensions();
  } else {
    auto downloads = importer::ParseExtensions(
        cfg.DownloadExtensions, "[import] downloadExtensions (IMPORT_DOWNLOAD_EXTENSIONS)", false);
    if (!downloads) return Fail(downloads.error());
    rules.DownloadExtensions = std::move(*downloads);
  }
  auto require = config::ParseSwitch(cfg.RequireResources);
  if (!require)
    return Fail(require.error().Wrap("[import] requireResources (IMPORT_REQUIRE_RESOURCES)"));
  rules.RequireResources = *require;
  return rules;
}

}  // namespace

int modeImport(database::Database& db, Args args, const config::Config& cfg,
               const Options& options) {
  if (!options.ByHost && args.empty()) {
    std::printf("Error: property name is required\nUsage:\n");
    usageImport();
    return 1;
  }
  const std::string& formatText = options.Format.empty() ? cfg.Import.Format : options.Format;
  auto format = importer::parser::LogFormat::Parse(formatText);
  if (!format) {
    std::printf("Error: %s\n", format.error().message().c_str());
    return 1;
  }
  auto addresses = importer::ParseAddressPolicy(cfg.Privacy.Addresses);
  if (!addresses) {
    std::printf("Error: [privacy] addresses (PRIVACY_ADDRESSES): %s\n",
                addresses.error().message().c_str());
    return 1;
  }
  auto trustedProxies = ParseIpRanges(cfg.Import.TrustedProxies);
  if (!trustedProxies) {
    std::printf("Error: [import] trustedProxies (IMPORT_TRUSTED_PROXIES): %s\n",
                trustedProxies.error().message().c_str());
    return 1;
  }
  auto rules = importRules(cfg.Import);
  if (!rules) {
    std::printf("Error: %s\n", rules.error().message().c_str());
    return 1;
  }
  const importer::GeolocationSource geolocation{
      .File = cfg.Geolocation.File,
      .MayBeAbsent = cfg.Geolocation.File == config::GeolocationConfig{}.File,
  };
  // With --by-host every argument is a log file; otherwise the first names the property.
  const Args files = options.ByHost ? args : args.subspan(1);
  Result<void> imported;
  if (options.Follow) {
    if (options.ByHost) {
      std::printf("Error: --follow does not take --by-host; follow the log once per property\n");
      return 1;
    }
    if (files.size() > 1) {
      std::printf("Error: --follow follows one log file (or standard input)\n");
      return 1;
    }
    if (cfg.Import.CommitInterval < 0) {
      std::printf("Error: [import] commitInterval must be 0 or more seconds\n");
      return 1;
    }
    importer::FollowOptions follow{
        .file = files.empty() ? std::string() : files[0],
        .format = *format,
        // A day at most: a longer wait between commits is no use, and the milliseconds fit.
        .commitInterval = std::chrono::seconds(std::min<int64_t>(cfg.Import.CommitInterval, 86400)),
        .addresses = *addresses,
        .trustedProxies = *trustedProxies,
        .fromStart = options.FromStart,
        .rules = *rules,
    };
    imported = importer::FollowLog(db, args[0], geolocation, follow);
  } else {
    const importer::ImportOptions importOptions{
        .Format = *format,
        .ByHost = options.ByHost,
        .Addresses = *addresses,
        .TrustedProxies = *trustedProxies,
        .FromStart = options.FromStart,
        .Rules = *rules,
    };
    // Both arms are views: a "" arm would make the other a temporary copy that dies here.
    const std::string_view property =
        options.ByHost ? std::string_view() : std::string_view(args[0]);
    imported = files.empty()
                   ? importer::ImportFromStdin(db, property, geolocation, importOptions)
                   : importer::ImportFiles(db, property, files, geolocation, importOptions);
  }
  if (!imported) {
    std::printf("Error importing data: %s\n", imported.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace hitloom::main
