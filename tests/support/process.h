#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace hitloom::testing {

// What a finished run of the hitloom executable left.
struct RunResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                         // working directory; the current one when empty
  std::string input;                       // fed to standard input
  std::map<std::string, std::string> env;  // set on top of a cleaned environment
  // When set, a child still running after this long is killed (status 137) and RunResult::err
  // ends with a line saying so; a stuck child then fails its test instead of hanging it.
  std::chrono::milliseconds timeout{0};
};

// Runs the built executable with `args` the way a user would, with no hitloom variables from the
// test's own environment (only PATH, HOME and TZ pass, plus `options.env`). Safe to call from
// several threads at once: a child inherits no other child's pipes.
RunResult RunHitloom(const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built executable.
std::string HitloomBinary();

}  // namespace hitloom::testing
