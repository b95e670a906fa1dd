#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/error.h"
#include "database/database.h"
#include "importer/from_stdin.h"
#include "importer/parser/format.h"

namespace hitloom::importer {

struct FollowOptions {
  std::string file;          // the log to follow; empty for standard input, followed to its end
  parser::LogFormat format;  // combined unless chosen
  // Lines read are committed at most this often, and sooner when kCommitBatches batches wait.
  std::chrono::milliseconds commitInterval{std::chrono::seconds(5)};
  AddressPolicy addresses = AddressPolicy::kKeep;  // what is stored of each visitor's address
  std::vector<IpRange> trustedProxies;             // proxies whose X-Forwarded-For names the client
  bool fromStart = false;  // the file is read from its start even where the ledger knows it
  ImportRules rules;                               // as an import's
};

// Batches read while the earlier ones wait to be committed (the database is away, or slow).
// With batches of at most 8,192 items or 1 MiB of text this holds about 1M lines; beyond it
// reading pauses until a commit succeeds, so no line is lost and memory stays bounded.
inline constexpr size_t kMaxWaitingBatches = 128;
// A commit is made as soon as this many full batches wait, however recent the last one.
inline constexpr size_t kCommitBatches = 8;

// The `import --follow` verb: reads the log (the file `options.file`, following its rotation
// and truncation, or standard input) to its end and then what is appended, until SIGINT or
// SIGTERM, or the end of standard input. The lines are kept and counted as an import keeps them,
// and committed for the property named `propertyName` in transactions of their own (each under
// the database's writer lock), so the stored result equals that of one import of the same
// lines. A failed commit is retried with back-off (from 0.25 s up to 30 s) while the lines
// wait. A signal commits what was read and returns success; a second signal while the database
// stays away gives up, and the lines not stored are the error. A restart reads the file again
// from its start; the entries already stored are skipped.
Result<void> FollowLog(database::Database& db, std::string_view propertyName,
                       const GeolocationSource& geolocation, const FollowOptions& options);

}  // namespace hitloom::importer
