#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "database/database.h"

namespace hitloom::main {

// The command-line option record.
struct Options {
  std::string Config;
  bool Verbose = false;
  bool Development = false;
  bool Fake = false;
  std::string Format;   // import: the log format, overriding the configuration's
  bool ByHost = false;  // import: each line into the property named as its host
  bool Follow = false;  // import: keep reading what is appended to the log
  bool FromStart = false;  // import: read logs from their start, past the import ledger
  std::string Output;      // report: the folder the static copy goes to
};

using Args = std::span<const std::string>;

// Each verb returns the process's exit status. Usage blocks are printed by the verbs that check
// their arguments; the dispatch lives in main.cpp.
void modeUsage();
// The usage text of the verbs followed by `optionsHelp`, the option parser's list of options;
// the answer to -h and --help.
void helpText(std::string_view optionsHelp);
void usageAddProperty();
void usageImport();
void usageWebInterface();
void usageMaintenance();
void usageTestUserAgents();
void usageReport();

int modeAddProperty(database::Database& db, Args args);
// Runs the report web server until a shutdown signal; no arguments are accepted. `--dev` serves
// templates and static files from the working directory, `--fake` generated traffic.
int modeWebInterface(database::Database& db, Args args, const config::Config& cfg,
                     const Options& options);
// Imports into the property named by the first argument (or, with --by-host, into the
// properties named as the lines' hosts) the log files named by the others, in order and as one,
// or standard input when there is none, in the format of --format or the configuration,
// geolocating new visitors from the configured file. With `options.Follow`, follows the one log
// file named (or standard input) as it grows.
int modeImport(database::Database& db, Args args, const config::Config& cfg,
               const Options& options);

// Writes every report of the property named by the first argument (or of that number) over the
// range of the second (as in the report addresses) as static files into `options.Output`
// (web::WriteSnapshot); fails, leaving any earlier copy as it was, on a bad argument or any error.
int modeReport(database::Database& db, Args args, const config::Config& cfg,
               const Options& options);

// Deletes every stored user agent that the ignore list now matches, with its visitors and their
// raw entries, all in one transaction: on any failure nothing is deleted.
Result<void> filterByUserAgent(database::Database& db);
// Deletes, when `keepDays` is above 0, the entries older than that many days and then the
// visitors, pages and user agents nothing references any more, in batches of their own
// transactions (database::PruneBefore); a negative number fails before anything is deleted.
Result<void> deleteOldEntries(database::Database& db, int64_t keepDays);
// Runs filterByUserAgent, then deleteOldEntries; no arguments are accepted.
int modeMaintenance(database::Database& db, Args args, int64_t keepDays = 0);
// Classifies every stored user agent that is not ignored and logs those it cannot classify or
// classifies implausibly; fails with more than 200 of them or on a database error. The
// arguments are ignored.
int modeTestUserAgents(database::Database& db, Args args);

}  // namespace hitloom::main
