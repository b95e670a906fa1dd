#include <cstdio>

#include "importer/from_stdin.h"
#include "main/modes.h"

namespace hitloom::main {

int modeImport(database::Database& db, Args args, const config::Config& cfg,
               const Options& options) {
  if (!options.ByHost && args.size() != 1) {
    std::printf("Error: property name is required\nUsage:\n");
    usageImport();
    return 1;
  }
  if (options.ByHost && !args.empty()) {
    std::printf("Error: --by-host takes no property name: each line goes to its host's\n");
    return 1;
  }
  const std::string& formatText = options.Format.empty() ? cfg.Import.Format : options.Format;
  auto format = importer::parser::FormatSpec::Parse(formatText);
  if (!format) {
    std::printf("Error: %s\n", format.error().message().c_str());
    return 1;
  }
  const importer::GeolocationSource geolocation{
      .File = cfg.Geolocation.File,
      .MayBeAbsent = cfg.Geolocation.File == config::GeolocationConfig{}.File,
  };
  const importer::ImportOptions importOptions{.Format = *format, .ByHost = options.ByHost};
  auto imported =
      importer::ImportFromStdin(db, options.ByHost ? "" : args[0], geolocation, importOptions);
  if (!imported) {
    std::printf("Error importing data: %s\n", imported.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace hitloom::main
