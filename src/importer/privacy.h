#pragma once

// What an import keeps of a visitor's address.

#include <string>
#include <string_view>

#include "base/error.h"

namespace hitloom::importer {

enum class AddressPolicy {
  kKeep,        // the address as the log has it
  kTruncate,    // IPv4 with its last octet zeroed (/24), IPv6 with its last 80 bits zeroed (/48)
  kTruncate16,  // IPv4 with its last two octets zeroed (/16); IPv6 as kTruncate
};

// "keep", "truncate" or "truncate16"; anything else fails naming the three.
Result<AddressPolicy> ParseAddressPolicy(std::string_view text);

// The address to store under `policy`. An IPv4-mapped IPv6 address is cut as its IPv4 address
// and keeps its form. A text that is no address (a host name that the web server looked up) keeps
// only its part from the first dot on, the name of the network rather than of the machine, or
// becomes "-" when it has no dot. kKeep returns the text unchanged.
std::string CutAddress(std::string_view address, AddressPolicy policy);

}  // namespace hitloom::importer
