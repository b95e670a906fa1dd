#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "config/config.h"
#include "database/database.h"
#include "main/modes.h"

namespace hitloom::main {
namespace {

constexpr std::string_view kVersion = HITLOOM_VERSION;

// A verb that needs the configuration and the database. Each returns the exit status.
struct Verb {
  std::vector<std::string_view> names;
  std::function<int(database::Database&, Args, const config::Config&, const Options&)> run;
  bool writesInBulk = false;  // see database::ReserveSqlitePageCache
};

const std::vector<Verb>& verbs() {
  static const std::vector<Verb> table = {
      {{"add-property", "ap"},
       [](database::Database& db, Args args, const config::Config&, const Options&) {
         return modeAddProperty(db, args);
       }},
      {{"server", "s"}, modeWebInterface},
      {{"import", "i"},
       [](database::Database& db, Args args, const config::Config& cfg, const Options& options) {
         return modeImport(db, args, cfg, options);
       },
       true},
      {{"report"}, modeReport},
      {{"maintenance"},
       [](database::Database& db, Args args, const config::Config& cfg, const Options&) {
         return modeMaintenance(db, args, cfg.Database.KeepDays);
       }},
      {{"test-user-agents"},
       [](database::Database& db, Args args, const config::Config&, const Options&) {
         return modeTestUserAgents(db, args);
       }},
  };
  return table;
}

const Verb* findVerb(std::string_view name) {
  for (const Verb& verb : verbs())
    for (std::string_view n : verb.names)
      if (n == name) return &verb;
  return nullptr;
}

int runDatabaseVerb(const std::string& verbName, Args args, const Options& options) {
  auto config = config::Load(options.Config);
  if (!config) {
    spdlog::error("ERROR: {}", config.error().message());
    return 1;
  }
  spdlog::debug("configuration details:\n{}", config->ToString());
  const Verb* verb = findVerb(verbName);
  if (verb && verb->writesInBulk) database::ReserveSqlitePageCache();
  auto db = database::Database::New(config->Database.Url, config->Database.ReadUrl);
  if (!db) {
    spdlog::error("Error initializing database: {}", db.error().message());
    return 1;
  }
  if (!verb) {
    modeUsage();
    return 0;
  }
  return verb->run(**db, args, *config, options);
}

int run(int argc, char** argv) {
  Options options;
  std::vector<std::string> freeArgs;
  CLI::App app{"hitloom: web-traffic statistics from access logs", "hitloom"};
  app.add_option("-c,--config", options.Config, "Config file name");
  app.add_flag("-v,--verbose", options.Verbose, "Verbose output");
  app.add_flag("--dev", options.Development)->group("");
  app.add_flag("--fake", options.Fake)->group("");
  app.add_option("--format", options.Format,
                 "import: the log format (overrides [import] format; see the man page)");
  app.add_flag("--by-host", options.ByHost,
               "import: each line into the property named as its virtual host");
  app.add_flag("--follow", options.Follow, "import: keep reading what is appended to the log");
  app.add_flag("--from-start", options.FromStart,
               "import: read each log from its start, also what was read before");
  app.add_option("-o,--output", options.Output,
                 "report: the folder the static copy of the reports is written to");
  app.add_option("verb", freeArgs)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The verbs' usage stands in for the parser's own usage line; its option list follows.
    CLI::Formatter formatter;
    helpText(formatter.make_groups(&app, CLI::AppFormatMode::Normal));
    return 0;  // help asked for and given, as with the help verb
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  log::Setup(options.Verbose);
  spdlog::debug("Version: {}", kVersion);

  if (freeArgs.empty()) {
    modeUsage();
    return 1;
  }
  const std::string& verb = freeArgs[0];
  if (verb == "h" || verb == "help") {
    modeUsage();
    return 0;
  }
  if (verb == "v" || verb == "version") {
    std::printf("Version: %.*s\n", int(kVersion.size()), kVersion.data());
    return 0;
  }
  return runDatabaseVerb(verb, Args(freeArgs).subspan(1), options);
}

}  // namespace
}  // namespace hitloom::main

int main(int argc, char** argv) {
  hitloom::config::LoadDotEnv();
  int status = hitloom::main::run(argc, argv);
  std::fflush(stdout);
  return status;
}
