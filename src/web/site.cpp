/*
 * Answers the site's HTTP requests: redirects, report pages, exports, static files and error
 * pages. Serve wraps the respond callback in layers, checks the request, strips the base path and
 * hands it to the router; handlers that need the database or a build post their work to pages_ and
 * answer later. Reports and exports share one path: serveOverBuild asks the cache for a build,
 * createAggregator makes a lacking one on builds_, and the answer is then written on pages_.
 * Cleanup keeps the cache true to the database by dropping builds whose entries were deleted or
 * whose month marks moved. All routes are added in New, before anything is served.
 */
#include "web/site.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "aggregator/build.h"
#include "web/compare.h"
#include "web/cors.h"
#include "web/handler_other.h"
#include "web/methods.h"
#include "web/redirect.h"
#include "web/sites.h"
#include "web/traffic.h"

namespace hitloom::web {
namespace {

// Builds read more slowly on a busy machine rather than slow down the pages of cached ranges.
constexpr int kBuildNiceness = 10;
// Kept as text because it is a header value; errorPage reads it back as a number, so it must stay
// plain decimal digits.
constexpr std::string_view kRetryAfterSeconds = "5";

// The first and last month (yyyymm, UTC) that a range touches; none for an empty range.
std::optional<std::pair<int64_t, int64_t>> monthsOf(const propertyAndTimeRange& key) {
  // `to` is exclusive, which is why one nanosecond is taken off it below: 1 March 00:00 to 1 April
  // 00:00 touches March alone. Without this test an empty range starting on 1 March would give
  // March as its first month and February as its last.
  if (key.from >= key.to) return std::nullopt;
  return std::pair{database::YearMonthOf(key.from),
                   database::YearMonthOf(key.to - std::chrono::nanoseconds(1))};
}

}  // namespace

namespace {

// The location is given as a path of the site, without the base path; the layer that Serve puts
// around respond adds the base to it.
Response redirectTo(int status, std::string location, std::string_view query) {
  Response res;
  res.status = status;
  if (!query.empty()) location += "?" + std::string(query);
  res.SetHeader("Location", std::move(location));
  return res;
}

}  // namespace

Response reportError(int status, std::string_view text, std::string_view logLine) {
  // The line is passed as an argument and not as the format string, so braces in it, for instance
  // from a request's path, are printed as they stand.
  spdlog::info("{}", logLine);
  return Response::Text(status, std::string(text));
}

// Maps an error's kind to a status and a log level: 404 at info, 503 at warn, 500 at error. The
// error's own message goes to the log only; the client gets a fixed text or `notFoundText`.
Response FailureAnswer(const Error& error, std::string_view context,
                       std::string_view notFoundText) {
  const std::string logLine = fmt::format("{}: {}", context, error.message());
  switch (error.kind()) {
    case ErrorKind::kNotFound:
    case ErrorKind::kInvalidInput:
      return reportError(404, notFoundText, logLine);
    case ErrorKind::kUnavailable:
    case ErrorKind::kResourceExhausted: {
      spdlog::warn("{}", logLine);
      Response res = Response::Text(503, "Service unavailable, try again in a moment");
      res.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
      return res;
    }
    case ErrorKind::kInternal:
      // Leaves the switch for the 500 below, where a kind without a case of its own would end up
      // as well.
      break;
  }
  spdlog::error("{}", logLine);
  return Response::Text(500, "Server error");
}

// The answer for a page whose turn came after the report deadline. Like the two 503 answers below
// it carries Retry-After, from which errorPage takes the seconds it shows.
Response ReportNotReady() {
  Response res = Response::Text(503, "Report is being prepared, try again in a moment");
  res.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
  return res;
}

Response TooManyBuilds() {
  Response res = Response::Text(503, "Too many reports are being prepared, try again in a moment");
  res.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
  return res;
}

Response TooManyExports() {
  Response res = Response::Text(503, "Too many exports are being written, try again in a moment");
  res.SetHeader("Retry-After", std::string(kRetryAfterSeconds));
  return res;
}

// Returns a copy of the list, read again once it is kPropertyListAge old. An empty list counts as
// unread, so while there are no properties each call asks the database and a first one shows at
// once. The lock is held during the read, so concurrent callers wait for one read instead of each
// starting their own.
std::vector<database::Property> PropertyList::Get() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (properties_.empty() || now - readAt_ >= kPropertyListAge) {
    auto properties = db_.GetProperties();
    if (!properties) {
      // The old list and its time both stay, so callers go on with the last known properties and
      // the next call tries again.
      spdlog::error("error getting properties from the database: {}", properties.error().message());
    } else {
      properties_ = std::move(*properties);
      readAt_ = now;
    }
  }
  return properties_;
}

