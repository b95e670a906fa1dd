/*
 * Builds a table from normalized property names to positions in a list of ids, then looks up the
 * host of each line in it. New fills table and list together, so a name's value indexes its id,
 * and both New and Route pass names through Normalize, which makes them comparable. Hosts that
 * miss go into a second, size-limited table of counts, which UnknownSummary ranks.
 */
#include "importer/by_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/escape.h"

namespace hitloom::importer {

Result<HostRouter> HostRouter::New(const std::vector<database::Property>& properties) {
  HostRouter router;
  for (const database::Property& p : properties) {
    // The index is read before the id is pushed, so it is the place that id will take. On a
    // duplicate, emplace keeps the earlier entry and `named` points to it.
    auto [named, added] = router.byName_.emplace(Normalize(p.Name), uint32_t(router.ids_.size()));
    if (added) {
      router.ids_.push_back(p.ID);
      continue;
    }
    const int64_t otherId = router.ids_[named->second];
    auto other = std::ranges::find(properties, otherId, &database::Property::ID);
    return Fail(Error::InvalidInput(fmt::format(
        "the properties '{}' and '{}' name the same host (they differ only in letter case, a "
        "port or a final dot), so --by-host cannot tell which of them a line is for",
        EscapeControlBytes(other->Name), EscapeControlBytes(p.Name))));
  }
  return router;
}

std::string HostRouter::Normalize(std::string_view host) {
  // A port follows the last colon, unless that colon is inside an IPv6 address's brackets or
  // the host is a bare IPv6 address (more than one colon).
  size_t colon = host.rfind(':');
  // In "a.example:80" the first and last colon are both at 9, so the port is cut; in "::1" they
  // are at 0 and 1, so it stays whole.
  if (colon != std::string_view::npos) {
    bool bracketed = host.front() == '[' && host.find(']') < colon;
    bool bareV6 = !bracketed && host.find(':') != colon;
    if (!bareV6) host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<uint32_t> HostRouter::Route(std::string_view host) {
  scratch_ = Normalize(host);
  if (auto found = byName_.find(scratch_); found != byName_.end()) return found->second;
  ++unknown_;
  // Hosts such as ":80" or "." also normalize to nothing and are counted here.
  if (scratch_.empty()) scratch_ = "(none)";
  if (auto known = unknownHosts_.find(scratch_); known != unknownHosts_.end()) {
    ++known->second;
  } else if (unknownHosts_.size() < kMaxDistinctUnknown) {
    unknownHosts_.emplace(scratch_, 1);
  } else {
    ++otherUnknown_;
  }
  return std::nullopt;
}

std::string HostRouter::UnknownSummary(size_t count) const {
  std::vector<std::pair<std::string_view, int64_t>> hosts(unknownHosts_.begin(),
                                                          unknownHosts_.end());
  auto first = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  size_t shown = std::min(count, hosts.size());
  // The tie by name keeps the order independent of the hash table's.
  std::partial_sort(hosts.begin(), hosts.begin() + shown, hosts.end(), first);
  std::vector<std::string> parts;
  for (size_t i = 0; i < shown; ++i)
    parts.push_back(fmt::format("{} ({})", EscapeControlBytes(hosts[i].first), hosts[i].second));
  if (otherUnknown_ > 0) parts.push_back(fmt::format("other hosts ({})", otherUnknown_));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace hitloom::importer
