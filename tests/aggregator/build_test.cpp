#include "aggregator/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "database/database.h"
#include "test_databases.h"

namespace hitloom::aggregator {
namespace {

// The walk runs on a thread of its own; what it throws comes back as an error of the build, of
// the kind the web layer answers by (out of memory is 503, not 500).
TEST(Build, AnExceptionOfTheWalkComesBackWithItsKind) {
  testing::TestDatabase sqlite("sqlite3");
  auto db = database::Database::New(sqlite.url());
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    std::function<void()> raise;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, ErrorKind::kResourceExhausted, "out of memory"},
      {[] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       ErrorKind::kResourceExhausted, ""},
      {[] { throw std::runtime_error("a fault"); }, ErrorKind::kInternal, "a fault"},
      {[] { throw 42; }, ErrorKind::kInternal, "unknown type"},
  };
  const TimePoint from{}, to = from + std::chrono::days(1);
  for (const Case& c : cases) {
    BuildOptions options;
    options.read = [&](database::Database&, int64_t, TimePoint, TimePoint, int64_t,
                       const database::PageRequestsCallback&) -> Result<void> {
      c.raise();
      return {};
    };
    auto built = Build(**db, 1, from, to, Zone::UTC, options);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().kind(), c.kind) << built.error().message();
    EXPECT_NE(built.error().message().find(c.message), std::string::npos)
        << built.error().message();
  }
}

}  // namespace
}  // namespace hitloom::aggregator
