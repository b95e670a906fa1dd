#pragma once

// Client addresses as access logs write them, and ranges of them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hitloom {

// An IPv4 or IPv6 address. IPv4 addresses fill the first four bytes.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d).
  bool IsMappedV4() const;
  // The canonical text: dotted decimal, or RFC 5952 IPv6 ("2001:db8::1", "::ffff:192.0.2.1").
  std::string ToString() const;
  // The address with every bit from bit `keep` on zeroed.
  IpAddress KeepingBits(int keep) const;
  bool operator==(const IpAddress&) const = default;
};

// Reads a bare address: four decimal octets (leading zeros are read as decimal, never as
// octal, and no octet may pass 255; shorthands such as "127.1" are no address), or an IPv6
// address, with a zone ("fe80::1%eth0") that is dropped.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// What a log's client field holds, once read.
struct ClientField {
  enum class Kind { kAddress, kHostName, kOther };
  Kind kind = Kind::kOther;
  // The client as written, without what decorates it: blanks around it, the brackets and port
  // of "[2001:db8::1]:443", the port of "192.0.2.7:5678", an IPv6 zone ("%eth0"), the other
  // members of a list ("192.0.2.7, 198.51.100.9" names the first), a final dot. kOther: the
  // field as written.
  std::string_view text;
  IpAddress address;  // kAddress only
};

// Reads a client field: an address (bare, bracketed, with a zone or a port, the first of a
// list, with a final dot), else a host name when it is one (labels of letters, digits and
// inner hyphens, at most 63 bytes each and 253 in all, the last not all digits), else kOther.
ClientField ReadClientField(std::string_view field);

// Whether `text` is a host name as ReadClientField judges one.
bool IsHostName(std::string_view text);

// An address range: "192.0.2.0/24", "2001:db8::/32", or one address.
struct IpRange {
  IpAddress base;  // its bits past `prefix` are zero
  int prefix = 0;
  bool Contains(const IpAddress& address) const;
};

// Reads a range; an error names what is wrong. Bits set past the prefix are an error too, as
// they most often mean a mistyped range ("192.0.2.1/16").
Result<IpRange> ParseIpRange(std::string_view text);

// Reads a list of ranges separated by commas or blanks; an error names the first bad one.
Result<std::vector<IpRange>> ParseIpRanges(std::string_view text);

// The client behind proxies, as nginx's real_ip_recursive chooses it: when `client` lies in
// one of `trusted`, the rightmost address of the X-Forwarded-For header `forwardedFor` that is
// not trusted (or its leftmost, when all are). An empty or malformed header, or an untrusted
// client, leaves the client as it is: std::nullopt. The result views `forwardedFor`.
std::optional<std::string_view> ForwardedClient(std::string_view client,
                                                std::string_view forwardedFor,
                                                const std::vector<IpRange>& trusted);

}  // namespace hitloom
