/*
 * Serves the files built into the executable through the FileTree interface. The files form one
 * flat list, and both lookups binary search it, so they depend on Files() staying sorted by path.
 */
#include <fmt/format.h>

#include <algorithm>

#include "web/embed/resources.h"
#include "web/files.h"

namespace hitloom::web {
namespace {

class embeddedTree final : public FileTree {
 public:
  Result<std::string> ReadFile(std::string_view path) const override {
    const resources::EmbeddedFile* file = find(path);
    if (file == nullptr) return Fail(fmt::format("open {}: file does not exist", path));
    return std::string(file->Data);
  }

  bool IsFile(std::string_view path) const override { return find(path) != nullptr; }

  bool IsDir(std::string_view path) const override {
    if (path.empty()) return true;
    // Folders exist only as prefixes of file paths. The added slash keeps "pub" from matching
    // "public/x", and the first path not below "public/" shows whether the folder holds a file.
    std::string prefix = std::string(path) + "/";
    auto files = resources::Files();
    auto it = std::lower_bound(
        files.begin(), files.end(), prefix,
        [](const resources::EmbeddedFile& f, const std::string& p) { return f.Path < p; });
    return it != files.end() && it->Path.starts_with(prefix);
  }

 private:
  static const resources::EmbeddedFile* find(std::string_view path) {
    auto files = resources::Files();
    auto it = std::lower_bound(
        files.begin(), files.end(), path,
        [](const resources::EmbeddedFile& f, std::string_view p) { return f.Path < p; });
    // lower_bound may stop at a later path, hence the equality test.
    return it != files.end() && it->Path == path ? &*it : nullptr;
  }
};

}  // namespace

std::shared_ptr<const FileTree> EmbeddedTree() {
  static const std::shared_ptr<const FileTree> tree = std::make_shared<embeddedTree>();
  return tree;
}

}  // namespace hitloom::web
