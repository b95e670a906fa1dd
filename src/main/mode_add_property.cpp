#include <cstdio>

#include "main/modes.h"

namespace hitloom::main {
namespace {

constexpr size_t kMaxPropertyNameBytes = 255;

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
  auto property = db.AddProperty(name);
  if (!property) {
    std::printf("ERROR: %s\n", property.error().message().c_str());
    return 1;
  }
  std::printf("Property added (id = %lld)\n", static_cast<long long>(property->ID));
  return 0;
}

}  // namespace hitloom::main