// Emptying the list is what makes the next Get read; if that read fails, Get returns an empty
// list, since the old one is gone.
void PropertyList::Clear() {
  std::lock_guard lock(mutex_);
  properties_.clear();
}

// A factory, because adding the routes can fail and a constructor cannot return a Result. On
// failure the half-made site is destroyed, which runs Stop.
Result<std::unique_ptr<Site>> Site::New(database::Database& db,
                                        std::shared_ptr<const FileTree> files,
                                        SiteOptions options) {
  std::unique_ptr<Site> site(new Site(db, std::move(files), std::move(options)));
  if (auto routed = site->initRouter(); !routed) return Fail(routed.error());
  return site;
}

// The initialisers read both the parameter `options` and the member `options_`. The store takes
// its settings from the parameter, so it must be initialised before the parameter is moved from;
// the others read the member and must come after it. Members are initialised in the order the
// class declares them, not in the order written here, so moving a declaration can break this. No
// store is made when the site has a request source of its own.
Site::Site(database::Database& db, std::shared_ptr<const FileTree> files, SiteOptions options)
    : db_(db),
      store_(options.storeDirectory.empty() || options.requests
                 ? nullptr
                 : std::make_unique<store::Store>(options.storeDirectory, options.storeDiskLimit)),
      files_(std::move(files)),
      options_(std::move(options)),
      cors_(options_.corsOrigins),
      reports_(options_.reports),
      decorator_(files_),
      renderer_(files_, reports_, decorator_, options_.version, options_.propertyName,
                options_.basePath),
      properties_(db),
      exports_(options_.maxExports),
      builds_(options_.workers, kBuildNiceness),
      pages_(options_.workers),
      cache_(options_.cache, [this](std::function<void()> task) { builds_.Post(std::move(task)); }),
      streams_(std::make_shared<StreamRunner>(pages_)) {
  // A missing asset is not fatal: pages then link it with an empty address and log why.
  for (auto [online, local] :
       {std::pair{"/styles.css", "public/styles.css"}, std::pair{"/main.js", "public/main.js"}}) {
    if (auto added = decorator_.Add(online, local); !added)
      spdlog::debug("{}", added.error().message());
  }
  // The mark that later deletions are measured against, taken before any build.
  DropDeleted();
}

Site::~Site() { Stop(); }

// The flag goes first, so that a build under way fails at its next checkpoint instead of running
// to its end. Builds stop before pages because a finished build posts its page to pages_. The
// destructor calls this again after an explicit Stop.
void Site::Stop() {
  stopping_ = true;
  streams_->Close();
  builds_.Stop();
  pages_.Stop();
}

