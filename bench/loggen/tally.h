#pragma once

// What the generator wrote, added up as the traffic reports count it, by the generator's own
// knowledge of each line (who sent it, whether it asked for a page): the figures a test expects
// of an import of the log, written as JSON by --counts.

#include <cstdint>
#include <map>
#include <string>

namespace loggen {

// Who sent a line, as the generator chose it.
struct Sender {
  bool bot = false;
  std::string name;      // a bot's name, as the crawler table names it
  std::string category;  // its category's name ("AI crawler (training)")
  bool tool = false;     // a library or tool rather than a crawler
};

struct Sums {
  int64_t hits = 0, pages = 0, partial = 0, bytes = 0, lastSeen = 0;
  void add(int64_t when, bool page, bool part, int64_t size) {
    hits += 1;
    pages += page;
    partial += part;
    bytes += size;
    if (when > lastSeen) lastSeen = when;
  }
};

class Tally {
 public:
  // Paths whose last segment ends with one of these are pages, beside those without a dot.
  explicit Tally(std::string pageExtension) : pageExtension_(std::move(pageExtension)) {}

  // One written line: its time, the request ("GET /a?b HTTP/1.1"), status, bytes, referrer and
  // sender.
  void Add(int64_t when, const std::string& request, int status, int64_t bytes,
           const std::string& referrer, const Sender& sender);

  // The figures as one JSON object; days are local calendar days "YYYY-MM-DD".
  std::string Json() const;

 private:
  bool isPage(const std::string& path) const;

  std::string pageExtension_;
  std::map<std::string, Sums> days_, kinds_, statuses_, methods_, crawlers_, fileTypes_, downloads_;
  std::map<std::string, std::map<std::string, Sums>> dayKinds_, dayClasses_, notFound_,
      serverErrors_;
  std::map<std::string, std::string> categories_;
};

}  // namespace loggen
