#include "web/web.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "web/cors.h"
#include "web/redirect.h"
#include "web/server.h"

namespace hitloom::web {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr time_t kIdleTimeoutSeconds = 60;
constexpr auto kShutdownDeadline = std::chrono::seconds(15);
constexpr auto kCleanupInterval = std::chrono::minutes(1);

std::string_view trimBlank(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::unique_ptr<WebServer>> WebServer::New(database::Database& db, const config::Config& cfg,
                                                  std::shared_ptr<const FileTree> files,
                                                  std::string version, bool fake) {
  if (trimBlank(cfg.Server.Host).empty()) return Fail("unable to start server with an empty host");
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535)
    return Fail(fmt::format("server port parameter should be in [1; 65535], it is {} instead",
                            cfg.Server.Port));
  if (cfg.Database.RowsFetchedAtOnce < 100 || cfg.Database.RowsFetchedAtOnce > 100000)
    return Fail(
        fmt::format("rows fetched at once parameter should be in [100; 100000], it is {} instead",
                    cfg.Database.RowsFetchedAtOnce));
  auto impl = std::make_unique<Impl>(
      db, std::move(files), std::move(version), fake, cfg.Server.Host, cfg.Server.Port,
      std::chrono::minutes(cfg.Cache.Timeout), cfg.Database.RowsFetchedAtOnce);
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebServer::~WebServer() = default;

Result<void> WebServer::Init() {
  impl_->initReports();
  impl_->initDecorator();
  return impl_->initRouter();
}

void WebServer::Run() {
  impl_->routeShutdownSignals();
  impl_->startBackgroundProcesses();
  impl_->spawnServer();
  impl_->waitForShutdownSignals();
}

WebServer::Impl::Impl(database::Database& db, std::shared_ptr<const FileTree> filesystem,
                      std::string version, bool fake, std::string host, int64_t port,
                      std::chrono::minutes cacheTimeout, int64_t rowsFetchedAtOnce)
    : db_(db),
      version_(std::move(version)),
      fake_(fake),
      filesystem_(std::move(filesystem)),
      serverHost_(std::move(host)),
      serverPort_(port),
      cacheTimeout_(cacheTimeout),
      rowsFetchedAtOnce_(rowsFetchedAtOnce) {}

WebServer::Impl::~Impl() {
  stopBackgroundProcesses();
  if (serving_.joinable()) serving_.detach();
}

void WebServer::Impl::initReports() { reports_ = reports::Registry(); }

void WebServer::Impl::initDecorator() {
  decorator_ = std::make_unique<decorator::Decorator>(filesystem_);
  // A missing asset is not fatal: pages then link it with an empty address and log why.
  for (auto [online, local] :
       {std::pair{"/styles.css", "public/styles.css"}, std::pair{"/main.js", "public/main.js"}}) {
    if (auto added = decorator_->Add(online, local); !added)
      spdlog::debug("{}", added.error().message());
  }
}

Result<void> WebServer::Impl::initRouter() {
  auto publicTree = SubTree(filesystem_, "public");
  if (!publicTree)
    return Fail(publicTree.error().Wrap("can't find 'public' folder in the resources filesystem"));
  public_ = *publicTree;

  router_ = std::make_unique<Router>();
  if (auto added = decorator_->AddRoutes(*router_); !added) return added;
  auto root = router_->Get("/", [this](const httplib::Request& req, httplib::Response& res,
                                       const RouteVars&) { handlerRoot(req, res); });
  if (!root) return root;
  for (const reports::ReportInfo& info : reports_) {
    auto handler = [this, &info](const httplib::Request& req, httplib::Response& res,
                                 const RouteVars& vars) { handlerReport(req, res, vars, info); };
    auto explicitRange = router_->Get(
        fmt::format("/{{pid:[0-9]+}}/{{from:[0-9]+}}-{{to:[0-9]+}}/{}/", info.Id), handler);
    if (!explicitRange) return explicitRange;
    auto named = router_->Get(fmt::format("/{{pid:[0-9]+}}/{{interval}}/{}/", info.Id), handler);
    if (!named) return named;
  }
  router_->PathPrefix("/", [this](const httplib::Request& req, httplib::Response& res,
                                  const RouteVars&) { fileServerWithCustom404(req, res); });
  return {};
}

void WebServer::Impl::startBackgroundProcesses() {
  cron_ = std::make_unique<PeriodicJob>(kCleanupInterval, [this] { cleanupCache(); });
  cron_->Start();
  spdlog::debug("cron service started");
}

void WebServer::Impl::stopBackgroundProcesses() {
  if (!cron_) return;
  cron_->Stop();
  cron_.reset();
  spdlog::debug("cron service stopped");
}

void WebServer::Impl::serve(const httplib::Request& req, httplib::Response& res) const {
  router_->Serve(req, res);
}

void WebServer::Impl::spawnServer() {
  auto srv = std::make_shared<httplib::Server>();
  srv->set_read_timeout(kReadTimeout);
  srv->set_write_timeout(kWriteTimeout);
  srv->set_keep_alive_timeout(kIdleTimeoutSeconds);
  // Only address reuse after a restart: sharing the port with another live listener (the
  // library's default) would hide that the port is taken.
  srv->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        // A consistency failure of the report code abandons its request only.
        spdlog::critical("{}", what);
        res.status = 500;
        res.set_content("Server error", "text/plain; charset=utf-8");
      });

