#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hitloom::web {

// A read-only tree of files addressed by relative, "/"-separated paths without a leading "/"
// ("templates/main.html", "public/favicon.ico"). Implementations are safe for concurrent use.
class FileTree {
 public:
  virtual ~FileTree() = default;

  // The whole content of the regular file at `path`, or an error that names the cause.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;

  // Whether `path` names a regular file (a folder is not one).
  virtual bool IsFile(std::string_view path) const = 0;

  // Whether `path` names a folder; the empty path is the tree's root.
  virtual bool IsDir(std::string_view path) const = 0;
};

// The tree carried inside the executable (the folders "templates" and "public"). Defined by the
// library hitloom_web_resources, which only the executable links.
std::shared_ptr<const FileTree> EmbeddedTree();

// The files below `root` on disk, read at each use, so edits show at once. Paths that would leave
// `root` ("..", absolute paths, NUL bytes) name nothing.
std::shared_ptr<const FileTree> DirectoryTree(std::string root);

// The part of `tree` below the folder `dir`; fails when `dir` is not a folder of `tree`.
Result<std::shared_ptr<const FileTree>> SubTree(std::shared_ptr<const FileTree> tree,
                                                std::string_view dir);

}  // namespace hitloom::web
