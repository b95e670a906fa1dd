#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/config.h"

namespace hitloom::config {
namespace {

bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

// A value: 'single quoted' as it is, "double quoted" with \n, \" and \\ escapes, or bare text up to
// a " #" comment. nullopt when a quote is not closed.
std::optional<std::string> parseValue(std::string_view raw) {
  raw = Trim(raw, kLineBlanks);
  if (raw.empty()) return std::string();
  char quote = raw[0];
  if (quote == '\'' || quote == '"') {
    std::string out;
    for (size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == quote) {
        std::string_view after = Trim(raw.substr(i + 1), kLineBlanks);
        if (!after.empty() && after[0] != '#') return std::nullopt;
        return out;
      }
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      out += c;
    }
    return std::nullopt;
  }
  size_t comment = raw.find(" #");
  return std::string(Trim(raw.substr(0, comment), kLineBlanks));
}

}  // namespace

std::optional<std::vector<DotEnvAssignment>> ParseDotEnv(std::string_view text) {
  std::vector<DotEnvAssignment> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view l = Trim(text.substr(0, end), kLineBlanks);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (l.empty() || l[0] == '#') continue;
    if (l.starts_with("export ")) l = Trim(l.substr(7), kLineBlanks);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(l.substr(0, eq), kLineBlanks);
    auto value = parseValue(l.substr(eq + 1));
    if (!validName(name) || !value) return std::nullopt;
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

void LoadDotEnv() {
  std::ifstream file(".env", std::ios::binary);
  if (!file) return;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return;
  auto assignments = ParseDotEnv(text);
  if (!assignments) return;
  for (const auto& [name, value] : *assignments)
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace hitloom::config
