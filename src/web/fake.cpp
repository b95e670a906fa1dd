/*
 * Draws invented visits from one seeded generator and passes them to the callback, one batch per
 * day, in the form of records read from storage. Requests name visitors, pages and agents by walk
 * number, a record's place in the order of delivery across all batches, so a record goes out no
 * later than the first request that names it. The visitor list and the page and agent numbers
 * therefore outlive the day loop, while the batch is emptied each day. The data depend on the
 * exact order of the draws: adding, dropping or moving one changes what follows.
 */
#include "web/fake.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aggregator/build.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::web {
namespace {

// The order is a weighting: the squared draw in the page loop favours the front, so "/" gets about
// 28 % of the views and "/privacy" about 4 %.
constexpr std::array<std::string_view, 13> kPaths = {"/",
                                                     "/about",
                                                     "/order",
                                                     "/order/pricing",
                                                     "/license",
                                                     "/download/windows",
                                                     "/download/mac",
                                                     "/download/linux",
                                                     "/tutorials",
                                                     "/tutorials/simple",
                                                     "/tutorials/advanced",
                                                     "/contacts",
                                                     "/privacy"};

// Two search engines and two social sites that the traffic-source lists know, an ordinary site
// (a referral) and no referrer at all (a direct visit).
constexpr std::array<std::string_view, 6> kReferrers = {
    "https://www.google.com/", "https://www.facebook.com/", "https://www.bing.com/",
    "https://www.reddit.com/", "https://www.example.org/",  ""};

// A visitor's agent is its position modulo the size of this table, so changing the number of
// entries reassigns agents and alters visitor IDs.
constexpr std::array<std::string_view, 20> kUserAgents = {
    "Mozilla/5.0 (Linux; Android 9; POT-LX2J) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.41 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.5845.2274 YaBrowser/23.9.0.2274 Yowser/2.5 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 15_1_1 like Mac OS X; zh-CN) AppleWebKit/605.1.15 (KHTML, "
    "like Gecko) Mobile/19B81 UCBrowser/13.7.2.1636 Mobile AliApp(TUnionSDK/0.1.20.4) "
    "dv(iPh14,5);pr(UCBrowser/13.7.2.1636);ov(15_1_ "
    "1);ss(390x844);bt(UC);pm(0);bv(0);nm(0);im(0);nt(1);",
    "Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.6) Gecko/20040614 Firefox/0.8",
    "Mozilla/5.0 (X11; U; Linux armv61; en-US; rv:1.9.1b2pre) Gecko/20081015 Fennec/1.0a1",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_4) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/75.0.3770.100 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/86.0.2641.79 Safari/537.36 Edge/18.18362",
    "Mozilla/5.0 (iPhone; U; CPU iPhone OS 4_2_1 like Mac OS X; da-dk) AppleWebKit/533.17.9 "
    "(KHTML, like Gecko) Version/5.0.2 Mobile/8C148 Safari/6533.18.5",
    "Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.9.0.8) Gecko Galeon/2.0.6 (Ubuntu 2.0.6-2)",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) CriOS/96.0.4664.116 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/100.0.4896.127 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/78.0.3904.108 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/49.0.4314.148 Safari/537.36 Edge/18.18362",
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:106.0) Gecko/20100101 Firefox/106.0",
    "Mozilla/5.0 (Windows NT 6.2;en-US) AppleWebKit/537.32.36 (KHTML, live Gecko) "
    "Chrome/59.0.3038.56 Safari/537.32",
    "Mozilla/5.0 (Linux; Android 12; SM-N975F) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/101.0.4951.61 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/77.0.3717.84 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (Linux; Android 12; SM-P615) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/100.0.4896.127 Safari/537.36",
    "Mozilla/5.0 (Windows NT 5.1; U; ru) Opera 8.51",
};

// The 64-bit Mersenne Twister: its output sequence is fixed by the C++ standard, so the data are
// the same with every compiler and library. The helpers below are our own for the same reason
// (the standard distributions may differ between libraries).
class random {
 public:
  explicit random(uint64_t seed) : engine_(seed) {}

