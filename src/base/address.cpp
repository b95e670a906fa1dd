/*
 * Reads IP addresses, host names and address ranges from text, and works out which client a
 * forwarded request came from. Both families share one byte array, IPv4 using its first four
 * bytes, with the v4 flag telling them apart. ParseIpAddress is the strict base; ReadClientField
 * adds tolerance for lists, brackets, ports and zones around it. Ranges are kept with the bits
 * past their prefix cleared, which lets Contains test membership by masking and comparing.
 * ForwardedClient combines the two, reading each address leniently and checking it against the
 * trusted ranges.
 */
#include "base/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace hitloom {
namespace {

constexpr size_t npos = std::string_view::npos;

// Octets are read as decimal even with leading zeros, so "010" is 10 and not octal 8.
std::optional<IpAddress> parseV4(std::string_view text) {
  IpAddress out;
  out.v4 = true;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t digits = 0;
    unsigned value = 0;
    // A few leading zeros are read past; more digits than "000255" have is no octet.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
      value = value * 10 + unsigned(text[pos++] - '0');
      ++digits;
    }
    // Six digits at most keep the value below a million, so it cannot overflow before this check.
    if (digits == 0 || value > 255) return std::nullopt;
    out.bytes[octet] = uint8_t(value);
  }
  // Anything after the fourth octet, a port included, makes the text no address; callers strip
  // ports first.
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<IpAddress> parseV6(std::string_view text) {
  // The zone names the server's interface, nothing of the client's address.
  if (size_t percent = text.find('%'); percent != npos) {
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.size() > 32) return std::nullopt;
    for (char c : zone)
      if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == ']' || c == 0x7f)
        return std::nullopt;
    text = text.substr(0, percent);
  }
  // At most 45 bytes pass, so the zero-filled buffer still ends in the terminator inet_pton needs.
  if (text.size() < 2 || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  IpAddress out;
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  return out;
}

// "[v6]", "[v6]:port"; nullopt when `text` is not bracketed so.
std::optional<std::string_view> unbracket(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  size_t close = text.find(']');
  if (close == npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Only a port may follow the bracket: "[v6]:443" passes, "[v6]x" does not.
  if (!rest.empty() && !(rest.front() == ':' && AllAsciiDigits(rest.substr(1))))
    return std::nullopt;
  return text.substr(1, close - 1);
}

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The text of a field without its port: "192.0.2.7:5678", "host.example:80".
std::string_view withoutPort(std::string_view text) {
  size_t colon = text.find(':');
  // A second colon means unbracketed IPv6, where a last group such as ":80" is part of the address
  // and must not be cut off.
  if (colon == npos || colon == 0 || text.find(':', colon + 1) != npos) return text;
  if (!AllAsciiDigits(text.substr(colon + 1)) || text.size() - colon - 1 > 5) return text;
  return text.substr(0, colon);
}

}  // namespace

bool IpAddress::IsMappedV4() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !v4 && std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

std::string IpAddress::ToString() const {
  char out[INET6_ADDRSTRLEN] = {};
  // The buffer fits the longest text of either family, so inet_ntop has no reason to return null
  // here.
  if (v4) return inet_ntop(AF_INET, bytes.data(), out, sizeof out);
  return inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
}

// Clears every bit from position `keep` on, counted from the top of the first byte. Keeping 20
// bits leaves two whole bytes and the upper half of the third, so a third byte of 200 becomes 192
// and the fourth becomes 0. A negative `keep` clears everything; one at or above the width changes
// nothing.
IpAddress IpAddress::KeepingBits(int keep) const {
  IpAddress out = *this;
  const int total = v4 ? 32 : 128;
  for (int bit = std::max(keep, 0); bit < total; ++bit)
    out.bytes[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  return out;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // IPv6 text has a colon and IPv4 text has none, so a colon settles the family; IPv4 with a port
  // therefore fails here.
  if (text.find(':') != npos) return parseV6(text);
  return parseV4(text);
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  bool lastAllDigits = false;
  // `<=` gives a trailing dot one more round, in which the empty label is refused.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == npos ? npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!isLabelByte(c)) return false;
    lastAllDigits = AllAsciiDigits(label);
    if (dot == npos) break;
    start = dot + 1;
  }
  // A numeric last label marks a failed IPv4 address, such as one with an octet of 300, rather
  // than a name.
  return !lastAllDigits;
}

ClientField ReadClientField(std::string_view field) {
  ClientField out;
  // Fields that turn out to be neither address nor host name keep their text exactly as given,
  // untrimmed.
  out.text = field;
  std::string_view text = Trim(field, kBlanks);
  // A list names the client first (and its proxies after it).
  if (size_t comma = text.find(','); comma != npos)
    text = TrimRight(text.substr(0, comma), kBlanks);
  // The zone names the server's interface, nothing of the client.
  auto withoutZone = [](std::string_view v6) { return v6.substr(0, v6.find('%')); };
  if (auto inside = unbracket(text)) {
    if (auto address = parseV6(*inside)) {
      out = {ClientField::Kind::kAddress, withoutZone(*inside), *address};
    }
    // Brackets are for IPv6 alone, so other content is not tried as IPv4 or as a name.
    return out;
  }
  // Tried before the port is cut, so that unbracketed IPv6 is recognised whole.
  if (auto address = ParseIpAddress(text)) {
    out = {ClientField::Kind::kAddress, withoutZone(text), *address};
    return out;
  }
  std::string_view bare = withoutPort(text);
  // A fully qualified name may end in a dot, which IsHostName would refuse. The port has to go
  // first for the dot to be last, as in "host.example.:80".
  if (bare.size() > 1 && bare.back() == '.') bare.remove_suffix(1);
  if (auto address = parseV4(bare)) {
    out = {ClientField::Kind::kAddress, bare, *address};
  } else if (IsHostName(bare)) {
    out.kind = ClientField::Kind::kHostName;
    out.text = bare;
  }
  return out;
}

