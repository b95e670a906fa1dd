// Following a live log: `import --follow` run as a user runs it, while a test writes, rotates and
// truncates the log, stops the follower, and takes its database away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generated_log.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds, looking every 20 ms, for at most `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `hitloom -v import --follow site [file]` in the background; its output goes to a file,
// standard input comes from a pipe the test may write to.
class Follower {
 public:
  Follower(const std::string& dir, const std::map<std::string, std::string>& env,
           const std::vector<std::string>& args)
      : err_(dir + "/follow.err." + std::to_string(++runs_)) {
    std::vector<std::string> argv = {HitloomBinary(), "-v", "import", "--follow"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = {"HOME=" + dir};
    for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in[0], 0), dup2(err, 1), dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envStrings) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~Follower() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Write(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
  }
  void CloseInput() {
    close(input_);
    input_ = -1;
  }
  // Waits until standard error holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return Log().find(text) != std::string::npos; }, limit);
  }
  std::string Log() const { return readFile(err_); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit = 10s) {
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int runs_ = 0;
  std::string err_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
};

// A TCP relay on loopback between the follower and its database server, which the test can cut:
// while cut, every connection is closed and new ones are closed at once. Armed to cut after a
// commit, it passes the next COMMIT on to the server and closes that connection before the answer
// comes back, so that the client cannot know whether its commit went through.
class Relay {
 public:
  Relay(std::string upstreamHost, int upstreamPort)
      : host_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(listener_);
    for (auto& [a, b] : pairs_) close(a), close(b);
    for (auto& [fd, since] : lingering_) close(fd);
  }
  int port() const { return port_; }
  void Cut(bool cut) { cut_ = cut; }
  void CutAfterNextCommit() { cutAfterCommit_ = true; }
  int CommitsCut() const { return commitsCut_; }

 private:
  void run() {
    // Bounded: the loop ends with the test, and every wait is at most 50 ms.
    while (!stop_) {
      if (cut_) {
        for (auto& [a, b] : pairs_) close(a), close(b);
        pairs_.clear();
      }
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<std::pair<int, int>> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        auto [a, b] = pairs_[i];
        bool open = true;
        for (auto [from, to, ev] :
             {std::tuple{a, b, fds[1 + 2 * i].revents}, std::tuple{b, a, fds[2 + 2 * i].revents}}) {
          if (!open || !(ev & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          const ssize_t n = read(from, buf, sizeof buf);
          if (n <= 0 || write(to, buf, size_t(n)) != n) open = false;
          if (open && from == a && cutAfterCommit_ && holdsCommit(buf, size_t(n))) {
            // The server reads the COMMIT to its end before it sees the connection go.
            cutAfterCommit_ = false;
            ++commitsCut_;
            close(a);
            shutdown(b, SHUT_WR);
            lingering_.push_back({b, std::chrono::steady_clock::now()});
            a = b = -1;
            open = false;
          }
        }
        if (open) {
          kept.push_back({a, b});
        } else if (a >= 0) {
          close(a), close(b);
        }
      }
      pairs_ = std::move(kept);
      while (!lingering_.empty() &&
             std::chrono::steady_clock::now() - lingering_.front().second > 200ms) {
        close(lingering_.front().first);
        lingering_.erase(lingering_.begin());
      }
      // Accepted after the relaying above, whose indices follow the pairs polled.
      if (fds[0].revents & POLLIN) accept1();
    }
  }
  // A COMMIT on its own: PostgreSQL's simple query, MySQL's query command.
  static bool holdsCommit(const char* data, size_t size) {
    using namespace std::string_view_literals;
    const std::string_view text(data, size);
    return text.find(
               "Q\0\0\0\x0b"
               "COMMIT\0"sv) != std::string_view::npos ||
           text.find(
               "\x07\0\0\0\x03"
               "COMMIT"sv) != std::string_view::npos;
  }
  void accept1() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (cut_) {
      close(client);
      return;
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(upstreamPort_));
    inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client), close(server);
      return;
    }
    pairs_.push_back({client, server});
  }

  std::string host_;
  int upstreamPort_, port_ = 0, listener_ = -1;
  std::atomic<bool> stop_{false}, cut_{false}, cutAfterCommit_{false};
  std::atomic<int> commitsCut_{0};
  std::vector<std::pair<int, int>> pairs_;  // owned by the thread
  // Server sides of connections cut after a commit, closed once the server had time to read it.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> lingering_;
  std::thread thread_;
};

