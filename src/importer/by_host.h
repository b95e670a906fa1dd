#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "database/records.h"

namespace hitloom::importer {

// Sends each line of a log of many virtual hosts to the property named as its host. Hosts are
// compared without letter case, without a port and without a final dot. A host with no
// property is counted, never made a property: the client chooses what its Host header says.
// Used by one thread.
class HostRouter {
 public:
  // Fails when two properties have names that Normalize makes one ("Example.com" and
  // "example.com"): one of them would never get a line.
  static Result<HostRouter> New(const std::vector<database::Property>& properties);

  // The number of the host's property in PropertyIds(), or nullopt (counted as unknown).
  std::optional<uint32_t> Route(std::string_view host);
  const std::vector<int64_t>& PropertyIds() const { return ids_; }

  int64_t Unknown() const { return unknown_; }
  // The most frequent unknown hosts with their counts, most first (ties by name): at most
  // `count` of them, "a.example (12), b.example (3)"; hosts beyond the distinct ones counted
  // ("other hosts") close the list when there were any.
  std::string UnknownSummary(size_t count = 10) const;

  // "Example.COM:8080" -> "example.com"; "[2001:db8::1]:443" -> "[2001:db8::1]".
  static std::string Normalize(std::string_view host);

  // Distinct unknown hosts counted by name at most; the rest are counted together, so a log
  // of made-up hosts cannot grow memory without bound.
  static constexpr size_t kMaxDistinctUnknown = 10000;

 private:
  HostRouter() = default;

  std::unordered_map<std::string, uint32_t> byName_;
  std::vector<int64_t> ids_;
  std::unordered_map<std::string, int64_t> unknownHosts_;
  int64_t unknown_ = 0, otherUnknown_ = 0;
  std::string scratch_;
};

}  // namespace hitloom::importer
