// What an import keeps of an address under each policy.
#include "importer/privacy.h"

#include <gtest/gtest.h>

#include "base/address.h"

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
  const std::string localhost = Pseudonym("localhost"), dash = Pseudonym("-"), none = Pseudonym(""),
                    threeOctets = Pseudonym("1.2.3");
  struct Case {
    std::string field, keep, truncate, truncate16;
  } cases[] = {
      {"192.168.17.42", "192.168.17.42", "192.168.17.0", "192.168.0.0"},
      {"10.0.0.255", "10.0.0.255", "10.0.0.0", "10.0.0.0"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.0", "255.255.0.0"},
      // IPv6: the first 48 bits stay.
      {"2001:db8:85a3:8d3:1319:8a2e:370:7348", "2001:db8:85a3:8d3:1319:8a2e:370:7348",
       "2001:db8:85a3::", "2001:db8:85a3::"},
      {"2001:db8:85a3:ffff::1", "2001:db8:85a3:ffff::1", "2001:db8:85a3::", "2001:db8:85a3::"},
      {"::1", "::1", "::", "::"},
      {"fe80::1ff:fe23:4567:890a", "fe80::1ff:fe23:4567:890a", "fe80::", "fe80::"},
      // An IPv4 address in IPv6 form is cut as IPv4 and keeps its form.
      {"::ffff:192.168.17.42", "::ffff:192.168.17.42", "::ffff:192.168.17.0", "::ffff:192.168.0.0"},
      // Ports, brackets, zones, lists and final dots decorate an address; they never shift
      // what is cut.
      {"192.0.2.77:5678", "192.0.2.77", "192.0.2.0", "192.0.0.0"},
      {"192.0.2.77,198.51.100.9", "192.0.2.77", "192.0.2.0", "192.0.0.0"},
      {" 192.0.2.77 , 198.51.100.9", "192.0.2.77", "192.0.2.0", "192.0.0.0"},
      {"192.0.2.77.", "192.0.2.77", "192.0.2.0", "192.0.0.0"},
      {"[2001:db8:1:2::5]:443", "2001:db8:1:2::5", "2001:db8:1::", "2001:db8:1::"},
      {"[2001:db8:1:2::5]", "2001:db8:1:2::5", "2001:db8:1::", "2001:db8:1::"},
      {"fe80::1:2%eth0", "fe80::1:2", "fe80::", "fe80::"},
      {"[fe80::1:2%eth0]:80", "fe80::1:2", "fe80::", "fe80::"},
      // Leading zeros are decimal, never octal.
      {"010.001.002.003", "010.001.002.003", "10.1.2.0", "10.1.0.0"},
      // Names that the web server looked up keep their network's part.
      {"host-1-2-3-4.dsl.example.net", "host-1-2-3-4.dsl.example.net", "dsl.example.net",
       "dsl.example.net"},
      {"host7.isp.example.:8080", "host7.isp.example", "isp.example", "isp.example"},
      // What is neither keeps nothing of itself, and stays apart from the rest.
      {"localhost", "localhost", localhost, localhost},
      {"-", "-", dash, dash},
      {"", "", none, none},
      {"1.2.3", "1.2.3", threeOctets, threeOctets},
      {"256.1.1.1", "256.1.1.1", Pseudonym("256.1.1.1"), Pseudonym("256.1.1.1")},
      {"[192.0.2.77]", "[192.0.2.77]", Pseudonym("[192.0.2.77]"), Pseudonym("[192.0.2.77]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAddress(c.field, AddressPolicy::kKeep), c.keep) << c.field;
    EXPECT_EQ(CutAddress(c.field, AddressPolicy::kTruncate), c.truncate) << c.field;
    EXPECT_EQ(CutAddress(c.field, AddressPolicy::kTruncate16), c.truncate16) << c.field;
    // A cut address is cut no further.
    if (ParseIpAddress(c.truncate)) {
      EXPECT_EQ(CutAddress(c.truncate, AddressPolicy::kTruncate), c.truncate) << c.field;
    }
  }
  EXPECT_NE(localhost, dash);
  EXPECT_NE(dash, none);
  EXPECT_EQ(localhost.size(), 17u);
  EXPECT_EQ(localhost[0], '#');
}

}  // namespace
}  // namespace hitloom::importer
