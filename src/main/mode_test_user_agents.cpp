#include <spdlog/spdlog.h>

#include <cstdint>
#include <string_view>

#include "base/escape.h"
#include "main/modes.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::main {

namespace {

constexpr int64_t kAgentsTestedPerBatch = 100;
// More problems than this, counted at the end of a batch, fail the test.
constexpr int64_t kProblemLimit = 200;

bool weirdCombination(const uaspecs::UserAgentSpecs& classified) {
  if (classified.BrowserName != "Safari") return false;
  const std::string& os = classified.OperatingSystem;
  return os == "BSD" || os == "Linux" || os == "Android" || os == "Chrome OS";
}

}  // namespace

int modeTestUserAgents(database::Database& db, Args) {
  spdlog::info("Testing user agents for errors...");
  int64_t problems = 0;
  auto report = [&](std::string_view problem, std::string_view ua) {
    spdlog::info("error: {}", problem);
    // Stored agents come from logs: ESC or BEL in one must not reach the terminal raw.
    spdlog::info("\t{}", EscapeControlBytes(ua));
    ++problems;
  };
  auto walked = db.AllUserAgents(kAgentsTestedPerBatch,
                                 [&](std::span<const database::UserAgent> batch) -> Result<void> {
                                   for (const database::UserAgent& ua : batch) {
                                     if (uaspecs::IsIgnored(ua.Value)) continue;
                                     auto classified = uaspecs::ParseUserAgent(ua.Value);
                                     if (!classified) {
                                       report("Can't parse the user agent string", ua.Value);
                                     } else if (weirdCombination(*classified)) {
                                       report("Weird browser os combination", ua.Value);
                                     }
                                   }
                                   if (problems > kProblemLimit) return Fail("too many problems");
                                   return {};
                                 });
  if (!walked) {
    spdlog::debug("{}", walked.error().message());
    spdlog::info("test failed");
    return 1;
  }
  spdlog::info("test passed");
  return 0;
}

}  // namespace hitloom::main
