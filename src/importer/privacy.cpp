/*
 * Shortens a visitor's address according to a policy. CutAddress tries the text as IPv4, then as
 * IPv6, clears the low bits in binary form and prints the result back, so a cut address comes out
 * in inet_ntop's spelling; other text is treated as a host name.
 */
#include "importer/privacy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

namespace hitloom::importer {
namespace {

constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

// Zeroes the bits of `bytes` from bit `keep` on.
template <size_t N>
void zeroFrom(std::array<unsigned char, N>& bytes, size_t keep) {
  for (size_t bit = keep; bit < N * 8; ++bit) bytes[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
}

size_t ipv4Bits(AddressPolicy policy) { return policy == AddressPolicy::kTruncate16 ? 16 : 24; }

}  // namespace

Result<AddressPolicy> ParseAddressPolicy(std::string_view text) {
  if (text == "keep") return AddressPolicy::kKeep;
  if (text == "truncate") return AddressPolicy::kTruncate;
  if (text == "truncate16") return AddressPolicy::kTruncate16;
  return Fail(fmt::format("unknown address policy \"{}\" (keep, truncate or truncate16)", text));
}

std::string CutAddress(std::string_view address, AddressPolicy policy) {
  if (policy == AddressPolicy::kKeep) return std::string(address);
  if (address.size() < kMaxAddressText) {
    // Zeroed, so that the copy ends in the null byte inet_pton needs.
    char text[kMaxAddressText + 1] = {};
    std::memcpy(text, address.data(), address.size());
    std::array<unsigned char, 4> v4{};
    if (inet_pton(AF_INET, text, v4.data()) == 1) {
      zeroFrom(v4, ipv4Bits(policy));
      char out[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, v4.data(), out, sizeof out);
    }
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, text, v6.data()) == 1) {
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      const bool mapped = std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0;
      // The mapped prefix takes 96 bits, so keeping 24 of the IPv4 part means 120 in all.
      zeroFrom(v6, mapped ? 96 + ipv4Bits(policy) : 48);
      char out[INET6_ADDRSTRLEN];
      return inet_ntop(AF_INET6, v6.data(), out, sizeof out);
    }
  }
  const size_t dot = address.find('.');
  // "host.example.net" becomes "example.net"; "host" and "host." become "-".
  if (dot == std::string_view::npos || dot + 1 == address.size()) return "-";
  return std::string(address.substr(dot + 1));
}

}  // namespace hitloom::importer
