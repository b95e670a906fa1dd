// What an import keeps of an address under each policy.
#include "importer/privacy.h"

#include <gtest/gtest.h>

namespace hitloom::importer {
namespace {

TEST(Privacy, Policies) {
  EXPECT_EQ(*ParseAddressPolicy("keep"), AddressPolicy::kKeep);
  EXPECT_EQ(*ParseAddressPolicy("truncate"), AddressPolicy::kTruncate);
  EXPECT_EQ(*ParseAddressPolicy("truncate16"), AddressPolicy::kTruncate16);
  for (const char* bad : {"", "Truncate", "truncate24", "yes"}) {
    auto parsed = ParseAddressPolicy(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().message().find("keep, truncate or truncate16"), std::string::npos);
  }
}

TEST(Privacy, CutAddresses) {
  struct Case {
    std::string address, truncate, truncate16;
  } cases[] = {
      {"192.168.17.42", "192.168.17.0", "192.168.0.0"},
      {"10.0.0.255", "10.0.0.0", "10.0.0.0"},
      {"255.255.255.255", "255.255.255.0", "255.255.0.0"},
      // IPv6: the first 48 bits stay.
      {"2001:db8:85a3:8d3:1319:8a2e:370:7348", "2001:db8:85a3::", "2001:db8:85a3::"},
      {"2001:db8:85a3:ffff::1", "2001:db8:85a3::", "2001:db8:85a3::"},
      {"::1", "::", "::"},
      {"fe80::1ff:fe23:4567:890a", "fe80::", "fe80::"},
      // An IPv4 address in IPv6 form is cut as IPv4 and keeps its form.
      {"::ffff:192.168.17.42", "::ffff:192.168.17.0", "::ffff:192.168.0.0"},
      // Names that the web server looked up keep their network's part.
      {"host-1-2-3-4.dsl.example.net", "dsl.example.net", "dsl.example.net"},
      {"localhost", "-", "-"},
      {"-", "-", "-"},
      {"", "-", "-"},
      {"1.2.3", "2.3", "2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAddress(c.address, AddressPolicy::kKeep), c.address);
    EXPECT_EQ(CutAddress(c.address, AddressPolicy::kTruncate), c.truncate) << c.address;
    EXPECT_EQ(CutAddress(c.address, AddressPolicy::kTruncate16), c.truncate16) << c.address;
  }
  // An address cut once is cut no further.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(CutAddress(cases[i].truncate, AddressPolicy::kTruncate), cases[i].truncate);
    EXPECT_EQ(CutAddress(cases[i].truncate16, AddressPolicy::kTruncate16), cases[i].truncate16);
  }
}

}  // namespace
}  // namespace hitloom::importer
