#include "importer/from_stdin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/bounded_queue.h"
#include "base/escape.h"
#include "importer/batch_writer.h"
#include "importer/by_host.h"
#include "importer/decompress.h"
#include "importer/importer.h"
#include "importer/ledger.h"
#include "importer/parser/parser.h"
#include "importer/progress.h"
#include "importer/summary.h"

namespace hitloom::importer {
namespace {

using BatchQueue = BoundedQueue<Batch>;

// A log in another format passes every line over, which a daily job must notice: the error
// names the format the lines are in when it is one we know. (A compression that is not read
// fails before, so the lines themselves are what is wrong.)
Error noLineInFormat(const parser::Parser& parser) {
  const parser::LogFormat& format = parser.ChosenFormat();
  if (auto like = parser::LookLike(parser.Sample(), format.kind())) {
    parser::LogFormat other = parser::LogFormat::Of(*like);
    return Error(
        fmt::format("every line was skipped: no line is in the {} format; they look like {}: use "
                    "--format {}",
                    format.Name(), other.Description(), other.Name()));
  }
  return Error(fmt::format(
      "every line was skipped: the input is not in the {} log format; it may be another log "
      "format",
      format.Name()));
}

// Lines that the chosen format read, but that look written in another one.
void warnOfLookalikes(const parser::Parser& parser) {
  const parser::Lookalikes look = parser.Lookalike();
  if (look.VhostPrefixed > 0) {
    spdlog::warn(
        " - {} lines look like Apache's vhost_combined log: the combined format took the "
        "virtual host before each client for the client; use --format vhost_combined",
        look.VhostPrefixed);
  }
  if (look.QuotedAfterAgent > 0) {
    spdlog::warn(
        " - {} lines have quoted fields after the user agent, which the combined format reads "
        "into the user agent (as with nginx's \"$http_x_forwarded_for\" at the end of its "
        "\"main\" format); give the log's own definition, as in --format 'nginx:$remote_addr - "
        "$remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
        "\"$http_user_agent\" \"$http_x_forwarded_for\"'",
        look.QuotedAfterAgent);
  }
  if (look.WithoutAgent > 0) {
    spdlog::warn(
        " - {} lines have no user agent, so they count as no browser's: keep Traefik's "
        "request headers in its access log (accessLog.fields.headers: User-Agent and Referer "
        "kept)",
        look.WithoutAgent);
  }
}

// `text` as one word of a shell command, for a command line a message suggests.
std::string shellWord(std::string_view text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return EscapeControlBytes(quoted + "'");
}

// Two ways a site's pages go missing from the reports with no word: pages whose paths have an
// extension count as resources, and visitors whose assets come from elsewhere look automated.
void warnOfPagesLeftOut(const DroppedLines& dropped, const ImportRules& rules) {
  if (!dropped.PageLikeResources.empty()) {
    int64_t total = 0;
    std::vector<std::string> top, setting = rules.PageExtensions;
    for (const auto& [extension, count] : dropped.PageLikeResources) {
      total += count;
      if (top.size() < 3) top.push_back(extension);
      setting.push_back(extension);
    }
    spdlog::info(
        " - {} browser {} for {} paths {} counted as {}, not as {}; to keep such requests as "
        "pages, set [import] pageExtensions = {}",
        total, total == 1 ? "request" : "requests", fmt::join(top, ", "),
        total == 1 ? "was" : "were", total == 1 ? "a static resource" : "static resources",
        total == 1 ? "a page" : "pages", fmt::join(setting, " "));
  }
  if (rules.RequireResources && dropped.BrowserPages > 0 &&
      dropped.PagesWithoutResources * 10 > dropped.BrowserPages) {
    spdlog::warn(
        " - {} of {} browsers' page requests ({} %) come from visitors that fetched no image, "
        "script or style sheet in this log: reports take them for automated and leave them out. "
        "If the site's assets come from elsewhere (a CDN), set [import] requireResources = false",
        dropped.PagesWithoutResources, dropped.BrowserPages,
        dropped.PagesWithoutResources * 100 / dropped.BrowserPages);
  }
}

// Opens the named log files before anything is read, so that a wrong name stores nothing.
class InputFiles {
 public:
  ~InputFiles() {
    for (const CompressedInput& input : inputs_) close(input.fd);
  }
  Result<void> Open(std::span<const std::string> names) {
    for (const std::string& name : names) {
      const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Fail(fmt::format("cannot open '{}': {}", name, std::strerror(errno)));
      inputs_.push_back({fd, name});
    }
    return {};
  }
  // The opened files, or standard input when no file was named.
  std::vector<CompressedInput> Inputs() const {
    if (inputs_.empty()) return {{STDIN_FILENO, ""}};
    return inputs_;
  }

