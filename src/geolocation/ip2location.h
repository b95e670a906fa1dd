#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

// True when `head`, the first bytes of a file (64 suffice), could start an IP2Location BIN file.
bool LooksLikeIp2Location(std::span<const uint8_t> head);

// A reader of IP2Location BIN files (IPv4 and IPv6 editions). The whole file is read into memory
// when opened, so later changes to the file do not matter. Lookup is const and may run on
// several threads at once.
class Ip2LocationLocator final : public Locator {
 public:
  // Reads the file at `path`. Fails when it cannot be read, when it belongs to another
  // IP2Location product, or when its layout is damaged (too short for its header, shorter than
  // its header says, or tables that reach past its end).
  static Result<std::unique_ptr<Locator>> Open(const std::string& path);

  // IPv4-mapped, 6to4 and Teredo IPv6 addresses are looked up as the IPv4 address they carry.
  // Every field holds kInvalidAddress when `address` is no valid address and kUnavailable when
  // the address lies in no range of the file; a field that the file does not have holds
  // kUnavailable. Fails only when the file's contents point outside the file (damage).
  Result<Location> Lookup(std::string_view address) const override;
  std::string_view Format() const override { return "IP2Location BIN"; }

  ~Ip2LocationLocator() override;

 private:
  struct Header;
  Ip2LocationLocator(std::vector<uint8_t> data, std::unique_ptr<Header> header);

  std::vector<uint8_t> data_;
  std::unique_ptr<Header> header_;
};

}  // namespace hitloom::geolocation
