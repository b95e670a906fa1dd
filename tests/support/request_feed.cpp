/*
 * Translates entries one at a time into batches for aggregator::AddBatch. Three maps kept across
 * calls number user agents, visitors and pages from 0, and a record is put into a batch only when
 * its number is new; later requests carry just the number.
 */
#include "request_feed.h"

#include <optional>

#include "aggregator/build.h"

namespace hitloom::testing {

// The checks run before the maps change, so a skipped or incomplete entry uses up no number.
Result<void> RequestFeed::Add(const records::RawLogEntry& entry) {
  if (entry.Status != 200 || entry.Method != "GET") return {};
  if (!entry.Time) return Fail(std::string("addRecord: entry has no time"));
  if (!entry.Visitor || !entry.Page) {
    return Fail(std::string("addRecord: entry has no visitor or no page"));
  }
  database::PageRequestBatch batch;
  // The size is taken before the insertion and ignored for a known key: visitor IDs 7, 9, 7 get 0,
  // 1, 0.
  auto [visitor, newVisitor] = visitors_.try_emplace(entry.VisitorID, uint32_t(visitors_.size()));
  if (newVisitor) {
    const records::Visitor& v = *entry.Visitor;
    const records::UserAgent* ua = v.UserAgent.get();
    // A null user agent is a key too, so visitors without one share a single blank record.
    auto [agent, newAgent] = agents_.try_emplace(ua, uint32_t(agents_.size()));
    if (newAgent) {
      database::StoredUserAgent stored;
      if (ua) {
        stored = {ua->ID,         ua->Value,          ua->OperatingSystem,
                  ua->OperatingSystemVersion, ua->Browser, ua->BrowserVersion,
                  ua->DeviceType, ua->DeviceArch,     ua->DeviceBits};
      }
      batch.UserAgents.push_back(stored);
    }
    batch.Visitors.push_back(database::StoredVisitor{v.ID, v.Address, agent->second,
                                                     v.ResourceViews, v.FirstSeen, v.Country,
                                                     v.CountryCode, v.Region, v.City});
  }
  auto [page, newPage] = pages_.try_emplace(entry.Page->Path, uint32_t(pages_.size()));
  if (newPage) batch.Pages.push_back(database::StoredPage{entry.Page->ID, page->first});
  batch.Requests.push_back(database::PageRequest{visitor->second, page->second, *entry.Time,
                                                 entry.Query, entry.Referrer});
  std::optional<Error> refused;
  aggregator::AddBatch(agg_, batch, [&](const Error& e) { refused = e; });
  if (refused) return Fail(*refused);
  return {};
}

}  // namespace hitloom::testing