// Where a PostgreSQL or MySQL URL names its server, and the URL through a relay at `relayPort`.
struct ServerOf {
  explicit ServerOf(const std::string& url) : url_(url) {
    const bool mysql = url.starts_with("mysql://");
    start_ = url.find(mysql ? "@tcp(" : "@") + (mysql ? 5 : 1);
    const size_t colon = url.find(':', start_);
    end_ = url.find(mysql ? ')' : '/', start_);
    host = url.substr(start_, colon - start_);
    port = std::stoi(url.substr(colon + 1, end_ - colon - 1));
  }
  std::string Through(int relayPort) const {
    return url_.substr(0, start_) + "127.0.0.1:" + std::to_string(relayPort) + url_.substr(end_);
  }
  std::string host;
  int port = 0;

 private:
  std::string url_;
  size_t start_ = 0, end_ = 0;
};

class FollowTest : public ::testing::TestWithParam<std::string> {
 protected:
  FollowTest() : db_(GetParam()) {
    RunResult added = RunHitloom({"ap", "site"}, {.cwd = dir_.path(), .input = "", .env = env()});
    EXPECT_EQ(added.status, 0) << added.out << added.err;
  }
  std::map<std::string, std::string> env(const std::string& commitInterval = "0") const {
    return {{"DATABASE_URL", db_.url()}, {"IMPORT_COMMIT_INTERVAL", commitInterval}};
  }
  // The rows one import of `log` from standard input stores.
  std::vector<std::string> importedAtOnce(const std::string& log) {
    TestDatabase once(GetParam());
    RunOptions options{.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", once.url()}}};
    EXPECT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
    options.input = log;
    RunResult r = RunHitloom({"import", "site"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    onceEntries_ = EntryCount(once);
    return StoredRows(once);
  }
  std::string logPath() const { return dir_.path() + "/access.log"; }

  TempDir dir_;
  TestDatabase db_;
  int64_t onceEntries_ = 0;
};

// The log grows in many pieces, cut inside lines, and is rotated once (the server writes a few
// more lines into the renamed file before it reopens its log); what the follower stored equals
// one import of all the lines.
TEST_P(FollowTest, StoresWhatOneImportOfTheWholeLogStores) {
  const std::string log = GeneratedLog(3000);
  const std::vector<std::string> want = importedAtOnce(log);
  ASSERT_GT(onceEntries_, 1000);

  append(logPath(), log.substr(0, 5000));
  Follower follower(dir_.path(), env(), {"site", "access.log"});
  ASSERT_TRUE(follower.WaitLog("following 'access.log'")) << follower.Log();
  const size_t chunk = log.size() / 40 + 7, rotateAt = log.size() / 2;
  size_t at = 5000;
  bool rotated = false;
  while (at < log.size()) {
    const size_t end = std::min(log.size(), at + chunk);
    if (!rotated && end > rotateAt) {
      // Rename, one more piece into the old file, then a new file.
      ASSERT_EQ(rename(logPath().c_str(), (logPath() + ".1").c_str()), 0);
      append(logPath() + ".1", log.substr(at, end - at));
      at = end;
      const size_t lineEnd = log.find('\n', at) + 1;  // the old file ends with whole lines
      append(logPath() + ".1", log.substr(at, lineEnd - at));
      at = lineEnd;
      std::this_thread::sleep_for(50ms);
      rotated = true;
      continue;
    }
    append(logPath(), log.substr(at, end - at));
    at = end;
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(waitFor([&] { return EntryCount(db_) == onceEntries_; })) << follower.Log();
  follower.Signal(SIGTERM);
  EXPECT_EQ(follower.Wait(), 0) << follower.Log();
  EXPECT_NE(follower.Log().find("was rotated"), std::string::npos) << follower.Log();
  EXPECT_EQ(StoredRows(db_), want);
}

// Every way a live log grows, one after the other: many small pieces cut inside lines,
// rename-and-create rotations 50 ms apart, a copytruncate followed at once by a burst longer
// than what was read, a restart, on the servers a connection cut right after a COMMIT went out,
// and the rotated files imported afterwards. What is stored equals one import of the same lines,
// resource counts included.
TEST_P(FollowTest, EveryWayALogGrowsStoresWhatOneImportStores) {
  std::vector<std::string> lines;
  {
    std::istringstream in(GeneratedLog(4000, 11));
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  std::string all;  // the lines in the order the follower meets them
  size_t next = 0;
  auto take = [&](size_t count) {
    std::string text;
    for (; count > 0 && next < lines.size(); --count) text += lines[next++];
    all += text;
    return text;
  };
  std::optional<Relay> relay;
  std::string url = db_.url();
  if (GetParam() != "sqlite3") {
    const ServerOf server(url);
    relay.emplace(server.host, server.port);
    url = server.Through(relay->port());
  }
  const std::map<std::string, std::string> vars = {{"DATABASE_URL", url},
                                                   {"IMPORT_COMMIT_INTERVAL", "0"}};
  // The follower's commits show how far it read the file it reads now.
  auto readTo = [&] {
    auto last = db_.Column("SELECT read_to FROM import_ledger ORDER BY id DESC");
    return last.empty() ? std::string() : last.front();
  };
  auto readWhole = [&] {
    return waitFor(
        [&] { return readTo() == std::to_string(std::filesystem::file_size(logPath())); });
  };

  append(logPath(), take(200));
  auto follower =
      std::make_unique<Follower>(dir_.path(), vars, std::vector<std::string>{"site", "access.log"});
  ASSERT_TRUE(follower->WaitLog("following 'access.log'")) << follower->Log();
  const std::string pieces = take(1200);
  for (size_t at = 0; at < pieces.size(); at += 997) {
    append(logPath(), pieces.substr(at, 997));
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::string> rotated;
  for (int r = 1; r <= 4; ++r) {
    rotated.push_back("access.log." + std::to_string(r));
    ASSERT_EQ(rename(logPath().c_str(), (dir_.path() + "/" + rotated.back()).c_str()), 0);
    append(logPath(), take(150));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(readWhole()) << follower->Log();
  rotated.push_back("access.log.copied");
  std::filesystem::copy_file(logPath(), dir_.path() + "/" + rotated.back());
  ASSERT_EQ(truncate(logPath().c_str(), 0), 0);
  append(logPath(), take(600));
  follower->Signal(SIGTERM);
  ASSERT_EQ(follower->Wait(), 0) << follower->Log();
  for (const char* said : {"was rotated", "was truncated"})
    EXPECT_NE(follower->Log().find(said), std::string::npos) << said << follower->Log();

  append(logPath(), take(300));
  follower =
      std::make_unique<Follower>(dir_.path(), vars, std::vector<std::string>{"site", "access.log"});
  ASSERT_TRUE(follower->WaitLog("were read before")) << follower->Log();
  ASSERT_TRUE(readWhole()) << follower->Log();
  if (relay) {
    relay->CutAfterNextCommit();
    append(logPath(), take(300));
    ASSERT_TRUE(follower->WaitLog("went through")) << follower->Log();
    EXPECT_EQ(relay->CommitsCut(), 1);
  }
  append(logPath(), take(lines.size()));
  ASSERT_TRUE(readWhole()) << follower->Log();
  follower->Signal(SIGTERM);
  ASSERT_EQ(follower->Wait(), 0) << follower->Log();

  std::vector<std::string> importArgs = {"import", "site"};
  importArgs.insert(importArgs.end(), rotated.begin(), rotated.end());
  RunResult imported = RunHitloom(
      importArgs, {.cwd = dir_.path(), .input = "", .env = {{"DATABASE_URL", db_.url()}}});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_NE(imported.err.find("duplicate entries skept 0"), std::string::npos) << imported.err;
  EXPECT_EQ(StoredRows(db_), importedAtOnce(all));
}

// copytruncate: the file is emptied and written again from its start.
TEST_P(FollowTest, ReadsATruncatedLogFromItsStart) {
  const std::string log = GeneratedLog(400, 2);
  const size_t half = log.find('\n', log.size() / 2) + 1;
  const std::vector<std::string> want = importedAtOnce(log);
  append(logPath(), log.substr(0, half));
  Follower follower(dir_.path(), env(), {"site", "access.log"});
  ASSERT_TRUE(follower.WaitLog("following")) << follower.Log();
  ASSERT_TRUE(waitFor([&] { return EntryCount(db_) > 0; })) << follower.Log();
  ASSERT_TRUE(follower.WaitLog("committed")) << follower.Log();
  ASSERT_EQ(truncate(logPath().c_str(), 0), 0);
  ASSERT_TRUE(follower.WaitLog("was truncated")) << follower.Log();
  append(logPath(), log.substr(half));
  ASSERT_TRUE(waitFor([&] { return EntryCount(db_) == onceEntries_; })) << follower.Log();
  follower.Signal(SIGTERM);
  EXPECT_EQ(follower.Wait(), 0) << follower.Log();
  EXPECT_EQ(StoredRows(db_), want);
}

// SIGTERM or SIGINT while lines wait for their commit: the file is read to its end, what was
// read is committed, and the status is 0. A restart resumes where the ledger says and adds
// nothing; with --from-start it reads the file again, skipping what is stored.
TEST_P(FollowTest, StopsOnASignalWithEverythingStoredAndRestarts) {
  const std::string log = GeneratedLog(1200, 3);
  const size_t third = log.find('\n', log.size() / 3) + 1;
  importedAtOnce(log);
  for (int sig : {SIGTERM, SIGINT}) {
    TestDatabase db(GetParam());
    std::map<std::string, std::string> vars = {{"DATABASE_URL", db.url()},
                                               {"IMPORT_COMMIT_INTERVAL", "3600"}};
    ASSERT_EQ(RunHitloom({"ap", "site"}, {.cwd = dir_.path(), .input = "", .env = vars}).status, 0);
    std::remove(logPath().c_str());
    append(logPath(), log.substr(0, third));
    Follower follower(dir_.path(), vars, {"site", "access.log"});
    ASSERT_TRUE(follower.WaitLog("following")) << follower.Log();
    append(logPath(), log.substr(third));
    follower.Signal(sig);
    EXPECT_EQ(follower.Wait(), 0) << follower.Log();
    EXPECT_EQ(EntryCount(db), onceEntries_) << follower.Log();
    const std::vector<std::string> stored = StoredRows(db);

    // A restart adds nothing, resource counts included; one from the start skips every
    // entry (the repeated lines of the log too) and counts the resources again.
    struct Restart {
      std::vector<std::string> args;
      int64_t duplicates;
    } restarts[] = {{{"site", "access.log"}, 0},
                    {{"--from-start", "site", "access.log"}, onceEntries_}};
    for (const Restart& restart : restarts) {
      Follower again(dir_.path(), vars, restart.args);
      ASSERT_TRUE(again.WaitLog("following")) << again.Log();
      again.Signal(sig);
      EXPECT_EQ(again.Wait(), 0) << again.Log();
      const std::string summary =
          "user agents created 0, visitors created 0, pages created 0, duplicate entries skept ";
      const size_t at = again.Log().find(summary);
      ASSERT_NE(at, std::string::npos) << again.Log();
      const int64_t duplicates = std::stoll(again.Log().substr(at + summary.size()));
      if (restart.duplicates == 0) {
        EXPECT_EQ(duplicates, 0) << again.Log();
        EXPECT_EQ(StoredRows(db), stored);
      } else {
        EXPECT_GE(duplicates, restart.duplicates) << again.Log();
      }
      EXPECT_EQ(EntryCount(db), onceEntries_);
    }
  }
}

// A log only grows, so what is known of it never moves back: a follower that reads a log again
// from its start, or a shorter copy of it, leaves the place an import reached further on.
TEST_P(FollowTest, ReadingALogAgainNeverMovesItsPlaceBack) {
  const std::string log = GeneratedLog(600, 12);
  append(dir_.path() + "/whole.log", log);
  const RunOptions options{.cwd = dir_.path(), .input = "", .env = env()};
  ASSERT_EQ(RunHitloom({"import", "site", "whole.log"}, options).status, 0);
  append(logPath(), log.substr(0, log.find('\n', log.size() / 2) + 1));
  Follower follower(dir_.path(), env(), {"--from-start", "site", "access.log"});
  ASSERT_TRUE(follower.WaitLog("committed")) << follower.Log();
  follower.Signal(SIGTERM);
  ASSERT_EQ(follower.Wait(), 0) << follower.Log();
  RunResult again = RunHitloom({"import", "site", "whole.log"}, options);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("duplicate entries skept 0"), std::string::npos) << again.err;
}

// Standard input is followed to its end, each line committed as it comes.
TEST_P(FollowTest, FollowsStandardInput) {
  const std::string log = GeneratedLog(600, 4);
  const std::vector<std::string> want = importedAtOnce(log);
  Follower follower(dir_.path(), env(), {"site"});
  ASSERT_TRUE(follower.WaitLog("following standard input")) << follower.Log();
  const size_t half = log.size() / 2 + 3;  // inside a line
  follower.Write(log.substr(0, half));
  ASSERT_TRUE(waitFor([&] { return EntryCount(db_) > 0; })) << follower.Log();
  follower.Write(log.substr(half));
  follower.CloseInput();
  EXPECT_EQ(follower.Wait(), 0) << follower.Log();
  EXPECT_EQ(StoredRows(db_), want);
}

INSTANTIATE_TEST_SUITE_P(Engines, FollowTest, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

// The database goes away while lines come: they wait in memory, the commits are retried with
// back-off, and once it is back every line is stored, none twice.
TEST(FollowOutage, LinesWaitForTheDatabaseAndAreAllStored) {
  const char* adminUrl = std::getenv("HITLOOM_TEST_POSTGRES_URL");
  if (adminUrl == nullptr || *adminUrl == '\0') GTEST_SKIP() << "no PostgreSQL server";
  TempDir dir;
  TestDatabase db("postgres");
  const ServerOf server(db.url());
  Relay relay(server.host, server.port);
  const std::string relayed = server.Through(relay.port());
  std::map<std::string, std::string> vars = {{"DATABASE_URL", relayed},
                                             {"IMPORT_COMMIT_INTERVAL", "0"}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, {.cwd = dir.path(), .input = "", .env = vars}).status, 0);

  const std::string log = GeneratedLog(900, 5), path = dir.path() + "/access.log";
  const size_t third = log.find('\n', log.size() / 3) + 1;
  const size_t twoThirds = log.find('\n', 2 * log.size() / 3) + 1;
  append(path, log.substr(0, third));
  Follower follower(dir.path(), vars, {"site", "access.log"});
  ASSERT_TRUE(waitFor([&] { return EntryCount(db) > 0; })) << follower.Log();
  ASSERT_TRUE(follower.WaitLog("committed")) << follower.Log();

  relay.Cut(true);
  append(path, log.substr(third, twoThirds - third));
  ASSERT_TRUE(follower.WaitLog("cannot store the")) << follower.Log();
  append(path, log.substr(twoThirds));
  std::this_thread::sleep_for(300ms);
  relay.Cut(false);
  ASSERT_TRUE(follower.WaitLog("stored again after")) << follower.Log();

  TestDatabase once("postgres");
  RunOptions options{.cwd = dir.path(), .input = "", .env = {{"DATABASE_URL", once.url()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  options.input = log;
  ASSERT_EQ(RunHitloom({"import", "site"}, options).status, 0);
  ASSERT_TRUE(waitFor([&] { return EntryCount(db) == EntryCount(once); })) << follower.Log();
  follower.Signal(SIGTERM);
  EXPECT_EQ(follower.Wait(), 0) << follower.Log();
  EXPECT_EQ(StoredRows(db), StoredRows(once));
}

// Only regular files are followed: a FIFO (whose open would wait for a writer for ever), a device,
// or either taking the log's name later, ends the follower with an error that says what it is.
TEST(FollowRefuses, WhatIsNoRegularFile) {
  TempDir dir;
  TestDatabase db("sqlite3");
  const std::map<std::string, std::string> vars = {{"DATABASE_URL", db.url()}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, {.cwd = dir.path(), .input = "", .env = vars}).status, 0);
  const std::string path = dir.path() + "/access.log";
  struct Case {
    const char* what;
    bool later;  // the file is replaced while followed
    std::function<int()> make;
    const char* said;
  } cases[] = {
      {"a FIFO", false, [&] { return mkfifo(path.c_str(), 0600); }, "is a FIFO"},
      {"a link to a device", false, [&] { return symlink("/dev/zero", path.c_str()); },
       "is a character device"},
      {"a FIFO taking the name", true, [&] { return mkfifo(path.c_str(), 0600); }, "is a FIFO"},
      {"a device taking the name", true, [&] { return symlink("/dev/zero", path.c_str()); },
       "is a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    if (c.later) {
      append(path, GeneratedLog(20));
    } else {
      ASSERT_EQ(c.make(), 0);
    }
    Follower follower(dir.path(), vars, {"site", "access.log"});
    if (c.later) {
      ASSERT_TRUE(follower.WaitLog("following")) << follower.Log();
      ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
      ASSERT_EQ(c.make(), 0);
    }
    EXPECT_EQ(follower.Wait(), 1) << follower.Log();
    EXPECT_NE(follower.Log().find(c.said), std::string::npos) << follower.Log();
  }
}

// SIGTERM ends a follower promptly even while its commit waits for a lock another writer holds:
// it gives up what it could not store, with status 1, and says so.
TEST(FollowStops, WhileItsCommitWaitsForTheDatabase) {
  TempDir dir;
  TestDatabase db("sqlite3");
  const std::map<std::string, std::string> vars = {{"DATABASE_URL", db.url()},
                                                   {"IMPORT_COMMIT_INTERVAL", "0"}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, {.cwd = dir.path(), .input = "", .env = vars}).status, 0);
  // Another writer: the sqlite3 shell inside a transaction that holds the write lock.
  FILE* writer = popen(("sqlite3 " + db.file() + " > /dev/null").c_str(), "w");
  ASSERT_NE(writer, nullptr);
  std::fputs("BEGIN IMMEDIATE;\nSELECT 1;\n", writer);
  std::fflush(writer);
  append(dir.path() + "/access.log", GeneratedLog(50));
  Follower follower(dir.path(), vars, {"site", "access.log"});
  const bool waited = follower.WaitLog("waiting for another import");
  follower.Signal(SIGTERM);
  const int status = follower.Wait();
  pclose(writer);
  ASSERT_TRUE(waited) << follower.Log();
  EXPECT_EQ(status, 1) << follower.Log();
  EXPECT_NE(follower.Log().find("entries read were not stored"), std::string::npos)
      << follower.Log();
}

}  // namespace
}  // namespace hitloom::testing
