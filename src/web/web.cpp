#include "web/web.h"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/text.h"
#include "database/retention.h"
#include "web/cors.h"
#include "web/fake.h"
#include "web/http_server.h"
#include "web/scheduler.h"
#include "web/security_headers.h"
#include "web/signals.h"
#include "web/site.h"

namespace hitloom::web {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(15);
constexpr auto kCleanupInterval = std::chrono::minutes(1);
constexpr auto kRetentionInterval = std::chrono::hours(24);
constexpr auto kFirstRetention = std::chrono::minutes(2);
// Far beyond any sensible setting, and far inside what a nanosecond duration holds.
constexpr int64_t kMaxCacheMinutes = int64_t(100) * 366 * 24 * 60;
constexpr int64_t kMaxCacheMiB = int64_t(1) << 30;

}  // namespace

class WebServer::Impl {
 public:
  Impl(database::Database& db, std::shared_ptr<const FileTree> files, SiteOptions options,
       std::string host, int64_t port, int64_t keepDays)
      : db_(db),
        files_(std::move(files)),
        options_(std::move(options)),
        serverHost_(std::move(host)),
        serverPort_(port),
        keepDays_(keepDays) {}

  ~Impl() { stopBackgroundProcesses(); }

  Result<void> init();
  void routeShutdownSignals() { shutdownChannel_.Route({SIGINT, SIGTERM, SIGHUP}); }
  void startBackgroundProcesses();
  void stopBackgroundProcesses();
  void spawnServer();
  void waitForShutdownSignals();
  // The daily retention run: deletes what is older than keepDays_, then the builds that may
  // hold it. Stops between batches once the server shuts down.
  void deleteOldEntries();
  Result<void> startFailure() const {
    if (listenError_) return Fail(*listenError_);
    return {};
  }

 private:
  database::Database& db_;
  std::shared_ptr<const FileTree> files_;
  SiteOptions options_;
  std::string serverHost_;
  int64_t serverPort_;
  int64_t keepDays_;
  std::atomic<bool> stopping_{false};
  SignalChannel shutdownChannel_;
  std::optional<Error> listenError_;  // written before the shutdown wait, read after it
  // Destroyed in reverse order: the minute job first, then the site's workers, then the
  // connections.
  std::unique_ptr<HttpServer> srv_;
  std::unique_ptr<Site> site_;
  std::unique_ptr<PeriodicJob> cron_;
  std::unique_ptr<PeriodicJob> retention_;
};

Result<std::unique_ptr<WebServer>> WebServer::New(database::Database& db, const config::Config& cfg,
                                                  std::shared_ptr<const FileTree> files,
                                                  std::string version, bool fake) {
  if (Trim(cfg.Server.Host, kAsciiSpace).empty())
    return Fail("unable to start server with an empty host");
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535)
    return Fail(fmt::format("server port parameter should be in [1; 65535], it is {} instead",
                            cfg.Server.Port));
  if (cfg.Database.RowsFetchedAtOnce < 100 || cfg.Database.RowsFetchedAtOnce > 100000)
    return Fail(
        fmt::format("rows fetched at once parameter should be in [100; 100000], it is {} instead",
                    cfg.Database.RowsFetchedAtOnce));
  if (cfg.Cache.Memory < 0)
    return Fail(fmt::format("cache memory parameter should be at least 0, it is {} instead",
                            cfg.Cache.Memory));
  if (auto cutoff = database::RetentionCutoff(cfg.Database.KeepDays, TimePoint{}); !cutoff)
    return Fail(cutoff.error());
  auto corsOrigins = ParseCorsOrigins(cfg.Server.CorsOrigins);
  if (!corsOrigins) return Fail(corsOrigins.error().Wrap("server cors origins parameter"));
  auto requireResources = config::ParseSwitch(cfg.Import.RequireResources);
  if (!requireResources)
    return Fail(
        requireResources.error().Wrap("[import] requireResources (IMPORT_REQUIRE_RESOURCES)"));
  auto basePath = ParseBasePath(cfg.Server.BasePath);
  if (!basePath) return Fail(basePath.error().Wrap("[server] basePath (SERVER_BASE_PATH)"));
  SiteOptions options;
  options.requireResources = *requireResources;
  options.basePath = std::move(*basePath);
  options.corsOrigins = std::move(*corsOrigins);
  options.version = std::move(version);
  if (fake) {
    // Chosen once: the rest of the server does not know where its requests come from.
    options.requests = std::make_shared<GeneratedRequests>();
    options.propertyName = GeneratedPropertyName;
  }
  options.rowsFetchedAtOnce = cfg.Database.RowsFetchedAtOnce;
  options.cache.timeout =
      std::chrono::minutes(std::clamp(cfg.Cache.Timeout, -kMaxCacheMinutes, kMaxCacheMinutes));
  options.cache.memoryBudget = size_t(std::min(cfg.Cache.Memory, kMaxCacheMiB)) << 20;
  if (cfg.Cache.DiskLimit < 0)
    return Fail(fmt::format("cache disk limit parameter should be at least 0, it is {} instead",
                            cfg.Cache.DiskLimit));
  options.storeDirectory = cfg.CacheDirectoryInUse();
  options.storeDiskLimit = uint64_t(std::min(cfg.Cache.DiskLimit, kMaxCacheMiB)) << 20;
  auto impl = std::make_unique<Impl>(db, std::move(files), std::move(options), cfg.Server.Host,
                                     cfg.Server.Port, fake ? 0 : cfg.Database.KeepDays);
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebServer::~WebServer() = default;

