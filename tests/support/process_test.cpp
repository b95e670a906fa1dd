// Running the executable from several test threads at once, as concurrency tests do.
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_databases.h"

namespace hitloom::testing {
namespace {

std::string pageLines(int count) {
  std::string log;
  for (int i = 0; i < count; ++i) {
    log += "10.0.0." + std::to_string(i % 200) +
           " - - [10/Oct/2023:10:00:" + std::to_string(10 + i % 50) + " +0000] \"GET /page" +
           std::to_string(i) +
           " HTTP/1.1\" 200 1234 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) "
           "Gecko/20100101 Firefox/116.0\"\n";
  }
  return log;
}

// Each child reads its standard input to the end. A child that inherited the writing end of
// another child's input pipe keeps that child from ever seeing the end, and the two wait for
// each other for ever (seen with 8 threads within seconds); every run must finish instead.
TEST(RunHitloom, ParallelRunsFromSeveralThreadsAllFinish) {
  constexpr int kThreads = 8, kRunsPerThread = 10;
  const std::string input = pageLines(5000);  // about 1 MB: its pipe stays open a while
  std::vector<std::thread> threads;
  std::vector<std::vector<RunResult>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&input, &results, t] {
      TempDir dir;
      const RunOptions options{.cwd = dir.path(),
                               .env = {{"DATABASE_URL", "sqlite3://stats.db"}},
                               .timeout = std::chrono::seconds(60)};
      results[t].push_back(RunHitloom({"ap", "site"}, options));
      RunOptions importing = options;
      importing.input = input;
      for (int i = 0; i < kRunsPerThread; ++i)
        results[t].push_back(RunHitloom({"import", "site"}, importing));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& runs : results) {
    for (const RunResult& r : runs) EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace hitloom::testing
