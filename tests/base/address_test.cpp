// Client fields, address ranges and the client chosen behind trusted proxies.
#include "base/address.h"

#include <gtest/gtest.h>

namespace hitloom {
namespace {

// Each row goes through ReadClientField once. A port, brackets, a zone, a trailing dot or a list
// tail may follow or wrap an address and still leave it readable, while an IPv4 address in
// brackets is refused.
TEST(Address, ClientFieldsReadAsAddressesNamesOrNeither) {
  using Kind = ClientField::Kind;
  struct Case {
    std::string field;
    Kind kind;
    std::string text, canonical;  // canonical: of an address only
  } cases[] = {
      {"192.0.2.7", Kind::kAddress, "192.0.2.7", "192.0.2.7"},
      {"192.0.2.7:5678", Kind::kAddress, "192.0.2.7", "192.0.2.7"},
      {"192.0.2.7.", Kind::kAddress, "192.0.2.7", "192.0.2.7"},
      {"192.0.2.7, 10.0.0.1", Kind::kAddress, "192.0.2.7", "192.0.2.7"},
      {"010.001.002.003", Kind::kAddress, "010.001.002.003", "10.1.2.3"},
      {"2001:DB8::1", Kind::kAddress, "2001:DB8::1", "2001:db8::1"},
      {"[2001:db8::1]:443", Kind::kAddress, "2001:db8::1", "2001:db8::1"},
      {"fe80::1%eth0", Kind::kAddress, "fe80::1", "fe80::1"},
      {"::ffff:192.0.2.7", Kind::kAddress, "::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"host.example.org", Kind::kHostName, "host.example.org", ""},
      {"host.example.org.:80", Kind::kHostName, "host.example.org", ""},
      {"localhost", Kind::kHostName, "localhost", ""},
      // Neither: shorthand and out-of-range IPv4, all-digit last labels, bad bytes and forms.
      {"127.1", Kind::kOther, "127.1", ""},
      {"256.0.0.1", Kind::kOther, "256.0.0.1", ""},
      {"0x7f.0.0.1", Kind::kOther, "0x7f.0.0.1", ""},
      {"1.2.3.4.5", Kind::kOther, "1.2.3.4.5", ""},
      {"-", Kind::kOther, "-", ""},
      {"", Kind::kOther, "", ""},
      {"-host.example", Kind::kOther, "-host.example", ""},
      {"ho\x1bst.example", Kind::kOther, "ho\x1bst.example", ""},
      {"[192.0.2.7]", Kind::kOther, "[192.0.2.7]", ""},
      {"[2001:db8::1]x", Kind::kOther, "[2001:db8::1]x", ""},
      {"fe80::1%", Kind::kOther, "fe80::1%", ""},
      {std::string(64, 'a') + ".example", Kind::kOther, std::string(64, 'a') + ".example", ""},
  };
  for (const Case& c : cases) {
    ClientField read = ReadClientField(c.field);
    EXPECT_EQ(read.kind, c.kind) << c.field;
    EXPECT_EQ(read.text, c.text) << c.field;
    if (c.kind == Kind::kAddress) {
      EXPECT_EQ(read.address.ToString(), c.canonical) << c.field;
    }
  }
}

TEST(Address, RangesContainTheirAddressesOnly) {
  auto ranges = ParseIpRanges("10.0.0.0/8, 192.0.2.1 2001:db8::/32\t::ffff:0:0/96");
  ASSERT_TRUE(ranges) << ranges.error().message();
  ASSERT_EQ(ranges->size(), 4u);
  auto in = [&](std::string_view text) {
    auto a = ParseIpAddress(text);
    // This expectation does not stop the lambda, so the loop tests a again before dereferencing
    // it. Without it, a text that failed to parse would pass as merely outside.
    EXPECT_TRUE(a) << text;
    for (const IpRange& r : *ranges)
      if (a && r.Contains(*a)) return true;
    return false;
  };
  for (const char* inside : {"10.0.0.1", "10.255.255.255", "192.0.2.1", "2001:db8:ffff::1",
                             "::ffff:10.1.2.3", "::ffff:198.51.100.1"})
    EXPECT_TRUE(in(inside)) << inside;
  for (const char* outside : {"11.0.0.1", "192.0.2.2", "2001:db9::1", "::10.1.2.3"})
    EXPECT_FALSE(in(outside)) << outside;

  // An empty list is valid and gives no ranges, not an error.
  EXPECT_TRUE(ParseIpRanges("")->empty());
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"10.0.0.0/33", "the prefix length must be 0 to 32"},
      {"2001:db8::/129", "the prefix length must be 0 to 128"},
      {"192.0.2.1/16", "has bits set past its prefix; the range is 192.0.0.0/16"},
      {"proxy.example", "\"proxy.example\" is not an IPv4 or IPv6 address or range"},
      {"10.0.0.0/", "the prefix length must be 0 to 32"},
      {"fe80::1%eth0", "is not an IPv4 or IPv6 address or range"},
  };
  for (const Bad& b : bad) {
    auto parsed = ParseIpRanges(std::string("10.0.0.0/8 ") + b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_NE(parsed.error().message().find(b.error), std::string::npos)
        << b.text << ": " << parsed.error().message();
  }
}

TEST(Address, TheClientBehindTrustedProxiesIsTheRightmostUntrusted) {
  const std::vector<IpRange> trusted = *ParseIpRanges("10.0.0.0/8 2001:db8::/32");
  struct Case {
    std::string client, forwarded;
    // A chosen member is expected as the header writes it, port and brackets included. An empty
    // member met on the way ends the search with nullopt, even with a good address further left.
    std::optional<std::string> chosen;  // nullopt: the logged client stays
  } cases[] = {
      {"10.0.0.1", "203.0.113.7", "203.0.113.7"},
      {"10.0.0.1", "203.0.113.7, 198.51.100.2", "198.51.100.2"},
      // Trusted proxies between are passed over, as real_ip_recursive does.
      {"10.0.0.1", "203.0.113.7, 10.1.1.1, 10.2.2.2", "203.0.113.7"},
      {"10.0.0.1", "10.1.1.1, 10.2.2.2", "10.1.1.1"},
      {"[2001:db8::5]:443", "2001:db8::9,[2001:4860::1]:5000", "[2001:4860::1]:5000"},
      {"10.0.0.1:5555", "203.0.113.7", "203.0.113.7"},
      // Only a trusted client's header counts.
      {"198.51.100.9", "203.0.113.7", std::nullopt},
      {"proxy.example", "203.0.113.7", std::nullopt},
      // An empty or malformed header keeps the logged client.
      {"10.0.0.1", "", std::nullopt},
      {"10.0.0.1", "-", std::nullopt},
      {"10.0.0.1", "unknown", std::nullopt},
      {"10.0.0.1", "203.0.113.7, , 10.1.1.1", std::nullopt},
      {"10.0.0.1", "203.0.113.7,", std::nullopt},
      {"10.0.0.1", "203.0.113.7, evil\x1b[2J", std::nullopt},
      // What lies left of the first untrusted address is the client's to write, and not read.
      {"10.0.0.1", "forged, 203.0.113.7", "203.0.113.7"},
  };
  for (const Case& c : cases) {
    auto chosen = ForwardedClient(c.client, c.forwarded, trusted);
    EXPECT_EQ(chosen ? std::optional<std::string>(*chosen) : std::nullopt, c.chosen)
        << c.client << " / " << c.forwarded;
  }
  EXPECT_EQ(ForwardedClient("10.0.0.1", "203.0.113.7", {}), std::nullopt);
}

}  // namespace
}  // namespace hitloom