// The router takes the first route that matches, so the order of the calls below is the order of
// precedence. The first failure ends the setup and becomes the result of New.
Result<void> Site::initRouter() {
  auto publicTree = SubTree(files_, "public");
  if (!publicTree)
    return Fail(publicTree.error().Wrap("can't find 'public' folder in the resources filesystem"));
  public_ = *publicTree;

  if (auto added = decorator_.AddRoutes(router_); !added) return added;
  auto root = router_.Get("/", [this](const Request&, const RouteVars&, Respond respond) {
    // Storage may be slow (an import holds it): never on the caller's thread.
    pages_.Post([this, respond = std::move(respond)] { handlerRoot(respond); });
  });
  if (!root) return root;
  auto sites = router_.Get("/sites/", [this](const Request&, const RouteVars&, Respond respond) {
    pages_.Post([this, respond = std::move(respond)] { handlerSites(respond); });
  });
  if (!sites) return sites;
  for (const reports::ReportInfo& info : reports_) {
    // `info` refers to the element inside reports_, not to a loop copy, so reports_ must not
    // change once the routes exist.
    auto handler = [this, &info](const Request& req, const RouteVars& vars, Respond respond) {
      handlerReport(req, vars, info, std::move(respond));
    };
    // Doubled braces come out of fmt as single ones: for a report with the Id "x" the template is
    // "/{pid:[0-9]+}/{from:[0-9]+}-{to:[0-9]+}/x/". It must be added before the named form below,
    // whose {interval} matches any text without "/" and so would also take "100-200".
    auto explicitRange = router_.Get(
        fmt::format("/{{pid:[0-9]+}}/{{from:[0-9]+}}-{{to:[0-9]+}}/{}/", info.Id), handler);
    if (!explicitRange) return explicitRange;
    auto named = router_.Get(fmt::format("/{{pid:[0-9]+}}/{{interval}}/{}/", info.Id), handler);
    if (!named) return named;
  }
  // A report's address without its last "/" and a property's own address lead to the page.
  for (const reports::ReportInfo& info : reports_) {
    // {range} has no expression, so this one route covers explicit and named ranges alike:
    // "/7/100-200/x" is sent on to "/7/100-200/x/" with its query kept.
    auto added = router_.Get(fmt::format("/{{pid:[0-9]+}}/{{range}}/{}", info.Id),
                             Answer([](const Request& req, const RouteVars&) {
                               return redirectTo(301, req.path + "/", req.query);
                             }));
    if (!added) return added;
  }
  for (const char* path : {"/{pid:[0-9]+}", "/{pid:[0-9]+}/"}) {
    auto added = router_.Get(
        path, Answer([this](const Request& req, const RouteVars& vars) {
          std::int64_t id = 0;
          const std::string& pid = vars.at("pid");
          // The route lets only digits through, but not only numbers that fit: twenty nines
          // overflow 64 bits, from_chars reports it, and the answer is a 404.
          auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
          if (ec != std::errc() || end != pid.data() + pid.size()) return handlerNotFound();
          // The target depends on which report comes first in reports_, so this is a 303 and not a
          // permanent redirect that browsers may remember. reports_ must not be empty.
          return redirectTo(303, formatStandardReportPath(id, kIntervalLast7, reports_.front().Id),
                            req.query);
        }));
    if (!added) return added;
  }
  // Exports after every page route: no address of a page changes.
  for (const reports::ReportInfo& info : reports_) {
    auto handler = [this, &info](const Request& req, const RouteVars& vars, Respond respond) {
      handlerExport(req, vars, info, std::move(respond));
    };
    // These are arguments and not format strings, so their braces are single while those in the
    // format below are doubled. For the Id "x" the second one yields
    // "/{pid:[0-9]+}/{interval}/x/export.{format:csv|json}". As with the pages, the explicit range
    // comes first.
    for (const char* range : {"{from:[0-9]+}-{to:[0-9]+}", "{interval}"}) {
      auto added = router_.Get(
          fmt::format("/{{pid:[0-9]+}}/{}/{}/export.{{format:csv|json}}", range, info.Id), handler);
      if (!added) return added;
    }
  }
  // Takes every path that starts with "/", whatever the method, so it has to be the last route;
  // one added after it would not be reached by such a path.
  router_.PathPrefix("/", Answer([this](const Request& req, const RouteVars&) {
                       return fileServerWithCustom404(*public_, req);
                     }));
  return {};
}

namespace {

// Browsers ask for HTML; scripts and tools that do not keep the bare texts.
bool acceptsHtml(const Request& req) {
  return req.Header("Accept").find("text/html") != std::string_view::npos;
}

// Pages and JSON pass through untouched, because only plain text with a status of 400 or more is
// turned into a page.
bool isBareError(const Response& res) {
  return res.status >= 400 && res.Header("Content-Type").starts_with("text/plain");
}

// What a reader of an error page can do about it, for the answers that have a remedy.
std::string hintFor(std::string_view message) {
  // Compares with the exact text that handlerRoot answers with; changing the wording there without
  // changing it here loses the hint.
  if (message == "No properties found, create one first")
    return "Add one with hitloom add-property NAME, then import its access log with "
           "hitloom import NAME access.log.";
  return "";
}

}  // namespace

// Turns a plain text error into an HTML page with the same status. Other headers, such as
// Retry-After, stay because the page is written into the same response.
Response Site::errorPage(Response bare) const {
  // A copy, since the body must still be whole if rendering fails and the bare answer is returned.
  std::string message = bare.body;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // Stays 0 when there is no Retry-After or when its value does not start with a number, as
  // from_chars then leaves it alone.
  int retry = 0;
  if (std::string_view after = bare.Header("Retry-After"); !after.empty())
    std::from_chars(after.data(), after.data() + after.size(), retry);
  auto page = renderer_.RenderError(ErrorView{.status = bare.status,
                                              .message = message,
                                              .hint = hintFor(message),
                                              .retrySeconds = retry,
                                              .backUrl = options_.basePath + "/"});
  if (!page) {
    spdlog::error("Error rendering an error page: {}", page.error().message());
    return bare;
  }
  bare.SetHeader("Content-Type", "text/html; charset=utf-8");
  bare.body = std::move(*page);
  return bare;
}

