#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/database.h"
#include "reports/report.h"
#include "store/store.h"
#include "web/cache.h"
#include "web/cors.h"
#include "web/decorator/decorator.h"
#include "web/export.h"
#include "web/export_stream.h"
#include "web/files.h"
#include "web/http.h"
#include "web/render.h"
#include "web/router.h"
#include "web/worker_pool.h"

namespace hitloom::web {

// The property list of the property selector, read from storage when first needed after each
// Clear and again once it is a second old, so that a property just added shows at once on the
// next page while a burst of pages reads it once. Thread-safe; a read holds only this list's
// lock.
class PropertyList {
 public:
  explicit PropertyList(database::Database& db) : db_(db) {}

  // The cached list, or a new read. A storage error is logged and gives an empty list, read
  // again by the next call.
  std::vector<database::Property> Get();
  void Clear();

 private:
  database::Database& db_;
  std::mutex mutex_;
  std::vector<database::Property> properties_;
  std::chrono::steady_clock::time_point readAt_{};
  static constexpr std::chrono::seconds kPropertyListAge{1};
};

struct SiteOptions {
  std::string version;
  // Where builds read their requests: null for the stored entries (through the store when it
  // has a folder); the demonstration's generator for `server --fake`.
  std::shared_ptr<database::RequestReader> requests;
  // What pages and exports call a property.
  PropertyNamer propertyName = StoredPropertyName;
  int64_t rowsFetchedAtOnce = 10000;
  // Whether visitors that fetched no static resource are dropped (Aggregator::PostProcess).
  bool requireResources = true;
  BuildCacheOptions cache;
  // The folder of the local copy of page requests builds read (store::Store); empty: none.
  std::string storeDirectory;
  uint64_t storeDiskLimit = uint64_t(4096) << 20;
  unsigned workers = CoreCount();  // threads for pages, and as many for builds
  // The time a report request may take. A page whose request is older when its turn comes is
  // not rendered: the HTTP layer has answered it already (ReportNotReady).
  std::chrono::milliseconds reportDeadline = std::chrono::seconds(15);
  // Exports that may run at once, each from its first piece until it is written whole or cut;
  // beyond them an export answers 503 with Retry-After.
  size_t maxExports = 8;
  // Origins whose pages may read the answers (ParseCorsOrigins); none by default.
  std::vector<std::string> corsOrigins;
  // The path the site is served under ("/stats", see ParseBasePath); "" for the root. Requests
  // outside it are not found; every address the site writes (links, assets, redirects) is under it.
  std::string basePath;
  // The reports served: the registry's, unless a caller (a test) brings its own.
  std::vector<reports::ReportInfo> reports = reports::Registry();
};

// Everything the report site answers, without sockets: the method check (GET, HEAD as GET,
// OPTIONS), the HTTPS redirect, the cross-origin layer, the routes, the report pages over the
// build cache, the fingerprinted assets and the static files. Serve takes request values from the
// HTTP layer (or a test).
//
// Report work runs off the caller's thread: builds on one worker pool (at a lower priority, so
// pages go first on a busy machine), report construction and rendering on another. A cached page
// never waits for a build.
class Site {
 public:
  // Builds the report registry, the asset registry and the routes. Fails only when `files` has
  // no "public" folder. `db` must outlive the site.
  static Result<std::unique_ptr<Site>> New(database::Database& db,
                                           std::shared_ptr<const FileTree> files,
                                           SiteOptions options);
  // Stop.
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Answers `req` through `respond`, at once or later from a worker thread. Cheap answers
  // (static files, assets, errors of the address) are given on the calling thread.
  void Serve(Request req, Respond respond);

  // The minute job: drops the builds whose months' marks moved since they were built (entries
  // stored into or deleted from any month of their range, past or present; one query per
  // property), so that an import or a followed log shows in the reports within a minute of its
  // commit; then expired builds (see BuildCache::Cleanup) and the property list.
  void Cleanup(TimePoint now);

  // Drops the builds that may hold entries deleted since the last look. Retention deletes the
  // oldest entries first, so the earliest stored time rises: every build whose range starts at
  // or before the new earliest time goes. Part of Cleanup; a retention run calls it at once.
  void DropDeleted();

  // Builds under way stop at their next batch; queued work is dropped, running work finishes.
  // No worker thread runs afterwards.
  void Stop();

  BuildCache::Stats CacheStats() const { return cache_.GetStats(); }

