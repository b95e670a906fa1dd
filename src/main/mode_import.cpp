#include <cstdio>

#include "importer/from_stdin.h"
#include "main/modes.h"

namespace hitloom::main {

int modeImport(database::Database& db, Args args, const config::Config& cfg) {
  if (args.size() != 1) {
    std::printf("Error: property name is required\nUsage:\n");
    usageImport();
    return 1;
  }
  const importer::GeolocationSource geolocation{
      .File = cfg.Geolocation.File,
      .MayBeAbsent = cfg.Geolocation.File == config::GeolocationConfig{}.File,
  };
  auto imported = importer::ImportFromStdin(db, args[0], geolocation);
  if (!imported) {
    std::printf("Error importing data: %s\n", imported.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace hitloom::main
