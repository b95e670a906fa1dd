#include <fmt/format.h>

#include <cstdio>

#include "base/escape.h"
#include "importer/by_host.h"
#include "main/modes.h"

namespace hitloom::main {
namespace {

constexpr size_t kMaxPropertyNameBytes = 255;

// Why `name` cannot be added beside the stored properties, or "": a name stored already, or one
// that names the same host as a stored one ("Example.com" beside "example.com"), which import
// --by-host could not tell apart.
std::string clash(database::Database& db, const std::string& name) {
  auto properties = db.GetProperties();
  if (!properties) return "";  // AddProperty reports what is wrong with the database
  const std::string host = importer::HostRouter::Normalize(name);
  for (const database::Property& p : *properties) {
    if (p.Name == name) return fmt::format("a property named '{}' exists already", p.Name);
    if (importer::HostRouter::Normalize(p.Name) == host) {
      return fmt::format(
          "'{}' names the same host as the property '{}' (they differ only in letter case, a "
          "port or a final dot), which import --by-host could not tell apart",
          name, p.Name);
    }
  }
  return "";
}

}  // namespace

int modeAddProperty(database::Database& db, Args args) {
  if (args.size() != 1) {
    std::printf("Error: property name must be provided\nUsage:\n");
    usageAddProperty();
    return 1;
  }
  const std::string& name = args[0];
  // A name shows in every page's property selector and in import commands: an empty one cannot
  // be told apart, and a long one is surely a mistake (a pasted log line).
  if (name.empty() || name.size() > kMaxPropertyNameBytes) {
    std::printf("Error: property name must be 1 to %zu bytes long, it is %zu\n",
                kMaxPropertyNameBytes, name.size());
    return 1;
  }
  std::printf("Adding property '%s'...\n", name.c_str());
  if (std::string why = clash(db, name); !why.empty()) {
    std::printf("ERROR: %s\n", EscapeControlBytes(why).c_str());
    return 1;
  }
  auto property = db.AddProperty(name);
  if (!property) {
    std::printf("ERROR: %s\n", property.error().message().c_str());
    return 1;
  }
  std::printf("Property added (id = %lld)\n", static_cast<long long>(property->ID));
  return 0;
}

}  // namespace hitloom::main
