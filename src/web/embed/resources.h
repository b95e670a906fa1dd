#pragma once

#include <span>
#include <string_view>

namespace hitloom::web::resources {

// One file carried inside the executable: its path relative to the repository root and its bytes.
struct EmbeddedFile {
  std::string_view Path;
  std::string_view Data;
};

// Every embedded file, in path order. Generated at build time from templates/ and public/.
std::span<const EmbeddedFile> Files();

}  // namespace hitloom::web::resources
