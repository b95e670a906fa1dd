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

std::string Engine::InsertAdding(std::string_view table, std::string_view rows,
                                 std::span<const std::string_view> key,
                                 std::span<const std::string_view> added,
                                 std::string_view greatest) const {
  std::string keys, sets;
  for (std::string_view k : key) keys += fmt::format("{}\"{}\"", keys.empty() ? "" : ", ", k);
  for (std::string_view a : added) {
    sets += fmt::format("{}\"{}\" = \"{}\".\"{}\" + excluded.\"{}\"", sets.empty() ? "" : ", ", a,
                        table, a, a);
  }
  if (!greatest.empty()) {
    sets += fmt::format(", \"{}\" = {}", greatest,
                        Greater(fmt::format("\"{}\".\"{}\"", table, greatest),
                                fmt::format("excluded.\"{}\"", greatest)));
  }
  return fmt::format("INSERT INTO \"{}\" {} ON CONFLICT ({}) DO UPDATE SET {}", table, rows, keys,
                     sets);
}

std::string Engine::Greater(std::string_view a, std::string_view b) const {
  return fmt::format("GREATEST({}, {})", a, b);
}

std::string Engine::IntegerSum(std::string_view column) const {
  return fmt::format("CAST(SUM(\"{}\") AS bigint)", column);
}

std::string ServerTimeText(TimePoint t) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t);
  std::string s = FormatStoredTime(micros);
  return s.substr(0, s.size() - 6);
}

}  // namespace hitloom::database
