/*
 * Gives read access to files below a root folder, or below a folder of another tree. Each lookup
 * first checks that the relative path stays inside the root, then maps it to a full path or to one
 * in the parent tree. Trees do not change once made and can be nested.
 */
#include "web/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hitloom::web {
namespace {

// A relative path is acceptable when none of its segments climbs out of the root and it holds no
// byte that a file name cannot carry.
bool isContainedPath(std::string_view path) {
  // c_str() would end the name at a NUL, so stat would look at a different path from the one
  // checked.
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole segments are compared: "a..b" passes, while "a/../b" is refused although it would stay
    // inside. The empty path passes and stands for the root.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

class directoryTree final : public FileTree {
 public:
  explicit directoryTree(std::string root) : root_(std::move(root)) {}

  Result<std::string> ReadFile(std::string_view path) const override {
    if (!isContainedPath(path)) return Fail(fmt::format("open {}: invalid path", path));
    std::string full = fullPath(path);
    // Asks for a regular file before opening, as a folder may open as a stream and fail only when
    // read.
    if (!IsFile(path)) return Fail(fmt::format("open {}: no such file", full));
    std::ifstream in(full, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: {}", full, std::strerror(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    // Only the input stream is tested. An empty file sets the fail bit on content, yet still
    // returns an empty string.
    if (in.bad()) return Fail(fmt::format("read {}: {}", full, std::strerror(errno)));
    return content.str();
  }

  bool IsFile(std::string_view path) const override {
    struct stat st;
    return isContainedPath(path) && ::stat(fullPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool IsDir(std::string_view path) const override {
    struct stat st;
    return isContainedPath(path) && ::stat(fullPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  std::string fullPath(std::string_view path) const {
    if (path.empty()) return root_;
    return root_ + "/" + std::string(path);
  }

  std::string root_;
};

// Shares ownership of the parent, keeping it alive. Paths are checked before joining, because ".."
// would lead out of dir_ while still inside the parent.
class subTree final : public FileTree {
 public:
  subTree(std::shared_ptr<const FileTree> parent, std::string dir)
      : parent_(std::move(parent)), dir_(std::move(dir)) {}

  Result<std::string> ReadFile(std::string_view path) const override {
    if (!isContainedPath(path)) return Fail(fmt::format("open {}: invalid path", path));
    return parent_->ReadFile(join(path));
  }
  bool IsFile(std::string_view path) const override {
    return isContainedPath(path) && parent_->IsFile(join(path));
  }
  bool IsDir(std::string_view path) const override {
    return isContainedPath(path) && parent_->IsDir(join(path));
  }

 private:
  std::string join(std::string_view path) const {
    return path.empty() ? dir_ : dir_ + "/" + std::string(path);
  }

  std::shared_ptr<const FileTree> parent_;
  std::string dir_;
};

}  // namespace

// Drops trailing slashes, since fullPath adds its own, but keeps a lone "/". The folder need not
// exist yet.
std::shared_ptr<const FileTree> DirectoryTree(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return std::make_shared<directoryTree>(std::move(root));
}

Result<std::shared_ptr<const FileTree>> SubTree(std::shared_ptr<const FileTree> tree,
                                                std::string_view dir) {
  // tree must not be null. The folder is checked just once, here.
  if (!isContainedPath(dir) || dir.empty() || !tree->IsDir(dir))
    return Fail(fmt::format("open {}: no such folder", dir));
  return std::make_shared<subTree>(std::move(tree), std::string(dir));
}

}  // namespace hitloom::web
