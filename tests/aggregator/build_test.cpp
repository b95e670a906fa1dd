#include "aggregator/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hitloom::aggregator {
namespace {

// The walk runs on a thread of its own; what it throws comes back as an error of the build, of
// the kind the web layer answers by (out of memory is 503, not 500).
// A reader that throws what `raise` throws.
class throwingReader final : public database::RequestReader {
 public:
  explicit throwingReader(std::function<void()> raise) : raise_(std::move(raise)) {}
  Result<void> ReadRequests(int64_t, TimePoint, TimePoint, int64_t,
                            const database::PageRequestsCallback&) override {
    raise_();
    return {};
  }

 private:
  std::function<void()> raise_;
};

TEST(Build, AnExceptionOfTheWalkComesBackWithItsKind) {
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
    throwingReader reader(c.raise);
    auto built = Build(reader, 1, from, to, Zone::UTC, {});
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().kind(), c.kind) << built.error().message();
    EXPECT_NE(built.error().message().find(c.message), std::string::npos)
        << built.error().message();
  }
}

}  // namespace
}  // namespace hitloom::aggregator