bool IpRange::Contains(const IpAddress& address) const {
  IpAddress a = address;
  // A mapped IPv4 address is the IPv4 address for ranges of either family.
  if (base.v4 && a.IsMappedV4()) {
    // Moves the last four bytes to the front and zeroes the rest, giving the layout parseV4
    // produces, so that masking and comparing work on the right bytes.
    a.v4 = true;
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
  }
  if (a.v4 != base.v4) return false;
  // Works only while `base` has no bits set past `prefix`; otherwise no address could equal it.
  // ParseIpRange enforces this.
  return a.KeepingBits(prefix) == base;
}

Result<IpRange> ParseIpRange(std::string_view text) {
  std::string_view addressText = text, prefixText;
  if (size_t slash = text.find('/'); slash != npos) {
    addressText = text.substr(0, slash);
    prefixText = text.substr(slash + 1);
  }
  auto address = ParseIpAddress(addressText);
  // parseV6 drops a zone without a word, so it is refused here: a range cannot be limited to an
  // interface.
  if (!address || addressText.find('%') != npos)
    return Fail(fmt::format("\"{}\" is not an IPv4 or IPv6 address or range", text));
  const int bits = address->v4 ? 32 : 128;
  int prefix = bits;
  if (text.find('/') != npos) {
    // The length test comes before stoi so that a long run of digits cannot overflow and throw.
    if (!AllAsciiDigits(prefixText) || prefixText.size() > 3 ||
        std::stoi(std::string(prefixText)) > bits)
      return Fail(fmt::format("\"{}\": the prefix length must be 0 to {}", text, bits));
    prefix = std::stoi(std::string(prefixText));
  }
  IpRange range{address->KeepingBits(prefix), prefix};
  // Stray low bits are reported instead of being masked off, since the writer may have meant a
  // single address or a longer prefix. The message names the range the prefix would give.
  if (!(range.base == *address)) {
    return Fail(fmt::format("\"{}\" has bits set past its prefix; the range is {}/{}", text,
                            range.base.ToString(), prefix));
  }
  return range;
}

// All or nothing: the first bad entry fails the whole list. Commas and whitespace separate in any
// number, and a text without entries gives an empty list.
Result<std::vector<IpRange>> ParseIpRanges(std::string_view text) {
  std::vector<IpRange> ranges;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (kAsciiSpace.Has(text[pos]) || text[pos] == ',')) ++pos;
    size_t end = pos;
    while (end < text.size() && !kAsciiSpace.Has(text[end]) && text[end] != ',') ++end;
    if (end == pos) break;
    auto range = ParseIpRange(text.substr(pos, end - pos));
    if (!range) return Fail(range.error());
    ranges.push_back(*range);
    pos = end;
  }
  return ranges;
}

// Returns a view into `forwardedFor`, trimmed but otherwise as written, so a port or brackets may
// still be on it. With entries A, B, C and only C trusted, C is passed over and B returned; A is
// not looked at, because B could have written it.
std::optional<std::string_view> ForwardedClient(std::string_view client,
                                                std::string_view forwardedFor,
                                                const std::vector<IpRange>& trusted) {
  if (trusted.empty()) return std::nullopt;
  auto isTrusted = [&trusted](const IpAddress& a) {
    for (const IpRange& r : trusted)
      if (r.Contains(a)) return true;
    return false;
  };
  ClientField logged = ReadClientField(client);
  // The header counts only if the logged peer is itself a trusted proxy; anyone else could send
  // whatever they like in it.
  if (logged.kind != ClientField::Kind::kAddress || !isTrusted(logged.address)) return std::nullopt;
  forwardedFor = Trim(forwardedFor, kBlanks);
  if (forwardedFor.empty() || forwardedFor == "-") return std::nullopt;
  // From the right: each trusted proxy vouches for the address before it.
  std::vector<std::string_view> members;
  for (size_t pos = 0;;) {
    size_t comma = forwardedFor.find(',', pos);
    members.push_back(Trim(forwardedFor.substr(pos, comma == npos ? npos : comma - pos), kBlanks));
    if (comma == npos) break;
    pos = comma + 1;
  }
  for (size_t i = members.size(); i-- > 0;) {
    ClientField read = ReadClientField(members[i]);
    // An entry that is no address breaks the chain, and what stands left of it has nobody to vouch
    // for it.
    if (read.kind != ClientField::Kind::kAddress) return std::nullopt;
    // When every entry is trusted, the leftmost one is the furthest known origin and is returned.
    if (!isTrusted(read.address) || i == 0) return members[i];
  }
  return std::nullopt;
}

}  // namespace hitloom