Result<void> WebServer::Init() { return impl_->init(); }

Result<void> WebServer::Run() {
  impl_->routeShutdownSignals();
  impl_->startBackgroundProcesses();
  impl_->spawnServer();
  impl_->waitForShutdownSignals();
  return impl_->startFailure();
}

Result<void> WebServer::Impl::init() {
  auto site = Site::New(db_, files_, options_);
  if (!site) return Fail(site.error());
  site_ = std::move(*site);
  return {};
}

void WebServer::Impl::startBackgroundProcesses() {
  cron_ = std::make_unique<PeriodicJob>(
      kCleanupInterval, [this] { site_->Cleanup(TimePoint(std::chrono::system_clock::now())); });
  cron_->Start();
  spdlog::debug("cron service started");
  if (keepDays_ > 0) {
    // Soon after the start as well, so that a server restarted daily still runs it.
    retention_ = std::make_unique<PeriodicJob>(
        kRetentionInterval, [this] { deleteOldEntries(); }, kFirstRetention);
    retention_->Start();
  }
}

void WebServer::Impl::stopBackgroundProcesses() {
  stopping_ = true;
  if (retention_) retention_->Stop();
  retention_.reset();
  if (!cron_) return;
  cron_->Stop();
  cron_.reset();
  spdlog::debug("cron service stopped");
}

void WebServer::Impl::deleteOldEntries() {
  auto cutoff = database::RetentionCutoff(keepDays_, TimePoint(std::chrono::system_clock::now()));
  if (!cutoff || !*cutoff) return;
  database::PruneOptions options;
  options.afterBatch = [this](const database::Pruned&) { return !stopping_.load(); };
  auto pruned = database::PruneBefore(db_, **cutoff, options);
  if (site_) site_->DropDeleted();
  if (!pruned) {
    spdlog::info("deleting entries older than {} days failed: {}", keepDays_,
                 pruned.error().message());
    return;
  }
  spdlog::info(
      "deleted entries older than {} days: {} entries, {} visitors, {} pages, {} user "
      "agents",
      keepDays_, pruned->entries, pruned->visitors, pruned->pages, pruned->userAgents);
}

void WebServer::Impl::spawnServer() {
  HttpServerOptions options;
  options.lateAnswer = ReportNotReady();
  options.answerDeadline = options_.reportDeadline;
  options.headers = SecurityHeaders();
  srv_ = std::make_unique<HttpServer>(
      options, [this](Request req, Respond respond) { site_->Serve(std::move(req), respond); });
  spdlog::debug("starting web server...");
  if (auto listening = srv_->Listen(serverHost_, uint16_t(serverPort_)); !listening) {
    spdlog::error("web server error: {}", listening.error().message());
    listenError_ = listening.error();
    shutdownChannel_.Put(SIGTERM);
    return;
  }
  srv_->Start();
}

void WebServer::Impl::waitForShutdownSignals() {
  shutdownChannel_.Wait();
  spdlog::debug("Shutdown signal received...");
  // Requests in progress get until the deadline; their builds stop once they are answered.
  if (srv_ && !srv_->Shutdown(kShutdownDeadline))
    spdlog::debug("requests still running at the shutdown deadline were cut off");
  spdlog::debug("web server stopped");
  if (site_) site_->Stop();
  stopBackgroundProcesses();
  spdlog::debug("finished");
}

}  // namespace hitloom::web