 private:
  std::vector<CompressedInput> inputs_;
};

// Parses the log into `importer`, handing its batches to `queue` as they fill. Returns false
// when the queue refused a batch (the database side failed; its error is the run's).
Result<bool> readLines(parser::Parser& parser, Importer& importer, BatchQueue& queue,
                       Progress& progress, HostRouter* router, const std::atomic<bool>& resumed) {
  parser::Line line;
  bool countingUnmet = false;
  for (bool first = true;; first = false) {
    if (!countingUnmet && resumed.load(std::memory_order_relaxed)) {
      importer.CountUnmetVisitors();
      countingUnmet = true;
    }
    auto more = parser.Next(line);
    if (!more) return Fail(more.error().Wrap("Error reading log data"));
    // Auto settles the format with the first line.
    if (first && router && !parser.ChosenFormat().HasHost()) {
      return Fail(Error::InvalidInput(
          fmt::format("Error reading log data: --by-host needs a format that logs the "
                      "virtual host, and {} does not",
                      parser.ChosenFormat().Name())));
    }
    if (!*more) break;
    if (!router) {
      importer.AddLine(line);
    } else if (auto property = router->Route(line.Host)) {
      importer.AddLine(line, *property);
    }
    progress.Reading(parser.LinesRead());
    if (importer.BatchIsFull() && !queue.Push(importer.TakeBatch())) return false;
  }
  importer.CloseCounts();
  return queue.Push(importer.TakeBatch());
}

// The reading thread of a run: parses the whole log into batches for the database, which the
// calling thread stores meanwhile. Its end closes the queue; a failure, on either side, aborts
// it, so that neither side waits for ever on the other.
class ReadingThread {
 public:
  ReadingThread(parser::Parser& parser, Importer& importer, BatchQueue& queue, Progress& progress,
                HostRouter* router, const std::atomic<bool>& resumed)
      : queue_(queue),
        thread_([&, this, router] { run(parser, importer, progress, router, resumed); }) {}
  // Leaving early (an exception on the database side) must neither hang on the join nor leave
  // the thread running.
  ~ReadingThread() {
    if (thread_.joinable()) {
      queue_.Abort();
      thread_.join();
    }
  }
  ReadingThread(const ReadingThread&) = delete;
  ReadingThread& operator=(const ReadingThread&) = delete;

  // Waits for the end of the reading: true when the whole log was read and handed out, false
  // when the queue was aborted first.
  Result<bool> Join() {
    thread_.join();
    return std::move(read_);
  }

 private:
  void run(parser::Parser& parser, Importer& importer, Progress& progress, HostRouter* router,
           const std::atomic<bool>& resumed) {
    try {
      read_ = readLines(parser, importer, queue_, progress, router, resumed);
    } catch (...) {
      read_ = Fail(CurrentExceptionError().Wrap("Error reading log data"));
    }
    if (read_ && *read_) {
      queue_.Close();
    } else {
      queue_.Abort();
    }
  }

