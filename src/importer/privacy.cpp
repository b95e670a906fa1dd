/*
 * Turns a log line's client field into the text to store for it, under a policy parsed from a
 * word. StoredAddress reads the field first and returns early for kKeep; otherwise it masks an
 * address, shortens a host name, or falls through to a hash.
 */
#include "importer/privacy.h"

#include <fmt/format.h>

#include "base/address.h"

namespace hitloom::importer {
namespace {

int ipv4Bits(AddressPolicy policy) { return policy == AddressPolicy::kTruncate16 ? 16 : 24; }

// FNV-1a over the bytes, then a finalizer that spreads every input bit over the whole word:
// stable across builds and machines, as stored values must be.
uint64_t hash64(std::string_view value) {
  // Changing a constant or step here gives values already stored a different pseudonym.
  uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : value) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

}  // namespace

Result<AddressPolicy> ParseAddressPolicy(std::string_view text) {
  if (text == "keep") return AddressPolicy::kKeep;
  if (text == "truncate") return AddressPolicy::kTruncate;
  if (text == "truncate16") return AddressPolicy::kTruncate16;
  return Fail(fmt::format("unknown address policy \"{}\" (keep, truncate or truncate16)", text));
}

std::string Pseudonym(std::string_view value) { return fmt::format("#{:016x}", hash64(value)); }

std::string_view StoredAddress(std::string_view field, AddressPolicy policy, std::string& scratch) {
  const ClientField client = ReadClientField(field);
  if (policy == AddressPolicy::kKeep) return client.text;
  switch (client.kind) {
    case ClientField::Kind::kAddress: {
      const IpAddress& a = client.address;
      // A mapped address has its IPv4 part in the last 32 of 128 bits, so kTruncate keeps 96 + 24
      // = 120 bits; keeping 48 would wipe that part.
      const int keep = a.v4 ? ipv4Bits(policy) : a.IsMappedV4() ? 96 + ipv4Bits(policy) : 48;
      scratch = a.KeepingBits(keep).ToString();
      return scratch;
    }
    case ClientField::Kind::kHostName:
      if (size_t dot = client.text.find('.'); dot != std::string_view::npos)
        return client.text.substr(dot + 1);
      break;
    case ClientField::Kind::kOther:
      break;
  }
  scratch = Pseudonym(client.text);
  return scratch;
}

std::string CutAddress(std::string_view field, AddressPolicy policy) {
  std::string scratch;
  // Copied because the view may point into `scratch`, which ends with this call.
  return std::string(StoredAddress(field, policy, scratch));
}

}  // namespace hitloom::importer
