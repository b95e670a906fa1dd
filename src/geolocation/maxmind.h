#pragma once

#include <maxminddb.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

// True when `tail`, the last bytes of a file (128 KiB suffice), holds the metadata marker that
// ends every MaxMind DB file.
bool LooksLikeMaxMind(std::span<const uint8_t> tail);

// A reader of MaxMind DB files through libmaxminddb. The file is copied whole into a sealed
// memory file when it is opened, and libmaxminddb maps the copy: rewriting or truncating the file
// meanwhile (an updater at work) changes nothing for this reader. Lookup is const and may run on
// several threads at once.
class MaxMindLocator final : public Locator {
 public:
  // Opens the file at `path`. Fails, naming the file, when libmaxminddb cannot open it or finds
  // its metadata or search tree damaged.
  static Result<std::unique_ptr<Locator>> Open(const std::string& path);

  // IPv4-mapped IPv6 addresses are looked up as the IPv4 address they carry.
  Result<Location> Lookup(std::string_view address) const override;
  std::string_view Format() const override { return "MaxMind DB"; }

  ~MaxMindLocator() override;

 private:
  MaxMindLocator() = default;

  MMDB_s db_{};
  std::string path_;
};

}  // namespace hitloom::geolocation