// Returns the base path without a "/" at its end, or an empty string for the root: "/stats/" gives
// "/stats", and "", "/" and "///" give "". Serve relies on this form when it compares and cuts
// prefixes.
Result<std::string> ParseBasePath(std::string_view text) {
  std::string path(text);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return std::string();
  auto refuse = [&] {
    return Fail(Error::InvalidInput(fmt::format(
        "invalid base path '{}': a path such as /stats, of letters, digits, '.', '_', '~' and '-'",
        text)));
  };
  if (path.front() != '/') return refuse();
  size_t start = 1;
  // Walks the segments between slashes. For "/a/b", of size 4, start 1 and end 2 give "a", start 3
  // and end 4 give "b", and start 5 ends the loop. "/a//b" yields an empty segment and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment = std::string_view(path).substr(start, end - start);
    // "." and ".." consist of permitted characters, so they need a test of their own; browsers
    // resolve such segments before they send a request, so a base holding one would not match.
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    for (char c : segment)
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("._~-").find(c) == std::string_view::npos)
        return refuse();
    start = end + 1;
  }
  return path;
}

// Each wrapper calls the respond it replaces, so the one added last runs first: cross-origin
// headers, then the error page, then the base path on Location, then the caller's respond. An
// answer given early passes only the layers added by then. Wrappers may run long after this call
// has returned, so they hold copies and never a reference to `req`.
void Site::Serve(Request req, Respond respond) {
  if (!options_.basePath.empty()) {
    // A redirect to a path of the site is a path under the base.
    respond = [this, respond = std::move(respond)](Response res) {
      std::string_view location = res.Header("Location");
      if (location.starts_with("/") && !location.starts_with("//"))
        res.SetHeader("Location", options_.basePath + std::string(location));
      respond(std::move(res));
    };
  }
  if (acceptsHtml(req)) {
    respond = [this, respond = std::move(respond)](Response res) {
      respond(isBareError(res) ? errorPage(std::move(res)) : std::move(res));
    };
  }
  if (auto refused = RefuseMethod(req)) return respond(std::move(*refused));
  if (auto redirect = RedirectToHttps(req)) return respond(std::move(*redirect));
  if (const std::string& base = options_.basePath; !base.empty()) {
    if (req.path == base) {
      Response res;
      res.status = 301;
      // The layer above adds the base: for "/stats?a=1" the "/?a=1" set here leaves as
      // "/stats/?a=1".
      res.SetHeader("Location", "/" + (req.query.empty() ? "" : "?" + req.query));
      return respond(std::move(res));
    }
    // The "/" in the comparison keeps "/statsx" from passing as a path under "/stats".
    if (!req.path.starts_with(base + "/")) return respond(handlerNotFound());
    // Cuts the base but not the slash after it, so "/stats/7/" is routed as "/7/". The target is
    // cut separately, and stays whole when it does not begin with the base.
    req.path.erase(0, base.size());
    if (req.target.starts_with(base)) req.target.erase(0, base.size());
  }
  if (auto preflight = CrossOriginPreflight(req, cors_)) return respond(std::move(*preflight));
  // Requests without an Origin get the layer too when the answers vary by origin, so that
  // AllowOrigin sees those responses as well.
  if (!req.Header("Origin").empty() || cors_.VariesByOrigin()) {
    respond = [this, respond = std::move(respond),
               origin = std::string(req.Header("Origin"))](Response res) {
      AllowOrigin(origin, cors_, res);
      respond(std::move(res));
    };
  }
  // The HTTP layer leaves out the body of a HEAD answer.
  if (req.method == "HEAD") req.method = "GET";
  // Serve leaves respond uncalled when it returns false, so the request is answered once. Even
  // with the catch-all route this can happen, for a path that does not start with "/".
  if (!router_.Serve(req, respond)) respond(handlerNotFound());
}

// A database failure in either of the first two steps is logged there and does not keep the later
// steps from running. Clearing the list makes the next page read the properties afresh.
void Site::Cleanup(TimePoint now) {
  DropDeleted();
  dropMovedMonths();
  cache_.Cleanup(now);
  properties_.Clear();
}

// A later earliest entry time means that entries at the old end were deleted. An earlier one, from
// an import of older entries, is only recorded here; dropMovedMonths deals with the builds it
// touches. The lock covers the whole comparison, so two calls cannot mix up the recorded mark.
void Site::DropDeleted() {
  std::lock_guard lock(earliestMutex_);
  auto earliest = db_.EarliestEntryTime();
  if (!earliest) {
    spdlog::debug("cannot look for deleted entries: {}", earliest.error().message());
    return;
  }
  // Unknown before (the first look failed), every build may be stale.
  const bool rose = !earliestKnown_ || (earliest_ && (!*earliest || **earliest > *earliest_));
  // Reached only after a successful look. A failed one returns above with the old mark kept, so a
  // rise during the failure is still seen next time.
  earliestKnown_ = true;
  earliest_ = *earliest;
  if (!rose) return;
  for (auto& [key, build] : cache_.Stored()) {
    // A build that starts after the earliest remaining entry lost nothing. If that entry moved
    // from 10:00 to 12:00, a build from 12:01 stays while those from 12:00 or 09:00 go. With no
    // entries left at all, every stored build is dropped.
    if (*earliest && key.from > **earliest) continue;
    spdlog::debug("entries a build may hold were deleted: the build is dropped");
    cache_.Drop(key, build);
  }
}

