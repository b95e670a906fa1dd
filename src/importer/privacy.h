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

// The address to store of a client field under `policy`. The field is read as an address
// first (ReadClientField: its port, brackets, zone, list and final dot go under every policy),
// then as a host name. kKeep stores that address or name as written. The cuts store an address
// cut (an IPv4-mapped IPv6 address as its IPv4 address, keeping its form), and of a host name
// that the web server looked up its part from the first dot on, the name of the network rather
// than of the machine. A value that is neither, or a name of one label, is stored as its
// Pseudonym. The result views `field` or `scratch`.
std::string_view StoredAddress(std::string_view field, AddressPolicy policy, std::string& scratch);

// StoredAddress as a string of its own.
std::string CutAddress(std::string_view field, AddressPolicy policy);

// "#" and 16 hex digits of a hash of `value`: the same value gives the same text, distinct
// values distinct ones (short of a 64-bit collision), and the text shows nothing of the value.
// No address or host name begins with "#", so it is never taken for one.
std::string Pseudonym(std::string_view value);

}  // namespace hitloom::importer
