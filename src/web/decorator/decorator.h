#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/files.h"
#include "web/http.h"
#include "web/router.h"

namespace hitloom::web::decorator {

// Serves assets under names that carry a digest of their content ("/styles-1a2b3c.css"), so
// browsers may keep them as long as they like and still see every new build at once.
//
// Assets are read once by Add, before serving starts; afterwards the registry is only read, so
// Decorate and the routes may run on many threads at once.
class Decorator {
 public:
  explicit Decorator(std::shared_ptr<const FileTree> filesystem);

  // Reads `pathLocal` from the file tree and registers it under the fingerprinted form of
  // `pathOnline` (folder, name, "-", the first six hexadecimal digits of the content's SHA-1,
  // extension). Errors name `pathLocal` in single quotes.
  Result<void> Add(std::string_view pathOnline, std::string_view pathLocal);

  // The fingerprinted path registered for `pathOnline`; "" (and an info line) when there is none.
  std::string Decorate(std::string_view pathOnline) const;

  // Adds one GET route per fingerprinted path to `router`.
  Result<void> AddRoutes(Router& router) const;

  // Answers one asset request: the bytes with their content type and
  // "Access-Control-Allow-Origin: *", or 404 "404 not found" for an unknown path.
  Response handle(const Request& req) const;

 private:
  std::shared_ptr<const FileTree> filesystem_;
  std::map<std::string, std::string, std::less<>> paths_;         // fingerprinted -> local
  std::map<std::string, std::string, std::less<>> contents_;      // fingerprinted -> bytes
  std::map<std::string, std::string, std::less<>> contentTypes_;  // fingerprinted -> type
  std::map<std::string, std::string, std::less<>> originals_;     // plain -> fingerprinted
};

// The fingerprinted form of `pathOnline` for content whose SHA-1 digest in hexadecimal begins
// with `digest6`: "/js/app.js" -> "/js/app-<digest6>.js", "app.min.js" -> "app.min-<digest6>.js".
std::string FingerprintedPath(std::string_view pathOnline, std::string_view digest6);

// The SHA-1 digest of `content` as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view content);

// The Content-Type of an extension (dot included): JavaScript, CSS, otherwise plain text.
std::string_view guessContentType(std::string_view extension);

}  // namespace hitloom::web::decorator