// Compares the month marks saved in each build with the current ones. They are read once per
// property, over the span of all its builds. Builds of empty ranges are left out of the grouping,
// which is why monthsOf can be dereferenced unchecked below.
void Site::dropMovedMonths() {
  std::map<int64_t, std::vector<std::pair<propertyAndTimeRange, BuildCache::Build>>> byProperty;
  for (auto& [key, build] : cache_.Stored())
    if (monthsOf(key)) byProperty[key.propertyId].emplace_back(key, std::move(build));
  for (const auto& [propertyId, builds] : byProperty) {
    // Start at the opposite extremes, so that the first build sets both. Builds over 202401 to
    // 202402 and over 202405 lead to one read of 202401 to 202405.
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const auto& [key, build] : builds) {
      const auto [from, to] = *monthsOf(key);
      first = std::min(first, from);
      last = std::max(last, to);
    }
    auto marks = db_.MonthMarks(propertyId, first, last);
    if (!marks) {
      spdlog::debug("cannot read the month marks of property {}: {}", propertyId,
                    marks.error().message());
      // Without marks nothing can be judged, so this property's builds stay until a later run.
      continue;
    }
    for (const auto& [key, build] : builds) {
      const auto [from, to] = *monthsOf(key);
      // Only the months of this very build: in the example above, a moved mark in 202402 does not
      // drop the build over 202405.
      std::vector<database::MonthMark> current;
      for (const database::MonthMark& mark : *marks)
        if (mark.Month >= from && mark.Month <= to) current.push_back(mark);
      // Vectors are equal only with the same marks in the same order, so a mark that appeared or
      // vanished counts as a change too.
      if (current == build->monthMarks) continue;
      spdlog::debug(
          "property {} has entries stored or deleted in a built range: the build is "
          "dropped",
          propertyId);
      cache_.Drop(key, build);
    }
  }
}

// The result is kept in the build and compared later by dropMovedMonths, so both must cover the
// same months; both take them from monthsOf. An empty range touches no month and has no marks.
Result<std::vector<database::MonthMark>> Site::monthMarksOf(const propertyAndTimeRange& key) {
  const auto months = monthsOf(key);
  if (!months) return std::vector<database::MonthMark>{};
  // The store gives marks to the months without any as it reads them: given here first, they
  // are the ones the minute job compares with, and the build is not dropped for them.
  if (store_) return store::EnsuredMonthMarks(db_, key.propertyId, months->first, months->second);
  return db_.MonthMarks(key.propertyId, months->first, months->second);
}

void Site::handlerRoot(Respond respond) {
  // Asks the database and not properties_, whose list may be older, so a property added a moment
  // ago is found.
  auto properties = db_.GetProperties();
  if (!properties)
    return respond(FailureAnswer(properties.error(), "Error getting properties from the database"));
  if (properties->empty())
    return respond(reportError(404, "No properties found, create one first",
                               "Error getting data: the database holds no property"));
  Response res;
  res.status = 303;
  res.SetHeader("Location", formatStandardReportPath(properties->front().ID, kIntervalLast7,
                                                     reports_.front().Id));
  respond(std::move(res));
}

void Site::handlerSites(Respond respond) {
  auto properties = db_.GetProperties();
  if (!properties)
    return respond(FailureAnswer(properties.error(), "Error getting properties from the database"));
  // Takes the current time as the reference for the traffic figures. Here as in the other steps, a
  // failure answers the request and ends the handler, so respond runs once.
  auto rows = ReadSiteRows(db_, *properties, options_.propertyName,
                           TimePoint(std::chrono::system_clock::now()));
  if (!rows) return respond(FailureAnswer(rows.error(), "Error getting the properties' traffic"));
  auto page = RenderSites(*files_, decorator_, options_.basePath, *rows, options_.version);
  if (!page) return respond(FailureAnswer(page.error(), "Error rendering the properties' page"));
  Response res;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*page);
  respond(std::move(res));
}

