/*
 * Describes four session reports that share one page template and one list of dimensions, and
 * differ in name, default first column and session filter. Each has an accessor that builds its
 * configuration through trafficSources on the first call and keeps it for the life of the program.
 * Info() passes these configurations to sessionReportInfo and returns the entries in a fixed
 * order.
 */
#include "reports/acquisition/report.h"
#include "reports/session_metrics.h"

namespace hitloom::reports::acquisition {
namespace {

const std::vector<std::string>& dimensionIds() {
  static const std::vector<std::string> ids = {"channel",         "source-medium",
                                               "source",          "medium",
                                               "campaign",        "source-path",
                                               "referrer",        "landing-page",
                                               "country",         "country-code",
                                               "region",          "city",
                                               "user-type",       "os",
                                               "os-version",      "browser",
                                               "browser-version", "device-type",
                                               "device-arch",     "device-bits"};
  return ids;
}

bool sessionFilterReferrals(const aggregator::Aggregator& agg, const aggregator::Session& s) {
  // Compared with the aggregator's own value for the referral channel, so no channel name is
  // spelled out here.
  return s.Channel == agg.Fixed().channelReferral;
}
bool sessionFilterCampaigns(const aggregator::Aggregator& agg, const aggregator::Session& s) {
  // Keeps a session whose campaign differs from the aggregator's notSet value; the test is for
  // inequality, so every other campaign passes.
  return s.Campaign != agg.Fixed().notSet;
}

// The filter is a plain function pointer, so a lambda passed here must not capture; nullptr stands
// for a report that names no filter.
SessionReportConfig trafficSources(std::string name, std::string id, std::string primary,
                                   bool (*filter)(const aggregator::Aggregator&,
                                                  const aggregator::Session&)) {
  SessionReportConfig config;
  config.info = ReportInfo{std::move(name), "Acquisition", std::move(id), {}};
  // Copied rather than moved, because primary is read again two lines below.
  config.defaultPrimary = primary;
  config.sessionFilter = filter;
  config.primaryIds = moveToFront(dimensionIds(), primary);
  config.secondaryIds = dimensionIds();
  config.templateFile = "templates/reports/traffic-sources.html";
  config.pagesPerSessionMax = true;
  return config;
}

const SessionReportConfig& channels() {
  static const SessionReportConfig c = trafficSources("Channels", "channels", "channel", nullptr);
  return c;
}
const SessionReportConfig& sourceMedium() {
  static const SessionReportConfig c =
      trafficSources("Source / Medium", "source-medium", "source-medium", nullptr);
  return c;
}
const SessionReportConfig& referrals() {
  // Both the id and the default dimension are plain strings: source must also be spelled this way
  // in dimensionIds().
  static const SessionReportConfig c =
      trafficSources("Referrals", "referrals", "source", sessionFilterReferrals);
  return c;
}
const SessionReportConfig& campaigns() {
  static const SessionReportConfig c =
      trafficSources("Campaigns", "campaigns", "campaign", sessionFilterCampaigns);
  return c;
}

}  // namespace

std::vector<ReportInfo> Info() {
  return {sessionReportInfo(channels()), sessionReportInfo(sourceMedium()),
          sessionReportInfo(referrals()), sessionReportInfo(campaigns())};
}

}  // namespace hitloom::reports::acquisition