  // Uniform in [0, n), without modulo bias.
  int64_t intn(int64_t n) {
    // `n` must be above 0, since it divides here. `limit` is a multiple of `n`, so below it each
    // remainder is equally frequent; for n = 100, UINT64_MAX ends in 15 and the top 16 values are
    // drawn again.
    const uint64_t range = uint64_t(n);
    const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t v;
    do {
      v = engine_();
    } while (v >= limit);
    return int64_t(v % range);
  }

  // Uniform in [0, 1).
  double float64() { return double(engine_() >> 11) * 0x1.0p-53; }

 private:
  std::mt19937_64 engine_;
};

struct fakeVisitor {
  // Equals the visitor's index in the list: visitors are never removed, and each one's record is
  // pushed right beside it.
  uint32_t number = 0;  // walk number
  TimePoint lastVisitEnd{};
};

}  // namespace

Result<void> GenerateFakeRequests(TimePoint from, TimePoint to,
                                  const database::PageRequestsCallback& cb) {
  random rnd(99);
  const auto hours = std::chrono::duration<double, std::ratio<3600>>(to - from).count();
  // A started day counts as a whole one: 25 hours give 2 days. When `to` is not after `from` the
  // loop does not run, and the call succeeds without calling `cb`.
  const int64_t dayCount = int64_t(std::ceil(hours / 24.0));

  // Walk numbers of the records already delivered; the paths and strings are numbered by their
  // position in the tables above, as met.
  std::array<uint32_t, kPaths.size()> pageNumbers;
  pageNumbers.fill(database::kUnreadRecord);
  std::array<uint32_t, kUserAgents.size()> agentNumbers;
  agentNumbers.fill(database::kUnreadRecord);
  uint32_t nextPage = 0, nextAgent = 0;

  std::vector<fakeVisitor> visitors;
  database::PageRequestBatch batch;
  // A batch a day, as a walk would deliver it: the records its requests name that no earlier
  // batch brought, then the requests.
  for (int64_t day = 0; day < dayCount; ++day) {
    // The batch was moved into the callback at the end of the previous day, so it is cleared
    // before it is filled again.
    batch.Clear();
    const TimePoint dayStart = from + std::chrono::days(day);
    const int64_t visits = 2500 + rnd.intn(1500);
    for (int64_t v = 0; v < visits; ++v) {
      size_t position;
      bool returning = false;
      // The very first visit skips this draw, as there is nobody to return yet. Later the choice
      // is uniform over all visitors so far, those of the same day included.
      if (!visitors.empty() && rnd.intn(100) < 10) {
        position = size_t(rnd.intn(int64_t(visitors.size())));
        returning = true;
      } else {
        // Separate declarations fix the order of the four draws. As arguments of one call their
        // order would be up to the compiler, and the addresses could differ between builds.
        int a = int(rnd.intn(255)), b = int(rnd.intn(255)), c = int(rnd.intn(255)),
            d = int(rnd.intn(255));
        visitors.push_back(fakeVisitor{uint32_t(visitors.size()), {}});
        position = visitors.size() - 1;
        // The ID carries the agent's position in its last two digits: position 23 gives 2303. The
        // address is formatted into a temporary, hence the copy into the batch's texts.
        batch.Visitors.push_back(database::StoredVisitor{
            .ID = int64_t(position) * 100 + int64_t(position % kUserAgents.size()),
            .Address = batch.Texts.Copy(fmt::format("{}.{}.{}.{}", a, b, c, d))});
      }
      // Derived from the position, so a returning visitor keeps the same agent without storing it.
      const size_t uaPosition = position % kUserAgents.size();
      const std::string_view referrer = kReferrers[size_t(rnd.intn(int64_t(kReferrers.size())))];

      // The reference stays valid through the visit because the list grows only at the start of
      // the next one.
      fakeVisitor& visitor = visitors[position];
      // Drawn for returning visitors too, so both kinds of visit advance the generator alike here.
      // New visitors start within the first five hours of the day.
      const int64_t firstVisitOffset = rnd.intn(18000);
      TimePoint current = returning ? visitor.lastVisitEnd + std::chrono::seconds(rnd.intn(3600))
                                    : dayStart + std::chrono::seconds(firstVisitOffset);

      // An agent is parsed and delivered once, when first met. A parse error ends the whole run,
      // and batches already delivered are not taken back.
      if (agentNumbers[uaPosition] == database::kUnreadRecord) {
        auto agentFields = uaspecs::ParseUserAgent(kUserAgents[uaPosition]);
        if (!agentFields)
          return Fail(agentFields.error().Wrap(
              fmt::format("error parsing fake ua: {}", kUserAgents[uaPosition])));
        agentNumbers[uaPosition] = nextAgent++;
        // The parsed fields die with this block, so their texts are copied into the batch; the
        // agent string itself lives in the static table and needs no copy.
        auto text = [&](std::string_view t) { return batch.Texts.Copy(t); };
        batch.UserAgents.push_back(database::StoredUserAgent{
            .ID = int64_t(uaPosition),
            .Value = kUserAgents[uaPosition],
            .OperatingSystem = text(agentFields->OperatingSystem),
            .OperatingSystemVersion = text(agentFields->OperatingSystemVersion),
            .Browser = text(agentFields->BrowserName),
            .BrowserVersion = text(agentFields->BrowserVersion),
            .DeviceType = text(agentFields->DeviceType),
            .DeviceArch = text(agentFields->DeviceArch),
            .DeviceBits = text(agentFields->DeviceBits),
        });
      }
      // The record was pushed above, before its agent number and start time were known. It is
      // still the last one, as nothing else adds visitors in between. A returning visitor's record
      // may have left with an earlier batch, so it is not touched.
      if (!returning) {
        // Every generated visitor has fetched static resources like a browser does; without
        // that, every generated session would be dropped as automated.
        database::StoredVisitor& record = batch.Visitors.back();
        record.UserAgent = agentNumbers[uaPosition];
        record.ResourceViews = 1;
        record.FirstSeen = current;
      }

      // Both draws are made whatever the outcome. Longer visits have 2 to 14 pages, which makes
      // about 3.1 pages a visit on average (0.7 * 1 + 0.3 * 8).
      const int64_t extraPages = rnd.intn(13);
      const int64_t pageCount = rnd.intn(100) < 70 ? 1 : extraPages + 2;
      for (int64_t p = 0; p < pageCount; ++p) {
        const double f = rnd.float64();
        // Squaring pulls the result towards 0: f = 0.5 gives 13 * 0.25 = 3.25, so position 3. As f
        // stays below 1, the index never reaches the table's size.
        const auto pagePosition = size_t(double(kPaths.size()) * f * f);
        if (pageNumbers[pagePosition] == database::kUnreadRecord) {
          // The number follows the order of meeting, the ID the table: if "/order/pricing" comes
          // up first, it has number 0 and ID 3.
          pageNumbers[pagePosition] = nextPage++;
          batch.Pages.push_back(database::StoredPage{int64_t(pagePosition), kPaths[pagePosition]});
        }
        // Generated requests are successful page views, the only requests sessions are built of.
        batch.Requests.push_back(database::PageRequest{.Visitor = visitor.number,
                                                       .Page = pageNumbers[pagePosition],
                                                       .Time = current,
                                                       .Referrer = referrer});
        // The step is 0 to 19 seconds, so two requests may share a time. It also follows the last
        // page, so a visit ends up to 19 seconds after its last request.
        current += std::chrono::seconds(rnd.intn(20));
      }
      visitor.lastVisitEnd = current;
    }
    // An error from the callback stops the generation and is returned unchanged.
    if (auto taken = cb(std::move(batch)); !taken) return taken;
  }
  return {};
}

std::string GeneratedPropertyName(const database::Property&, size_t position) {
  return fmt::format("Website #{}", position + 1);
}

}  // namespace hitloom::web
