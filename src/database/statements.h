#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/connection.h"
#include "database/database.h"

namespace hitloom::database {

// The SQL of every storage operation, over one connection. The statements of the import's hot
// path are prepared on first use and reused for the life of this object, which a transaction
// keeps until it ends. Every method may throw soci::soci_error; Database turns those into errors.
class Statements {
 public:
  explicit Statements(Connection& conn);
  ~Statements();

  Result<int64_t> InsertProperty(std::string_view name);
  Result<Property> PropertyByName(std::string_view name);
  Result<Property> PropertyById(int64_t id);
  Result<std::vector<Property>> AllProperties();

  // A lookup returns the lowest matching id, or nullopt when there is none.
  Result<std::optional<int64_t>> FindUserAgent(std::string_view value);
  Result<int64_t> InsertUserAgent(const UserAgent& record);
  Result<std::optional<int64_t>> FindVisitor(std::string_view address, int64_t userAgent);
  Result<int64_t> InsertVisitor(std::string_view address, int64_t userAgent, int64_t resourceViews,
                                TimePoint seen);
  // Raises resource_views and keeps the earlier first_seen.
  Result<void> UpdateVisitor(int64_t id, int64_t resourceViews, TimePoint seen);
  Result<void> UpdateVisitorGeolocation(int64_t id, std::string_view country,
                                        std::string_view countryCode, std::string_view region,
                                        std::string_view city);
  Result<std::optional<int64_t>> FindPage(std::string_view path);
  Result<int64_t> InsertPage(std::string_view path);
  // True when stored, false when an equal entry was there already.
  Result<bool> InsertRawLogEntry(const RawLogEntry& entry);

  Result<void> WalkRawEntries(int64_t property, TimePoint from, TimePoint to, int64_t blockSize,
                              const RawEntriesCallback& cb);
  Result<void> WalkPageRequests(int64_t property, TimePoint from, TimePoint to, int64_t blockSize,
                                const PageRequestsCallback& cb);
  Result<void> WalkUserAgents(int64_t blockSize, const UserAgentsCallback& cb);
  Result<void> DeleteUserAgents(std::span<const int64_t> ids);

 private:
  struct Hot;  // the prepared statements of the import's hot path

  // A text as this dialect can store it.
  std::string text(std::string_view s) const;
  // The text of a time as this dialect takes it in a parameter.
  std::string timeParam(TimePoint t) const;

  Connection& conn_;
  std::unique_ptr<Hot> hot_;
};

}  // namespace hitloom::database