void Site::handlerReport(const Request& req, const RouteVars& vars, const reports::ReportInfo& info,
                         Respond respond) {
  // Shared and constant because the answer function is copied along the way and runs on another
  // thread, when `req` may be gone.
  auto query = std::make_shared<const reports::Query>(reports::ParseQuery(req.query));
  serveOverBuild(
      req, vars, query->Compare,
      [this, &info, query](const propertyAndTimeRange& range, const CachedBuild& build,
                           const CachedBuild* other, std::chrono::steady_clock::time_point start) {
        return reportPage(info, range, *query, build, other, start);
      },
      std::move(respond));
}

void Site::handlerExport(const Request& req, const RouteVars& vars, const reports::ReportInfo& info,
                         Respond respond) {
  auto format = ParseExportFormat(vars.contains("format") ? vars.at("format") : "");
  // The route lets only csv and json through; this guards against a format the route allows but
  // ParseExportFormat does not know.
  if (!format) return respond(handlerNotFound());
  auto query = std::make_shared<const reports::Query>(reports::ParseQuery(req.query));
  // An export covers one period: no comparison is asked for, and the answer function ignores the
  // other build.
  serveOverBuild(
      req, vars, "",
      [this, &info, query, format = *format](const propertyAndTimeRange& range,
                                             const CachedBuild& build, const CachedBuild*,
                                             std::chrono::steady_clock::time_point) {
        return exportFile(info, range, *query, format, build);
      },
      std::move(respond));
}

// Calls `done` with the build or answers the request itself, once. On a hit `done` runs at once on
// the calling thread; otherwise it runs later, from the callback given to the cache, so what it
// captures must outlive this call.
void Site::withBuild(const Request& req, const propertyAndTimeRange& range,
                     std::function<void(BuildCache::Build)> done, const Respond& respond) {
  // The key is copied into the builder because `range` is a reference that may be gone by the time
  // the build runs.
  auto lookup = cache_.Get(
      range, [this, key = range] { return createAggregator(key); },
      [done, respond](const Result<BuildCache::Build>& built) {
        if (!built) return respond(FailureAnswer(built.error(), "Error getting aggregator"));
        done(*built);
      });
  switch (lookup.outcome) {
    case BuildCache::Outcome::kHit:
      done(std::move(lookup.build));
      break;
    case BuildCache::Outcome::kRefused:
      spdlog::info("too many builds waiting, refused {}", req.target);
      respond(TooManyBuilds());
      break;
    case BuildCache::Outcome::kJoined:
    case BuildCache::Outcome::kStarted:
      // Nothing to do here: the callback passed to Get answers when the build under way ends.
      break;
  }
}

// Parses the range, gets one or two builds, then posts the answer to pages_. `answer` gets a null
// second build when there is no comparison.
void Site::serveOverBuild(const Request& req, const RouteVars& vars, std::string_view cmp,
                          OverBuild answer, Respond respond) {
  // Taken before any waiting, so the deadline covers the build and the page queue together.
  const auto start = std::chrono::steady_clock::now();
  auto range = getPropertyAndTimeRange(vars);
  if (!range)
    return respond(reportError(
        404, "Page not found",
        fmt::format("Error parsing property and time range: {}", range.error().message())));
  auto render = [this, answer = std::move(answer), range = *range, start, respond](
                    BuildCache::Build build, BuildCache::Build other) {
    // Posted even on a cache hit, so rendering never happens on the thread that called Serve. The
    // task owns both builds, which keeps them alive if the cache drops them meanwhile.
    pages_.Post(
        [this, answer, range, start, respond, build = std::move(build), other = std::move(other)] {
          // Under a burst the queue of pages grows; rendering what nobody waits for any more would
          // only delay the pages that are still wanted.
          if (std::chrono::steady_clock::now() - start > options_.reportDeadline)
            return respond(ReportNotReady());
          respond(answer(range, *build, other.get(), start));
        });
  };
  const auto otherRange = ComparedRange(*range, cmp);
  if (!otherRange)
    return withBuild(
        req, *range, [render](BuildCache::Build build) { render(std::move(build), nullptr); },
        respond);
  // The other period is a range like any other: built once, cached, under the same budget. It is
  // asked for once this period's build is there, so one page never holds two build slots.
  withBuild(
      req, *range,
      [this, req, render, respond, other = *otherRange](BuildCache::Build build) {
        // Runs from the first build's callback and passes that build on by capture, so it stays
        // alive while the second is made. Should the second fail or be refused, withBuild answers
        // and the first goes unused.
        withBuild(
            req, other,
            [render, build](BuildCache::Build otherBuild) { render(build, std::move(otherBuild)); },
            respond);
      },
      respond);
}

