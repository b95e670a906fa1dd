#pragma once

#include <span>
#include <string>

#include "config/config.h"
#include "database/database.h"

namespace hitloom::main {

// The command-line option record.
struct Options {
  std::string Config;
  bool Verbose = false;
  bool Development = false;
  bool Fake = false;
};

using Args = std::span<const std::string>;

// Each verb returns the process's exit status. Usage blocks are printed by the verbs that check
// their arguments; the dispatch lives in main.cpp.
void modeUsage();
void usageAddProperty();
void usageImport();
void usageWebInterface();
void usageMaintenance();
void usageTestUserAgents();

int modeAddProperty(database::Database& db, Args args);

}  // namespace hitloom::main
