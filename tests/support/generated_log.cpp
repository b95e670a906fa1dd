/*
 * Makes a repeatable synthetic access log and reads a database's contents back as lines of text
 * that tests can compare. In GeneratedLog one generator state feeds every random choice, so
 * adding, dropping or moving a draw changes the rest of the log for a given seed. StoredRows has
 * joined build each select list in the engine's dialect, then sorts the rows itself.
 */
#include "generated_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace hitloom::testing {

std::string GeneratedLog(int count, int seed) {
  const char* agents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/116.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
  };
  // Unsigned arithmetic wraps, so a negative or large seed is well defined.
  uint32_t state = uint32_t(seed) * 2654435761u + 12345u;
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    // The low bits of a generator modulo 2^32 repeat after short cycles, so eight are dropped. The
    // result lies in 0 to n - 1, and n must not be 0.
    return (state >> 8) % n;
  };
  std::string log, previous;
  for (int i = 0; i < count; ++i) {
    if (!previous.empty() && next(50) == 0) {  // the same line again
      log += previous;
      continue;
    }
    // Lines are about ten seconds apart, and one in twenty jumps back ten minutes: i = 100 with a
    // draw of 1 gives 1001, printed as 00:16:41, or 401, printed as 00:06:41.
    int second = 10 * i + int(next(3)) - (next(20) == 0 ? 600 : 0);
    char time[64];
    std::snprintf(time, sizeof time, "%02d/Oct/2023:%02d:%02d:%02d +0200", 10 + second / 86400,
                  second / 3600 % 24, second / 60 % 60, second % 60);
    const uint32_t kind = next(10);
    std::string target = kind < 6   ? "/p/" + std::to_string(next(30))
                         : kind < 8 ? "/s/app" + std::to_string(next(3)) + ".css"
                                    : "/?q=" + std::to_string(next(5));
    // Only kind 7, a stylesheet, can get 304; the 404 draw is skipped when it does.
    const int status = kind == 7 && next(2) == 0 ? 304 : (next(15) == 0 ? 404 : 200);
    const char* method = next(25) == 0 ? "POST" : "GET";
    std::string line = "10.1." + std::to_string(next(4)) + "." + std::to_string(next(12)) +
                       " - - [" + time + "] \"" + method + " " + target + " HTTP/1.1\" " +
                       std::to_string(status) + " 512 \"" +
                       (next(4) == 0 ? "https://ref.example/" + std::to_string(next(3)) : "-") +
                       "\" \"" + agents[next(4)] + "\"\n";
    // Replaced only after all its draws; the unreadable line also becomes `previous`, so it can be
    // repeated too.
    if (next(60) == 0) line = "not a log line " + std::to_string(i) + "\n";
    log += line;
    previous = line;
  }
  return log;
}

namespace {

// The columns joined by '|' in the engine's SQL.
std::string joined(const TestDatabase& db, const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    // MySQL by default reads || as a logical OR, hence CONCAT_WS there: columns a and b give
    // CONCAT_WS('|', a, b), elsewhere a || '|' || b.
    if (!out.empty()) out += db.engine() == "mysql" ? ", " : " || '|' || ";
    out += c;
  }
  return db.engine() == "mysql" ? "CONCAT_WS('|', " + out + ")" : out;
}

}  // namespace

std::vector<std::string> StoredRows(const TestDatabase& db) {
  // Ids appear only in join conditions, never in the selected columns, so insertion order does not
  // show.
  const std::vector<std::pair<std::vector<std::string>, std::string>> queries = {
      {{"v.address", "u.value", "v.resource_views", "v.first_seen"},
       "visitors v JOIN user_agents u ON u.id = v.user_agent"},
      {{"path"}, "pages"},
      {{"value"}, "user_agents"},
      {{"v.address", "u.value", "e.time", "p.path", "e.status", "e.method", "e.query",
        "e.referrer"},
       "raw_log_entries e JOIN visitors v ON v.id = e.visitor JOIN user_agents u ON u.id = "
       "v.user_agent JOIN pages p ON p.id = e.page"},
      // Every line counted, by quarter hour and by key.
      {{"p.name", "c.bucket", "c.kind", "c.status", "c.method", "c.hits", "c.bytes"},
       "traffic_counts c JOIN properties p ON p.id = c.property"},
      {{"p.name", "k.bucket", "k.facet", "k.key", "k.detail", "k.hits", "k.pages", "k.partial",
        "k.bytes", "k.last_seen"},
       "traffic_keys k JOIN properties p ON p.id = k.property"},
  };
  std::vector<std::string> all;
  for (const auto& [columns, from] : queries) {
    const std::string query = "SELECT " + joined(db, columns) + " FROM " + from;
    std::vector<std::string> rows = db.Column(query);
    std::sort(rows.begin(), rows.end());
    // The heading is added even when a query returns no rows, which keeps the groups apart.
    all.push_back("-- " + query);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

int64_t EntryCount(const TestDatabase& db) {
  return std::stoll(db.Column("SELECT COUNT(*) FROM raw_log_entries").at(0));
}

}  // namespace hitloom::testing