Response Site::exportFile(const reports::ReportInfo& info, const propertyAndTimeRange& range,
                          const reports::Query& query, ExportFormat format,
                          const CachedBuild& build) {
  // Taken before the report is made, so a refused export costs no work. It later moves into the
  // stream's parts and stays taken while they hold it.
  auto slot = exports_.Take();
  if (!slot) return TooManyExports();
  auto report = info.Ctor(*build.agg, AllRowsOf(query));
  if (!report) return FailureAnswer(report.error(), "Error creating report");
  auto rows = (*report)->AllTableRows();
  // Reads the first rows before the answer begins, because a failure can still become a 500 here
  // and cannot once the status has been sent. A null `rows` means a report without a table; it
  // skips the read and becomes a 404 below.
  auto first = rows && *rows ? (*rows)->Next(kExportRowsPerPage) : Result<table::SerializedTable>{};
  if (!rows || !first) {
    spdlog::critical("{}", (rows ? first.error() : rows.error()).message());
    return Response::Text(500, "Server error");
  }
  if (!*rows) return handlerNotFound();

  // The property starts out as its id in text and keeps that when the list below does not hold it,
  // as after a failed read.
  ExportHeading heading{std::to_string(range.propertyId), info.Id, {}, {}};
  const std::vector<database::Property> properties = properties_.Get();
  for (size_t i = 0; i < properties.size(); ++i)
    if (properties[i].ID == range.propertyId)
      heading.property = options_.propertyName(properties[i], i);
  // For a range from 1 March 00:00 to 2 March 00:00 both days are 1 March, because `to` goes back
  // one second to 23:59:59. The maximum keeps an empty range from ending before it starts.
  heading.from = ExportDay(range.from, range.utc);
  // The last instant of the range, whether it ends on the last second of its day or at midnight.
  heading.to = ExportDay(std::max(range.from, range.to - std::chrono::seconds(1)), range.utc);

  // The stream outlives this call, so its parts own what they read: the build through
  // shared_from_this, the report and its rows by move.
  Response res;
  res.SetHeader("Content-Type", format == ExportFormat::kCsv
                                    ? "text/csv; charset=utf-8; header=present"
                                    : "application/json");
  // Must come before the writer is made, since that moves `heading` away.
  res.SetHeader("Content-Disposition",
                fmt::format("attachment; filename=\"{}\"", ExportFileName(heading, format)));
  // Written as it is read: the whole file of a large view would otherwise sit in memory beside
  // the build, once per request.
  res.stream = MakeExportStream(ExportParts{.build = build.shared_from_this(),
                                            .report = std::move(*report),
                                            .rows = std::move(*rows),
                                            .first = std::move(*first),
                                            .writer = ExportWriter(format, std::move(heading)),
                                            .slot = std::move(slot)},
                                streams_);
  return res;
}

// Makes the whole page in memory, on a thread of pages_. `other` is null without a comparison.
Response Site::reportPage(const reports::ReportInfo& info, const propertyAndTimeRange& range,
                          const reports::Query& query, const CachedBuild& build,
                          const CachedBuild* other, std::chrono::steady_clock::time_point start) {
  auto report = info.Ctor(*build.agg, query);
  if (!report) return FailureAnswer(report.error(), "Error creating report");
  auto prepared = PrepareReport(**report);
  if (!prepared) {
    // An internal inconsistency of the report code abandons this request only.
    spdlog::critical("{}", prepared.error().message());
    return Response::Text(500, "Server error");
  }
  // A start past the last row (typed, or an old link to a table that shrank) shows the last page.
  const int64_t total = prepared->data.TotalTableRows;
  // Both tests for above zero matter: without rows there is no last page, and a RowCount of 0
  // would divide by zero below.
  if (prepared->data.Table && total > 0 && query.RowStart >= total && query.RowCount > 0) {
    reports::Query last = query;
    // The start of the last page, by integer division: 95 rows at 10 a page give 94 / 10 * 10 =
    // 90, and 100 rows give 99 / 10 * 10 = 90.
    last.RowStart = (total - 1) / query.RowCount * query.RowCount;
    // Calls itself once at most, because the new start is below `total`. The report is made again,
    // as its rows were prepared for the old start.
    return reportPage(info, range, last, build, other, start);
  }
  std::optional<ComparedReport> compared;
  if (other) {
    // The other period's view: every row of the table, so each shown row finds its counterpart
    // whatever its rank there.
    auto otherReport = info.Ctor(*other->agg, AllRowsOf(query));
    if (!otherReport) return FailureAnswer(otherReport.error(), "Error creating report");
    auto otherData = (*otherReport)->PrepareData();
    if (!otherData) {
      spdlog::critical("{}", otherData.error().message());
      return Response::Text(500, "Server error");
    }
    compared = ComparedReport{CompareLabel(query.Compare), std::move(*otherData)};
  }
  const auto properties = properties_.Get();
  // The database is asked about an import only when the build has no sessions, so ordinary pages
  // save that query.
  auto page = renderer_.Render(
      range, **report, *prepared, start, query, properties, compared ? &*compared : nullptr,
      build.agg->Sessions().empty() ? importCommandIfEmpty(range, properties) : "");
  if (!page) return FailureAnswer(page.error(), "Error rendering report");
  Response res;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*page);
  return res;
}