 private:
  Site(database::Database& db, std::shared_ptr<const FileTree> files, SiteOptions options);
  Result<void> initRouter();

  void handlerRoot(Respond respond);
  // Every property with its recent page views (sites.h).
  void handlerSites(Respond respond);
  void handlerReport(const Request& req, const RouteVars& vars, const reports::ReportInfo& info,
                     Respond respond);
  void handlerExport(const Request& req, const RouteVars& vars, const reports::ReportInfo& info,
                     Respond respond);
  // What a request over a range answers once the range's build is there (and the build of the
  // period it compares with, else null); runs on a page worker.
  using OverBuild =
      std::function<Response(const propertyAndTimeRange&, const CachedBuild&, const CachedBuild*,
                             std::chrono::steady_clock::time_point start)>;
  // Finds or starts the build of the route's range (and, for a `cmp` of a comparison, of the
  // other period) and answers with `answer` over them.
  void serveOverBuild(const Request& req, const RouteVars& vars, std::string_view cmp,
                      OverBuild answer, Respond respond);
  // Gives `done` the build of `range`, now or once built; a failed or refused build is answered
  // through `respond` instead.
  void withBuild(const Request& req, const propertyAndTimeRange& range,
                 std::function<void(BuildCache::Build)> done, const Respond& respond);
  // Every row of a report's view as a file.
  Response exportFile(const reports::ReportInfo& info, const propertyAndTimeRange& range,
                      const reports::Query& query, ExportFormat format, const CachedBuild& build);
  // The page of one report over a finished build.
  Response reportPage(const reports::ReportInfo& info, const propertyAndTimeRange& range,
                      const reports::Query& query, const CachedBuild& build,
                      const CachedBuild* other, std::chrono::steady_clock::time_point start);
  Result<BuildCache::Build> createAggregator(const propertyAndTimeRange& key);
  // The command that imports a log into the range's property when the property has no entry
  // stored at all (its pages then say how to fill it); "" otherwise.
  std::string importCommandIfEmpty(const propertyAndTimeRange& range,
                                   const std::vector<database::Property>& properties);
  // `bare` (an error's plain text) as a page of the site, or `bare` itself when that fails.
  Response errorPage(Response bare) const;
  // The marks of the months `key` touches, read before its build reads entries.
  Result<std::vector<database::MonthMark>> monthMarksOf(const propertyAndTimeRange& key);
  void dropMovedMonths();

  database::Database& db_;
  std::unique_ptr<store::Store> store_;  // null when builds read the database
  const std::shared_ptr<const FileTree> files_;
  std::shared_ptr<const FileTree> public_;
  const SiteOptions options_;
  const CorsPolicy cors_;
  const std::vector<reports::ReportInfo> reports_;
  decorator::Decorator decorator_;
  Renderer renderer_;
  Router router_;
  PropertyList properties_;
  std::atomic<bool> stopping_{false};
  std::mutex earliestMutex_;
  bool earliestKnown_ = false;
  std::optional<TimePoint> earliest_;  // of the stored entries at the last look; none: no entry
  ExportSlots exports_;
  // Declared last: the pools stop (and their threads end) before anything above is destroyed.
  WorkerPool builds_;
  WorkerPool pages_;
  BuildCache cache_;
  // Runs exports' pieces on the page workers until the site stops.
  std::shared_ptr<StreamRunner> streams_;
};

// The base path of `[server] basePath`: "" (also for "" and "/"), or "/" and segments of letters,
// digits, ".", "_", "~" and "-" separated by single "/", without a final "/" ("/stats/" gives
// "/stats"). Anything else (a "..", a query, a blank, an escape) is an error.
Result<std::string> ParseBasePath(std::string_view text);

// The error answer of the site: `status` with `text` as the whole body; `logLine` is logged at
// info level.
Response reportError(int status, std::string_view text, std::string_view logLine);

// The answer to a request that failed with `error`; "<context>: <cause>" goes to the log. This is
// the one place that gives each kind of error its status: a record that does not exist (an
// unknown property) 404 with `notFoundText`, a database that is away, busy or out of room 503
// with Retry-After, anything else 500 "Server error".
Response FailureAnswer(const Error& error, std::string_view context,
                       std::string_view notFoundText = "Server error");

// What a report request gets when it is not answered within the time a report may take, when
// too many builds are already waiting, and an export when too many run: 503 with Retry-After.
Response ReportNotReady();
Response TooManyBuilds();
Response TooManyExports();

}  // namespace hitloom::web
