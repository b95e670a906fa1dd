#include "importer/geolocate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace hitloom::importer {
namespace {

using geolocation::Location;
using geolocation::Locator;

const std::string kIPv4Bin =
    std::string(HITLOOM_FIXTURES) + "/ip2location/ip2location-db3-sample.ipv4.bin";

TEST(LocateVisitor, AnswersAsTheFileDoesWithTheCountrySimplified) {
  if (!std::filesystem::exists(kIPv4Bin)) GTEST_SKIP() << "missing fixture " << kIPv4Bin;
  auto locator = Locator::Open(kIPv4Bin);
  ASSERT_TRUE(locator) << locator.error().message();

  auto us = LocateVisitor(locator->get(), "4.0.144.94");
  ASSERT_TRUE(us) << us.error().message();
  EXPECT_EQ(*us, (Location{"US", "United States", "Louisiana", "Monroe"}));

  // A host name in the log is no address; the file's text for that is stored as it comes.
  auto host = LocateVisitor(locator->get(), "crawler.example.com");
  ASSERT_TRUE(host);
  const std::string invalid(geolocation::kInvalidAddress);
  EXPECT_EQ(*host, (Location{invalid, invalid, invalid, invalid}));

  auto none = LocateVisitor(nullptr, "4.0.144.94");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Location{});
}

TEST(LocateVisitor, FailsWhenTheLookupFails) {
  if (!std::filesystem::exists(kIPv4Bin)) GTEST_SKIP() << "missing fixture " << kIPv4Bin;
  // Cut inside the strings, with the size field cleared, so the file opens but lookups fail.
  std::ifstream in(kIPv4Bin, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  bytes.resize(bytes.size() - bytes.size() / 20);
  for (int i = 31; i < 35; ++i) bytes[i] = 0;
  const std::string path = ::testing::TempDir() + "importer_geolocate_cut.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  auto damaged = Locator::Open(path);
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_FALSE(LocateVisitor(damaged->get(), "4.0.144.94"));
}

}  // namespace
}  // namespace hitloom::importer