namespace {

// `text` as one word of a POSIX shell: as it is when it holds only safe characters, else in
// single quotes.
std::string shellWord(std::string_view text) {
  // The test for empty text is needed because all_of is true for it; an empty word has to become
  // '' or the shell would drop it.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("._-+:@/").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added and the word is opened again: a'b becomes 'a'\''b'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string Site::importCommandIfEmpty(const propertyAndTimeRange& range,
                                       const std::vector<database::Property>& properties) {
  // Pages of requests from elsewhere than the stored entries need no import.
  if (options_.requests) return "";
  auto latest = db_.LatestEntryIdAfter(range.propertyId, 0);
  // Zero means that the property has no entry at all. One with entries outside the shown range
  // gets no command, nor does one whose entries could not be looked up.
  if (!latest || *latest != 0) return "";
  for (const auto& property : properties)
    if (property.ID == range.propertyId)
      return fmt::format("cat access.log | hitloom import {}", shellWord(property.Name));
  return "";
}

// Runs as a task of builds_, through the function that withBuild gives to the cache. Whatever it
// returns, a build or an error, reaches the waiting requests through their callbacks.
Result<BuildCache::Build> Site::createAggregator(const propertyAndTimeRange& key) {
  auto property = db_.GetPropertyById(key.propertyId);
  if (!property) return Fail(property.error().Wrap("Error getting property by id"));

  // Read before the entries, so that any entry the build may miss moves them.
  auto marks = monthMarksOf(key);
  if (!marks) return Fail(marks.error().Wrap("Error getting data"));
  const auto zone = key.utc ? aggregator::Zone::UTC : aggregator::Zone::Local;
  aggregator::BuildOptions build{.blockSize = options_.rowsFetchedAtOnce,
                                 .requireResources = options_.requireResources,
                                 // A refused entry is skipped; the others still make the report.
                                 .onRefused =
                                     [](const Error& e) {
                                       spdlog::debug("error adding record to aggregator: {}",
                                                     e.message());
                                     },
                                 .checkpoint = [this]() -> Result<void> {
                                   // Stop sets this flag from another thread, so a long build ends
                                   // early and its waiting requests get an error instead of
                                   // holding up the shutdown.
                                   if (stopping_)
                                     return Fail(Error::Unavailable("the server is shutting down"));
                                   return {};
                                 }};
  // Declared in this scope because `reader` below may refer to it for the whole build.
  std::optional<store::Reader> throughStore;
  if (store_) throughStore.emplace(*store_, db_);
  // The site's own request source comes first, then the store, then the plain database. The cast
  // gives both arms of the inner choice one type, so the reference binds to the object itself.
  database::RequestReader& reader = options_.requests ? *options_.requests
                                    : throughStore
                                        ? static_cast<database::RequestReader&>(*throughStore)
                                        : db_;
  auto built = aggregator::Build(reader, key.propertyId, key.from, key.to, zone, build);
  // A month file changed behind the store's back while the build read it; the database still
  // has every figure.
  if (!built && throughStore && built.error().kind() == ErrorKind::kInvalidInput)
    built = aggregator::Build(db_, key.propertyId, key.from, key.to, zone, build);
  // Holds the error of the second attempt when there was one; a build that failed for another
  // reason than invalid input is not tried again.
  if (!built) return Fail(built.error().Wrap("Error getting data"));
  std::shared_ptr<aggregator::Aggregator> agg = std::move(*built);
  // The stored traffic counts go with the stored entries only.
  if (!options_.requests) {
    // The same range and zone as the build, so that the traffic counts and the sessions describe
    // the same period.
    auto traffic = ReadTraffic(db_, key.propertyId, key.from, key.to, zone);
    if (!traffic) return Fail(traffic.error().Wrap("Error getting data"));
    agg->SetTraffic(std::move(*traffic));
  }
  spdlog::debug("aggregator built: property {}, {} sessions", key.propertyId,
                agg->Sessions().size());
  // From here on the aggregator is shared by many pages at once, so the traffic has to be set
  // before this point. The marks go in as they were before the entries were read.
  return std::make_shared<const CachedBuild>(std::move(agg), std::move(*marks));
}

}  // namespace hitloom::web
