/*
 * Registers assets under paths that contain part of their content's hash, and serves them from
 * memory. Add reads a file, derives its fingerprinted path and fills four maps; Decorate
 * translates a plain path into that path, and AddRoutes binds the fingerprinted paths to handle.
 * Add must come before AddRoutes, which binds just the paths known at that moment, and before
 * requests run, because the maps have no lock.
 */
#include "web/decorator/decorator.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "web/content_type.h"

namespace hitloom::web::decorator {
namespace {

struct splitPath {
  std::string folder;
  std::string name;
  std::string extension;
};

splitPath split(std::string_view path) {
  splitPath parts;
  size_t slash = path.rfind('/');
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on assigning a literal here.
  std::string folder;
  // A slash at position 0 has nothing before it, so the root folder is set by hand; otherwise
  // "/app.js" would lose its leading slash.
  if (slash == 0) {
    folder.push_back('/');
  } else if (slash != std::string_view::npos) {
    folder.append(path.substr(0, slash));
    for (char& c : folder)
      if (c == '\\') c = '/';
    // "./app.js" gets an empty folder and "js/app.js" gets "js/", so FingerprintedPath can join
    // the parts without adding a separator.
    if (folder == ".")
      folder.clear();
    else if (folder != "/")
      folder.push_back('/');
  }
  parts.folder = folder;
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  parts.extension = dot == std::string_view::npos ? "" : std::string(base.substr(dot));
  parts.name = std::string(base.substr(0, dot == std::string_view::npos ? base.size() : dot));
  return parts;
}

}  // namespace

std::string Sha1Hex(std::string_view content) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA_DIGEST_LENGTH);
  // Two digits per byte keep leading zeros: 0x0a gives "0a".
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string FingerprintedPath(std::string_view pathOnline, std::string_view digest6) {
  splitPath parts = split(pathOnline);
  return fmt::format("{}{}-{}{}", parts.folder, parts.name, digest6, parts.extension);
}

std::string_view guessContentType(std::string_view extension) {
  return ContentTypeOf(extension, "text/plain; charset=utf-8");
}

Decorator::Decorator(std::shared_ptr<const FileTree> filesystem)
    : filesystem_(std::move(filesystem)) {}

Result<void> Decorator::Add(std::string_view pathOnline, std::string_view pathLocal) {
  if (!filesystem_->IsFile(pathLocal))
    return Fail(
        Error("file does not exist").Wrap(fmt::format("error opening local file '{}'", pathLocal)));
  auto content = filesystem_->ReadFile(pathLocal);
  if (!content)
    return Fail(content.error().Wrap(fmt::format("error reading local file '{}'", pathLocal)));
  std::string fingerprinted = FingerprintedPath(pathOnline, Sha1Hex(*content).substr(0, 6));
  // Reached only after a successful read, so a failed Add changes no map. Adding a plain path
  // again with new content points Decorate to the new name, while the old name stays registered.
  paths_[fingerprinted] = std::string(pathLocal);
  contentTypes_[fingerprinted] = std::string(guessContentType(split(pathOnline).extension));
  contents_[fingerprinted] = std::move(*content);
  originals_[std::string(pathOnline)] = fingerprinted;
  return {};
}

std::string Decorator::Decorate(std::string_view pathOnline) const {
  auto it = originals_.find(pathOnline);
  if (it == originals_.end()) {
    spdlog::info("Unable to find the decorated version of '{}'", pathOnline);
    return "";
  }
  return it->second;
}

Result<void> Decorator::AddRoutes(Router& router) const {
  // Each route captures `this`, so the Decorator must stay alive and in place while the router can
  // call it. The first error ends the loop, and routes added before it are not taken back here.
  for (const auto& [path, local] : paths_) {
    // The template syntax reserves braces; fingerprinted names never carry any.
    auto added = router.Get(
        path, Answer([this](const Request& req, const RouteVars&) { return handle(req); }));
    if (!added) return added;
  }
  return {};
}

Response Decorator::handle(const Request& req) const {
  auto it = contents_.find(req.path);
  if (it == contents_.end()) {
    spdlog::info("Unable to get file {}", req.path);
    return Response::Text(404, "404 not found");
  }
  Response res;
  // The lookup needs no check of its own: Add fills contentTypes_ and contents_ under the same
  // key.
  res.SetHeader("Content-Type", contentTypes_.find(req.path)->second);
  res.SetHeader("Access-Control-Allow-Origin", "*");
  res.body = it->second;
  return res;
}

}  // namespace hitloom::web::decorator