  auto router = std::make_shared<Handler>(
      [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  auto cors = std::make_shared<CrossOriginHandler>(*router);
  auto redirect = std::make_shared<RedirectHandler>(
      [cors](const httplib::Request& req, httplib::Response& res) { cors->ServeHTTP(req, res); });
  srv->set_pre_routing_handler([redirect](const httplib::Request& req, httplib::Response& res) {
    redirect->ServeHTTP(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  srv_ = srv;

  spdlog::debug("starting web server...");
  // The listener takes the host as configured; brackets of an IPv6 literal are for the address
  // text only.
  std::string host = serverHost_;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string address = fmt::format("{}:{}", serverHost_, serverPort_);
  serving_ = std::thread([srv, host, port = int(serverPort_), address, this] {
    errno = 0;
    if (!srv->bind_to_port(host, port)) {
      int err = errno;
      spdlog::info("web server error: listen tcp {}: bind: {}", address,
                   err != 0 ? std::strerror(err) : "cannot listen on this address");
      shutdownChannel_.Put(SIGTERM);
      return;
    }
    bool ok = srv->listen_after_bind();
    if (ok) {
      spdlog::debug("web server stopped");
    } else {
      spdlog::info("web server error: accept on {} failed", address);
      shutdownChannel_.Put(SIGTERM);
    }
  });
}

// Before anything listens: a signal that came before the routing would end the process at once
// instead of shutting it down in order.
void WebServer::Impl::routeShutdownSignals() { shutdownChannel_.Route({SIGINT, SIGTERM, SIGHUP}); }

void WebServer::Impl::waitForShutdownSignals() {
  shutdownChannel_.Wait();
  spdlog::debug("Shutdown signal received...");

  // Graceful stop: no new connections; requests in progress get until the deadline.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread stopper([srv = srv_, serving = std::move(serving_), stopped]() mutable {
    srv->stop();
    if (serving.joinable()) serving.join();
    stopped->set_value();
  });
  if (done.wait_for(kShutdownDeadline) == std::future_status::ready) {
    stopper.join();
  } else {
    // Requests still running are cut off when the process ends.
    stopper.detach();
  }
  stopBackgroundProcesses();
  spdlog::debug("finished");
}

void WebServer::Impl::reportError(httplib::Response& res, int status, std::string_view text,
                                  std::string_view logLine) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
  spdlog::info("{}", logLine);
}

}  // namespace hitloom::web
