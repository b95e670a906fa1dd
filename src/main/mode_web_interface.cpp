#include <spdlog/spdlog.h>

#include <cstdio>

#include "main/modes.h"
#include "web/web.h"

namespace hitloom::main {

int modeWebInterface(database::Database& db, Args args, const config::Config& cfg,
                     const Options& options) {
  if (!args.empty()) {
    std::printf("Error: no arguments are accepted in this mode\nUsage:\n");
    usageWebInterface();
    return 1;
  }
  std::shared_ptr<const web::FileTree> files;
  if (options.Development) {
    // Templates and static files are read from the working directory at each use.
    spdlog::debug("Running in developer mode, using the local fs");
    files = web::DirectoryTree(".");
  } else {
    files = web::EmbeddedTree();
  }
  auto server = web::WebServer::New(db, cfg, files, HITLOOM_VERSION, options.Fake);
  if (!server) {
    spdlog::error("error configuring web server: {}", server.error().message());
    return 1;
  }
  if (auto init = (*server)->Init(); !init) {
    spdlog::error("error initializing web server: {}", init.error().message());
    return 1;
  }
  // A server that never listened failed to start: the status tells a supervisor to restart it.
  if (auto ran = (*server)->Run(); !ran) return 1;
  return 0;
}

}  // namespace hitloom::main
