// Fuzz target of the client-field reader, the range reader and the choice of the client behind
// trusted proxies. Input: a client field, a line feed, an X-Forwarded-For header, a line feed,
// trusted ranges. What must hold besides "no crash":
// - a field read as an address or host name names a part of the field itself;
// - an address's canonical text reads back as the same address;
// - an address cut to a prefix is inside every range of that prefix around it;
// - the client chosen behind proxies is a member of the header that reads as an address, and
//   none is chosen unless the logged client is trusted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/address.h"

namespace {

using namespace hitloom;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "address %.*s: %.*s\n", int(input.size()), input.data(), int(what.size()),
               what.data());
  std::abort();
}

bool trusted(const IpAddress& a, const std::vector<IpRange>& ranges) {
  for (const IpRange& r : ranges)
    if (r.Contains(a)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string_view field = input.substr(0, first);
  std::string_view forwarded, rangesText;
  if (first != std::string_view::npos) {
    const std::string_view rest = input.substr(first + 1);
    const size_t second = rest.find('\n');
    forwarded = rest.substr(0, second);
    if (second != std::string_view::npos) rangesText = rest.substr(second + 1);
  }

  const ClientField read = ReadClientField(field);
  if (read.kind != ClientField::Kind::kOther &&
      (read.text.data() < field.data() ||
       read.text.data() + read.text.size() > field.data() + field.size()))
    fail("the text read lies outside the field", input);
  if (read.kind == ClientField::Kind::kHostName && !IsHostName(read.text))
    fail("a host name that is none", input);
  if (read.kind == ClientField::Kind::kAddress) {
    const std::string canonical = read.address.ToString();
    auto again = ParseIpAddress(canonical);
    if (!again || !(*again == read.address)) fail("the canonical text reads otherwise", input);
    for (int prefix : {0, 16, 24, 48, 96, 120}) {
      if (read.address.v4 && prefix > 32) continue;
      const IpAddress cut = read.address.KeepingBits(prefix);
      auto range = ParseIpRange(cut.ToString() + "/" + std::to_string(prefix));
      if (!range) fail("a cut address makes no range", input);
      if (!range->Contains(read.address) && !(read.address.IsMappedV4() && range->base.v4))
        fail("a range does not contain the address it was cut from", input);
    }
  }

  auto ranges = ParseIpRanges(rangesText);
  if (!ranges) return 0;
  if (auto chosen = ForwardedClient(field, forwarded, *ranges)) {
    if (chosen->data() < forwarded.data() ||
        chosen->data() + chosen->size() > forwarded.data() + forwarded.size())
      fail("the client chosen is not of the header", input);
    if (ReadClientField(*chosen).kind != ClientField::Kind::kAddress)
      fail("the client chosen is no address", input);
    if (read.kind != ClientField::Kind::kAddress || !trusted(read.address, *ranges))
      fail("an untrusted client's header was read", input);
  }
  return 0;
}
