#include "database/engine.h"

#include <fmt/format.h>

#include "database/mysql/mysql.h"
#include "database/postgres/postgres.h"
#include "database/sqlite/sqlite.h"

namespace hitloom::database {

const Engine* EngineNamed(std::string_view name) {
  for (const Engine* engine : {&sqlite::TheEngine(), &postgres::TheEngine(), &mysql::TheEngine()})
    if (engine->Name() == name) return engine;
  return nullptr;
}

std::string Engine::IndexPart(std::string_view column, bool, bool) const {
  return fmt::format("\"{}\"", column);
}

std::string Engine::TextKeyCondition(std::string_view column, std::string_view param) const {
  return fmt::format("\"{}\" = :{}", column, param);
}

std::string Engine::InsertSkippingConflicts(std::string_view table, std::string_view rows) const {
  return fmt::format("INSERT INTO \"{}\" {} ON CONFLICT DO NOTHING", table, rows);
}

std::string ServerTimeText(TimePoint t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  std::string s = FormatStoredTime(micros);
  return s.substr(0, s.size() - 6);
}

}  // namespace hitloom::database