  BatchQueue& queue_;
  Result<bool> read_ = false;
  std::thread thread_;  // last: starts once the members above are made
};

// Stores the batches of `queue` until it is closed or aborted. On a failure, aborts it.
Result<void> storeBatches(database::Transaction& tx, BatchWriter& writer, BatchQueue& queue) {
  while (std::optional<Batch> batch = queue.Pop()) {
    if (auto added = writer.Add(tx, *batch); !added) {
      queue.Abort();
      return added;
    }
  }
  return {};
}

// Batches that wait for the database at most; with kBatchItems per batch this keeps the reader
// a few tens of thousands of lines ahead, and memory small, however long the log.
constexpr size_t kQueuedBatches = 4;

}  // namespace

Result<database::Property> FindProperty(database::Database& db, std::string_view name) {
  auto property = db.GetPropertyByName(name);
  if (property) return property;
  Error error = property.error().Wrap(fmt::format("Error finding property '{}'", name));
  if (error.kind() != ErrorKind::kNotFound) return Fail(error);
  return Fail(Error::NotFound(
      fmt::format("{}; add it first: hitloom add-property {}", error.message(), shellWord(name))));
}

Result<void> OpenGeolocation(Importer& importer, const GeolocationSource& source) {
  if (source.File.empty()) return {};
  // Only the default file may be missing; every other problem with it stops the import.
  if (source.MayBeAbsent && access(source.File.c_str(), F_OK) != 0 && errno == ENOENT) {
    // Every location would read "(not set)" without a word why.
    spdlog::warn(
        " - no geolocation: {} does not exist (set [geolocation] file, or an empty one "
        "for none)",
        source.File);
    return {};
  }
  return importer.initGeolocation(source.File);
}

namespace {

// Both import verbs: `files` in order, or standard input when there is none.
Result<void> importLog(database::Database& db, std::string_view propertyName,
                       std::span<const std::string> files, const GeolocationSource& geolocation,
                       const ImportOptions& options) {
  std::optional<HostRouter> router;
  Result<database::Property> property = database::Property{};
  if (options.ByHost) {
    if (!options.Format.HasHost() && options.Format.kind() != parser::LogFormat::Kind::kAuto) {
      return Fail(Error::InvalidInput(
          fmt::format("--by-host needs a format that logs the virtual host, and {} does not",
                      options.Format.Name())));
    }
    auto properties = db.GetProperties();
    if (!properties) return Fail(properties.error().Wrap("Error listing the properties"));
    auto made = HostRouter::New(*properties);
    if (!made) return Fail(made.error());
    router.emplace(std::move(*made));
  } else {
    property = FindProperty(db, propertyName);
    if (!property) return Fail(property.error());
  }

  InputFiles inputFiles;
  if (auto opened = inputFiles.Open(files); !opened) {
    return Fail(opened.error().Wrap("Error reading log data"));
  }

  Importer importer;
  importer.SetAddressPolicy(options.Addresses);
  importer.SetTrustedProxies(options.TrustedProxies);
  importer.SetRules(options.Rules);
  if (auto opened = OpenGeolocation(importer, geolocation); !opened) {
    return Fail(opened.error().Wrap("Error opening the geolocation file"));
  }

  // The run is one transaction, taken before reading so that the database stores batches while
  // the rest of the log is read: a failure anywhere stores nothing.
  Progress progress;
  progress.MeasureInput(inputFiles.Inputs());
  auto waiting = [&progress] {
    progress.Clear();
    spdlog::info(" - waiting for another import into this database to finish...");
  };
  auto begun = db.BeginTransaction(waiting);
  if (!begun) return Fail(begun.error().Wrap("can't begin transaction"));
  database::Transaction& tx = *begun;
  auto fail = [&tx, &progress](Error error) -> Result<void> {
    progress.Clear();
    (void)tx.Rollback();
    return Fail(std::move(error));
  };

  // The ledger is read under the writer lock the transaction holds, so no other import moves it
  // until this one ends; the inputs are matched against it on the decompressing thread.
  std::optional<Ledger> ledger;
  if (!router) {
    auto loaded = Ledger::Load(tx, property->ID);
    if (!loaded) return fail(loaded.error());
    ledger.emplace(std::move(*loaded));
  }
  std::vector<LedgerEntry> logs;  // by input; written by the decompressing thread until Finish
  std::atomic<bool> resumed{false};
  SkipRead skip;
  if (ledger) {
    skip = [&](std::string_view head, std::span<const InputText> earlier) -> Result<int64_t> {
      LedgerEntry& log = logs.emplace_back(ledger->Find(head));
      int64_t readTo = options.FromStart ? 0 : log.ReadTo();
      // The same log named twice adds nothing the second time.
      for (const InputText& before : earlier)
        if (SameLogStart(before.head, head))
          readTo = std::max({readTo, before.skipped, before.wholeLines});
      if (readTo > 0) {
        spdlog::info(" - {} bytes of {} were read before; reading what follows them", readTo,
                     files.empty() ? std::string("the log")
                                   : "'" + EscapeControlBytes(files[earlier.size()]) + "'");
        resumed = true;
      }
      return readTo;
    };
  }

  spdlog::info(" - reading log data...");
  auto input = Decompressor::Start(inputFiles.Inputs(), std::move(skip));
  if (!input) return fail(input.error().Wrap("Error reading log data"));
  auto parser = parser::Parser::New((*input)->Fd(), options.Format);
  if (!parser) return fail(parser.error().Wrap("Error creating parser"));

  BatchWriter writer(router ? router->PropertyIds() : std::vector{property->ID});
  BatchQueue queue(kQueuedBatches);
  // The database work stays on this thread, whose heap grows in large steps; SQLite's page
  // cache grown from another thread's heap cost a system call per page.
  Result<void> stored;
  Result<bool> read = false;
  {
    ReadingThread reading(**parser, importer, queue, progress, router ? &*router : nullptr,
                          resumed);
    stored = storeBatches(tx, writer, queue);
    read = reading.Join();
  }
  if (!stored) return fail(stored.error());
  if (!read) return fail(read.error());
  if (!*read) return fail(Error("Error reading log data: the reading stopped early"));
  progress.Clear();
  if (auto finished = (*input)->Finish(); !finished) {
    return fail(finished.error().Wrap("Error reading log data"));
  }

  ImportSummary summary{
      .linesRead = (*parser)->LinesRead(),
      .directives = (*parser)->Directives(),
      .skipped = (*parser)->Skipped(),
      .dropped = importer.Dropped(),
      .format = (*parser)->ChosenFormat().Name(),
  };
  if (summary.NoneInFormat()) return fail(noLineInFormat(**parser));
  warnOfLookalikes(**parser);
  warnOfPagesLeftOut(summary.dropped, options.Rules);

  if (router) {
    spdlog::info(" - importing into the properties named as the lines' hosts");
  } else {
    spdlog::info(" - importing into '{}' (id = {})", property->Name, property->ID);
  }
  if (auto changed = writer.ApplyVisitorChanges(tx, importer.VisitorChanges()); !changed) {
    return fail(changed.error());
  }
  if (auto added = writer.AddUnmetVisitors(tx, importer.TakeUnmetVisitors()); !added) {
    return fail(added.error());
  }
  // In the same transaction as the lines they cover.
  for (size_t i = 0; i < logs.size() && i < (*input)->Texts().size(); ++i) {
    const InputText& text = (*input)->Texts()[i];
    const int64_t readTo = std::max({logs[i].ReadTo(), text.skipped, text.wholeLines});
    if (auto recorded = logs[i].Record(tx, text.head, readTo); !recorded) {
      return fail(recorded.error());
    }
  }
  // A commit that fails stores nothing, so it is a failure of the whole run.
  if (auto committed = tx.Commit(); !committed) {
    return fail(committed.error().Wrap("can't commit transaction"));
  }
  spdlog::info(" - {}", writer.Summary());
  summary.stored = writer.EntriesStored();
  summary.duplicates = writer.Duplicates();
  spdlog::info(" - {}", SummaryText(summary));
  if (router && router->Unknown() > 0) {
    spdlog::warn(" - {} lines skipped for hosts with no property: {}", router->Unknown(),
                 router->UnknownSummary());
  }
  spdlog::info(" - done");
  return {};
}

}  // namespace

Result<void> ImportFromStdin(database::Database& db, std::string_view propertyName,
                             const GeolocationSource& geolocation, const ImportOptions& options) {
  return importLog(db, propertyName, {}, geolocation, options);
}

Result<void> ImportFiles(database::Database& db, std::string_view propertyName,
                         std::span<const std::string> files, const GeolocationSource& geolocation,
                         const ImportOptions& options) {
  return importLog(db, propertyName, files, geolocation, options);
}

}  // namespace hitloom::importer
