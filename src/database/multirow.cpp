/*
 * Turns batches of rows and keys into a few large SQL statements and maps the results back to the
 * caller's order. The two find-or-make functions follow one path: convert the texts to the form
 * the engine stores, look up their ids, insert those not found, look these up again, and fill the
 * output by index. The insert yields only a row count, so the second look-up supplies the new ids.
 * The first look-up must come before the insert, because the map that holds a key decides the flag
 * in its result.
 */
#include "database/multirow.h"

#include <fmt/format.h>

namespace hitloom::database {
namespace {

// A bound on the bytes of the values bound to one statement, which keeps a statement of long
// referrers well inside the servers' packet limits.
constexpr size_t kBytesPerStatement = 1 << 20;

// The chunks of `rows` that fit one statement.
template <typename Row, typename Size>
std::vector<std::span<const Row>> chunks(std::span<const Row> rows, size_t maxRows, Size&& size) {
  std::vector<std::span<const Row>> out;
  size_t start = 0, bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t rowBytes = size(rows[i]);
    // The test i > start keeps a chunk from being empty, so a row above the byte limit still goes
    // out, alone. Two rows of 600000 bytes part here, as 1200000 exceeds 1048576.
    if (i > start && (i - start == maxRows || bytes + rowBytes > kBytesPerStatement)) {
      out.push_back(rows.subspan(start, i - start));
      start = i, bytes = 0;
    }
    bytes += rowBytes;
  }
  if (start < rows.size()) out.push_back(rows.subspan(start));
  return out;
}

// An estimate: the 8 added per value makes empty values count too, so a row of "/a" and "" weighs
// 18.
size_t rowSize(const std::vector<std::string>& row) {
  size_t n = 0;
  for (const std::string& v : row) n += v.size() + 8;
  return n;
}

// Runs one multi-row statement; returns the rows it stored.
int64_t insertChunk(Connection& conn, std::string_view table,
                    std::span<const std::string_view> columns,
                    std::span<const std::vector<std::string>> rows, bool skipDuplicates) {
  BoundStatement b(conn.sql());
  std::string sql = "(";
  for (size_t c = 0; c < columns.size(); ++c)
    sql += fmt::format("{}\"{}\"", c ? ", " : "", columns[c]);
  sql += ") VALUES ";
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    // Numbering runs on across rows: with two columns the first row gets :p0 and :p1, the second
    // :p2 and :p3. Each row must hold as many values as there are columns.
    for (size_t c = 0; c < rows[r].size(); ++c) sql += (c ? ", " : "") + b.Bind(rows[r][c]);
    sql += ")";
  }
  sql = skipDuplicates ? conn.engine().InsertSkippingConflicts(table, sql)
                       : fmt::format("INSERT INTO \"{}\" {}", table, sql);
  soci::statement& st = b.Prepare(sql);
  st.execute(true);
  int64_t stored = st.get_affected_rows();
  // If 500 rows were sent and 480 stored, all 20 refusals must prove to be duplicates. MySQL
  // answers this from the warnings of the last statement, so no other may run in between.
  if (skipDuplicates) {
    if (auto refusal = conn.RefusalsOtherThanDuplicates(int64_t(rows.size()) - stored))
      throw soci::soci_error(*refusal);
  }
  return stored;
}

}  // namespace

// Empty input runs no statement and returns 0. A throw from a later chunk leaves the earlier ones
// executed, so undoing them is up to the caller's transaction.
int64_t InsertRows(Connection& conn, std::string_view table,
                   std::span<const std::string_view> columns,
                   std::span<const std::vector<std::string>> rows, bool skipDuplicates) {
  int64_t stored = 0;
  for (auto chunk : chunks(rows, kRowsPerStatement, rowSize))
    stored += insertChunk(conn, table, columns, chunk, skipDuplicates);
  return stored;
}

