#include <cstdio>

#include "main/modes.h"

namespace hitloom::main {

void usageAddProperty() {
  std::printf("\thitloom <add-property|ap> <property name>\n\t\tAdds a named property to the hitloom database\n\n");
}
void usageImport() {
  std::printf("\tcat log | hitloom <import|i> <property name>\n\t\tImports a log file into the named property\n\n");
}
void usageWebInterface() {
  std::printf("\thitloom <server|s>\n\t\tStarts a web server with hitloom data\n\n");
}
void usageReport() {
  std::printf(
      "\thitloom report <property> <range> --output <dir>\n\t\tWrites every report of the range "
      "(last-30, 20260101-20260131, ...) as static pages\n\n");
}
void usageMaintenance() {
  std::printf("\thitloom <maintenance>\n\t\tRefreshes the database, makes everything better\n\n");
}
void usageTestUserAgents() {
  std::printf("\thitloom <test-user-agents>\n\t\tTests user agents currently in the database and reports errors\n\n");
}

void modeUsage() {
  std::printf("Usage:\n");
  usageAddProperty();
  usageImport();
  usageWebInterface();
  usageReport();
  usageMaintenance();
  usageTestUserAgents();
  std::printf("\n");
}

void helpText(std::string_view optionsHelp) {
  modeUsage();
  // The usage text ends with an empty line already.
  while (optionsHelp.starts_with('\n')) optionsHelp.remove_prefix(1);
  std::fwrite(optionsHelp.data(), 1, optionsHelp.size(), stdout);
}

}  // namespace hitloom::main
