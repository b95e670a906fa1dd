/*
 * Recognises a log by the SHA-256 of its first bytes and moves its ledger row forward as more of
 * it is stored. The lookup that asks the database and the one over rows loaded earlier both cut
 * the head to kLogHeadBytes and leave the choice to `match`, so they judge a log alike. An entry
 * without a matching row keeps its default one. Record replaces digest, length and position
 * together, so a log that has grown is known by its longer start from then on.
 */
#include "importer/ledger.h"

#include <openssl/sha.h>

#include <algorithm>

namespace hitloom::importer {
namespace {

// SHA-256, in hexadecimal: logs are written by whoever sends requests, so two logs must not
// be made to look alike.
std::string digestOf(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof sum);
  for (unsigned char c : sum) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

}  // namespace

// An empty start would fit every text, so it matches nothing. "GET /a" and "GET /a HTTP" have 6
// bytes to compare and count as one start.
bool SameLogStart(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const size_t common = std::min(a.size(), b.size());
  return a.substr(0, common) == b.substr(0, common);
}

const database::LedgerRow* LedgerEntry::match(std::span<const database::LedgerRow> rows,
                                              std::string_view head) {
  // A row of a log that was shorter then is this log when its digest is that of as many of
  // these bytes; the longest such start is the surest.
  const database::LedgerRow* best = nullptr;
  std::vector<std::pair<int64_t, std::string>> digests;  // by length, computed once each
  auto digestAt = [&](int64_t length) -> const std::string& {
    for (const auto& [l, d] : digests)
      if (l == length) return d;
    // The reference points into `digests` and holds until the next emplace_back, so it must be
    // compared at once, as the loop below does.
    return digests.emplace_back(length, digestOf(head.substr(0, size_t(length)))).second;
  };
  for (const database::LedgerRow& row : rows) {
    // With a head of 300 bytes, a row of 200 is checked against the digest of the first 200, while
    // a row of 4096 cannot be checked and is passed over.
    if (row.HeadLength <= 0 || row.HeadLength > int64_t(head.size())) continue;
    if (best != nullptr && row.HeadLength <= best->HeadLength) continue;
    if (digestAt(row.HeadLength) == row.Head) best = &row;
  }
  return best;
}

Result<LedgerEntry> LedgerEntry::Find(database::Operations& db, int64_t property,
                                      std::string_view head) {
  head = head.substr(0, kLogHeadBytes);
  LedgerEntry entry(property);
  if (head.empty()) return entry;
  auto rows = db.LedgerRows(property, digestOf(head), int64_t(head.size()));
  if (!rows) return Fail(rows.error().Wrap("reading the import ledger"));
  if (const database::LedgerRow* row = match(*rows, head)) entry.row_ = *row;
  return entry;
}

Result<Ledger> Ledger::Load(database::Operations& db, int64_t property) {
  Ledger ledger(property);
  auto rows = db.LedgerRows(property, "", INT64_MAX);
  if (!rows) return Fail(rows.error().Wrap("reading the import ledger"));
  ledger.rows_ = std::move(*rows);
  return ledger;
}

LedgerEntry Ledger::Find(std::string_view head) const {
  head = head.substr(0, kLogHeadBytes);
  LedgerEntry entry(property_);
  if (const database::LedgerRow* row = LedgerEntry::match(rows_, head)) entry.row_ = *row;
  return entry;
}

Result<void> LedgerEntry::Record(database::Transaction& tx, std::string_view head, int64_t readTo) {
  head = head.substr(0, kLogHeadBytes);
  if (head.empty()) return {};
  // Changes go to a copy, so that a failed write leaves row_ as it was.
  database::LedgerRow row = row_;
  row.Head = digestOf(head);
  row.HeadLength = int64_t(head.size());
  row.ReadTo = readTo;
  auto written = tx.WriteLedgerRow(property_, row);
  if (!written) return Fail(written.error().Wrap("writing the import ledger"));
  // Keeping the ID lets the next Record hand over the same row again.
  row.ID = *written;
  row_ = std::move(row);
  return {};
}

}  // namespace hitloom::importer
