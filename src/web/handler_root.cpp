/*
 * Redirects the site root to the standard report path of the first property, using the first entry
 * of reports_, which must not be empty. It asks the database directly, not the cached list, so a
 * newly created property counts at once.
 */
#include <fmt/format.h>
#include <httplib.h>

#include "web/server.h"

namespace hitloom::web {

void WebServer::Impl::handlerRoot(const httplib::Request&, httplib::Response& res) const {
  auto properties = db_.GetProperties();
  if (!properties) {
    reportError(res, 500, "Server error",
                fmt::format("Error getting properties from the database: {}",
                            properties.error().message()));
    return;
  }
  if (properties->empty()) {
    reportError(res, 404, "No properties found, create one first",
                "Error getting data: the database holds no property");
    return;
  }
  res.status = 303;
  res.set_header("Location", formatStandardReportPath(properties->front().ID, kIntervalLast7,
                                                      reports_.front().Id));
}

}  // namespace hitloom::web
