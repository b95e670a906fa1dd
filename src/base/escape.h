#pragma once

#include <string>
#include <string_view>

namespace hitloom {

// `text` with every control byte (0x00-0x1f and 0x7f) written as "\xNN" (lower-case hex), so
// that log data shown on a terminal or in a log line cannot move the cursor, retitle or clear
// the terminal, or break the line. Other bytes, UTF-8 included, stay as they are.
std::string EscapeControlBytes(std::string_view text);

}  // namespace hitloom
