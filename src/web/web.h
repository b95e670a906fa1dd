#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "database/database.h"
#include "web/files.h"

namespace hitloom::web {

// The report site of the `server` verb: routes, report pages, fingerprinted assets, the cache of
// built sessions and a minute job that cleans it, behind an HTTPS redirect layer and a
// cross-origin layer.
//
// Call New, Init and Run in this order, once, on one thread. Run serves until SIGINT, SIGTERM or
// SIGHUP (or a listening failure) and returns after an orderly shutdown.
class WebServer {
 public:
  // Validates the settings: a host that is not blank, a port in [1, 65535], a batch size in
  // [100, 100000], a cache memory budget of at least 0 MiB and a list of cross-origin origins
  // (ParseCorsOrigins), in this order. `db` is not owned and
  // must outlive the server; `files` holds the folders "templates" and "public". With `fake` the
  // pages show generated traffic.
  static Result<std::unique_ptr<WebServer>> New(database::Database& db, const config::Config& cfg,
                                                std::shared_ptr<const FileTree> files,
                                                std::string version, bool fake);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Builds the report registry, the asset registry and the routes. Fails only when the file tree
  // has no "public" folder.
  Result<void> Init();

  // Starts the minute job and the listener, waits for a shutdown signal, then stops accepting,
  // closes idle connections, waits up to 15 seconds for requests in progress, and stops the
  // workers and the job. No thread of the server runs after Run returns. Fails (after the same
  // orderly shutdown) when the server could not listen, so that the caller exits with a failure
  // status and a supervisor restarts it.
  Result<void> Run();

 private:
  class Impl;
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hitloom::web