std::unordered_map<std::string, int64_t> IdsByText(Connection& conn, std::string_view table,
                                                   std::string_view column,
                                                   std::span<const std::string> values) {
  std::unordered_map<std::string, int64_t> ids;
  const Engine& engine = conn.engine();
  for (size_t start = 0; start < values.size(); start += kKeysPerLookup) {
    auto chunk = values.subspan(start, std::min(kKeysPerLookup, values.size() - start));
    BoundStatement b(conn.sql());
    // The vectors' size is the most rows one fetch returns, and they are registered in the order
    // of the selected columns.
    std::vector<long long> rowIds(kKeysPerLookup);
    std::vector<std::string> texts(kKeysPerLookup);
    std::vector<soci::indicator> inds(kKeysPerLookup);
    b.statement().exchange(soci::into(rowIds));
    b.statement().exchange(soci::into(texts, inds));
    // Where the unique index is over a digest of the text, the digests select and the texts are
    // compared here.
    std::string sql = fmt::format("SELECT \"id\", \"{}\" FROM \"{}\" WHERE {} IN (", column, table,
                                  engine.IndexedText(fmt::format("\"{}\"", column)));
    for (size_t i = 0; i < chunk.size(); ++i)
      sql += (i ? ", " : "") + engine.IndexedText(b.Bind(chunk[i]));
    // Ascending order matters to the emplace below, which ignores a key already present: of ids 4
    // and 9 with one text, 4 enters first.
    sql += ") ORDER BY \"id\"";
    soci::statement& st = b.Prepare(sql);
    st.execute();
    while (st.fetch()) {
      for (size_t i = 0; i < rowIds.size(); ++i) {
        // A null text is keyed as an empty one; without an indicator SOCI throws on a null.
        std::string key = inds[i] == soci::i_null ? std::string() : texts[i];
        ids.emplace(std::move(key), rowIds[i]);  // keeps the lowest id
      }
      // SOCI shrinks the vectors to the rows it fetched and takes their size as the next batch's
      // limit, so they are restored to full size.
      rowIds.resize(kKeysPerLookup), texts.resize(kKeysPerLookup), inds.resize(kKeysPerLookup);
    }
  }
  return ids;
}

// With A stored as 7 and B new as 12, the values A, B, B give {7, false}, {12, true}, {12, true}.
std::vector<FoundRow> FindOrMakeUserAgentsInBulk(Connection& conn,
                                                 std::span<const std::string_view> values,
                                                 const MakeUserAgent& makeStruct) {
  std::vector<FoundRow> out(values.size());
  auto text = [&](std::string_view v) { return conn.engine().StorableText(v); };
  std::vector<std::string> keys;
  for (std::string_view v : values) keys.push_back(text(v));
  auto ids = IdsByText(conn, "user_agents", "value", keys);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> missing;
  for (size_t i = 0; i < values.size(); ++i) {
    if (ids.contains(keys[i])) continue;
    // The parser gets the value as given, not its stored form, and runs only for values not found.
    UserAgent r = makeStruct(values[i]);
    rows.push_back({keys[i], text(r.OperatingSystem), text(r.OperatingSystemVersion),
                    text(r.Browser), text(r.BrowserVersion), text(r.DeviceType), text(r.DeviceArch),
                    text(r.DeviceBits)});
    missing.push_back(keys[i]);
  }
  static constexpr std::string_view kColumns[] = {
      "value",       "operating_system", "operating_system_version",
      "browser",     "browser_version",  "device_type",
      "device_arch", "device_bits"};
  // Another writer may have stored some meanwhile: those are skipped, then read like the rest.
  InsertRows(conn, "user_agents", kColumns, rows, true);
  // Reads by text, so it finds rows whichever writer stored them; they too are flagged true.
  auto made = IdsByText(conn, "user_agents", "value", missing);
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto it = ids.find(keys[i]); it != ids.end()) {
      out[i] = {it->second, false};
    } else if (auto m = made.find(keys[i]); m != made.end()) {
      out[i] = {m->second, true};
    } else {
      throw soci::soci_error(fmt::format("user agent {} was neither found nor stored", i));
    }
  }
  return out;
}

// Takes the same steps as the user agents, but the path is the whole row, so nothing is parsed.
std::vector<FoundRow> FindOrMakePagesInBulk(Connection& conn,
                                            std::span<const std::string_view> paths) {
  std::vector<FoundRow> out(paths.size());
  std::vector<std::string> keys;
  for (std::string_view p : paths) keys.push_back(conn.engine().StorableText(p));
  auto ids = IdsByText(conn, "pages", "path", keys);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> missing;
  for (const std::string& key : keys) {
    if (ids.contains(key)) continue;
    rows.push_back({key});
    missing.push_back(key);
  }
  static constexpr std::string_view kColumns[] = {"path"};
  InsertRows(conn, "pages", kColumns, rows, true);
  auto made = IdsByText(conn, "pages", "path", missing);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (auto it = ids.find(keys[i]); it != ids.end()) {
      out[i] = {it->second, false};
    } else if (auto m = made.find(keys[i]); m != made.end()) {
      out[i] = {m->second, true};
    } else {
      // Reached when a key is in neither map, as when the text read back differs from the key.
      throw soci::soci_error(fmt::format("page {} was neither found nor stored", i));
    }
  }
  return out;
}

}  // namespace hitloom::database
