#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hitloom::database {

// The records of the page-request walk (Database::GetPageRequests): what building sessions reads,
// and nothing else. Texts are views of the batch's own storage.

// A stored raw entry with status 200 and method "GET", by the ids of its visitor and page.
struct PageRequest {
  int64_t Visitor = 0;
  int64_t Page = 0;
  TimePoint Time{};
  std::string_view Query;
  std::string_view Referrer;
};

struct StoredPage {
  int64_t ID = 0;
  std::string_view Path;
};

struct StoredUserAgent {
  int64_t ID = 0;
  std::string_view Value;
  std::string_view OperatingSystem, OperatingSystemVersion, Browser, BrowserVersion, DeviceType,
      DeviceArch, DeviceBits;
};

struct StoredVisitor {
  int64_t ID = 0;
  std::string_view Address;
  int64_t UserAgent = 0;  // id of a StoredUserAgent of this or an earlier batch
  int64_t ResourceViews = 0;
  TimePoint FirstSeen{};
  std::string_view Country, CountryCode, Region, City;
};

// Bytes that the views of a batch point into. Blocks never move, so a batch can be moved (to
// another thread, say) without invalidating its views.
class TextArena {
 public:
  std::string_view Store(std::string_view text);
  void Clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

// One batch: at most the walk's block size of requests in (time, id) order, and the user agents,
// visitors and pages they name that no earlier batch of the walk brought (user agents before the
// visitors that name them).
struct PageRequestBatch {
  std::vector<PageRequest> Requests;
  std::vector<StoredUserAgent> UserAgents;
  std::vector<StoredVisitor> Visitors;
  std::vector<StoredPage> Pages;
  TextArena Texts;
};

// Receives each batch; it may keep the batch (move it away). Returning an error stops the walk
// with that error.
using PageRequestsCallback = std::function<Result<void>(PageRequestBatch&&)>;

}  // namespace hitloom::database
