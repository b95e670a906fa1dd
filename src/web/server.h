#pragma once

// The web server's state and operations, shared by the units of this package.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/aggregator.h"
#include "database/database.h"
#include "reports/report.h"
#include "web/decorator/decorator.h"
#include "web/files.h"
#include "web/handler.h"
#include "web/property_and_time_range.h"
#include "web/router.h"
#include "web/scheduler.h"
#include "web/signals.h"
#include "web/web.h"

namespace httplib {
class Server;
}

namespace hitloom::web {

// A built aggregator and when it was stored; the aggregator is never changed again.
struct cachedAggregator {
  std::shared_ptr<const aggregator::Aggregator> agg;
  TimePoint utcWhen{};
};

class WebServer::Impl {
 public:
  Impl(database::Database& db, std::shared_ptr<const FileTree> filesystem, std::string version,
       bool fake, std::string host, int64_t port, std::chrono::minutes cacheTimeout,
       int64_t rowsFetchedAtOnce);
  ~Impl();

  // Lifecycle (web.cpp).
  void initReports();
  void initDecorator();
  Result<void> initRouter();
  void startBackgroundProcesses();
  void stopBackgroundProcesses();
  void spawnServer();
  void routeShutdownSignals();
  void waitForShutdownSignals();
  void serve(const httplib::Request& req, httplib::Response& res) const;

  // Answers with `status` and `text` as the whole body, and logs `logLine` at info level.
  static void reportError(httplib::Response& res, int status, std::string_view text,
                          std::string_view logLine);

  // Root and static files (handler_root.cpp, handler_other.cpp).
  void handlerRoot(const httplib::Request& req, httplib::Response& res) const;
  void fileServerWithCustom404(const httplib::Request& req, httplib::Response& res) const;

  // Report pages and the cache (handler_report.cpp).
  void handlerReport(const httplib::Request& req, httplib::Response& res, const RouteVars& vars,
                     const reports::ReportInfo& info);
  Result<std::shared_ptr<const aggregator::Aggregator>> getAggregator(
      const propertyAndTimeRange& key);
  Result<std::shared_ptr<const aggregator::Aggregator>> createAggregator(
      const propertyAndTimeRange& key);
  std::vector<database::Property> cachedProperties();
  void cleanupCache();
  void cleanupCache(TimePoint now);

  // Page rendering (render.cpp). Returns the whole page.
  Result<std::string> renderReport(const RouteVars& vars, reports::Report& report,
                                   std::chrono::steady_clock::time_point start,
                                   const reports::Query& query);

 private:
  database::Database& db_;
  std::unique_ptr<decorator::Decorator> decorator_;
  std::shared_ptr<httplib::Server> srv_;
  std::unique_ptr<Router> router_;
  std::vector<reports::ReportInfo> reports_;
  std::unique_ptr<PeriodicJob> cron_;
  SignalChannel shutdownChannel_;
  std::string version_;
  bool fake_;
  std::shared_ptr<const FileTree> filesystem_;
  std::shared_ptr<const FileTree> public_;
  std::string serverHost_;
  int64_t serverPort_;
  std::chrono::minutes cacheTimeout_;
  int64_t rowsFetchedAtOnce_;
  std::mutex mutex_;
  std::map<propertyAndTimeRange, cachedAggregator> aggregatorsCache_;
  std::vector<database::Property> propertiesCache_;
  std::thread serving_;
};

}  // namespace hitloom::web
