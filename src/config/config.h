#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hitloom::config {

struct DatabaseConfig {
  std::string Url = "sqlite3://database.db";
  // A copy of that database kept by the server's own replication (a PostgreSQL or MySQL
  // replica), which builds, walks and the store read; imports, retention and every other write
  // go to Url. Empty: everything goes to Url.
  std::string ReadUrl;
  int64_t RowsFetchedAtOnce = 10000;
  // Days of entries kept: `maintenance` and the server delete older ones. 0 keeps everything.
  int64_t KeepDays = 0;
};

struct ServerConfig {
  std::string Host = "localhost";
  int64_t Port = 8080;
  // Origins whose pages may read the site's answers: "*" or a list such as
  // "https://a.example, https://b.example". Empty: no other site may.
  std::string CorsOrigins;
  // The path under which a proxy serves the site ("/stats"); empty: the root.
  std::string BasePath;
};

struct CacheConfig {
  int64_t Timeout = 15;   // minutes
  int64_t Memory = 1024;  // MiB that cached builds may hold together
  // Where the server keeps its local copy of page requests by month, which builds read instead
  // of the database. Empty: a folder next to a SQLite file ("<file>.cache"); for the server
  // engines the copy is then not kept.
  std::string Directory;
  int64_t DiskLimit = 4096;  // MiB that copy may take on disk
};

struct GeolocationConfig {
  // The geolocation database of imports: a MaxMind DB or IP2Location BIN file, relative to the
  // working directory unless absolute. Only under this default name may the file be absent;
  // empty means no geolocation.
  std::string File = "./IP2LOCATION-LITE-DB3.BIN";
};

struct ImportConfig {
  // How import reads logs: combined, vhost_combined, nginx:<log_format>, apache:<LogFormat>,
  // caddy, traefik, w3c, cloudfront, alb, elb, gcp or auto; checked when an import starts.
  std::string Format = "combined";
  // Seconds between the commits of `import --follow`; 0 commits as soon as lines come.
  int64_t CommitInterval = 5;
  // Addresses and CIDR ranges of proxies whose X-Forwarded-For header names the client,
  // separated by commas or blanks; empty trusts none. Checked when an import starts.
  std::string TrustedProxies;
  // Extensions beside none that make a path a page, as ".php .html"; empty: none.
  std::string PageExtensions;
  // Extensions whose 200 and 206 answers count as downloads; empty: the built-in list
  // (archives, packages, disk images, documents, e-books, audio and video).
  std::string DownloadExtensions;
  // Whether a visitor that fetched no static resource counts as automated, in imports' warnings
  // and in session building: "true" or "false" (ParseSwitch). False suits sites whose assets
  // come from elsewhere (a CDN).
  std::string RequireResources = "true";
};

struct PrivacyConfig {
  // What imports store of a visitor's address: keep, truncate or truncate16 (checked when an
  // import starts).
  std::string Addresses = "keep";
};

// The configuration record: built-in defaults, then one INI file, then the environment (which
// ".env" may have fed), each overriding the one before key by key. Plain data, passed by value.
struct Config {
  DatabaseConfig Database;
  ServerConfig Server;
  CacheConfig Cache;
  GeolocationConfig Geolocation;
  ImportConfig Import;
  PrivacyConfig Privacy;

  // One " - Name: value" line per field, joined by newlines, the database password masked.
  std::string ToString() const;
  // The folder of the server's copy of page requests: Cache.Directory when set, else
  // "<file>.cache" next to a SQLite file; empty (no copy kept) for the server engines.
  std::string CacheDirectoryInUse() const;
};

// Builds the configuration. With an empty `fileName` the first readable file of ./.hitloom.conf,
// ./hitloom.conf, ~/.hitloom.conf and ~/hitloom.conf is read (none is fine); otherwise exactly the
// named file, which must exist. The file read must be a regular file of at most 1 MiB.
Result<Config> Load(std::string_view fileName);

// One NAME=VALUE line of a ".env" file, the value unquoted and unescaped.
using DotEnvAssignment = std::pair<std::string, std::string>;

// The assignments of a ".env" text in line order, or nullopt when any line is neither blank, a
// "#" comment nor an assignment. A name is letters, digits, "_" and "." and does not start with a
// digit; "export " before it is allowed. A value is 'single quoted' as written, "double quoted"
// with \n, \t and \<char> escapes, or bare text up to a " #" comment. Pure.
std::optional<std::vector<DotEnvAssignment>> ParseDotEnv(std::string_view text);

// Puts the NAME=VALUE assignments of ".env" in the working directory into the environment, never
// replacing a variable that is already set. A missing, unreadable or malformed file changes
// nothing. Called once at start-up, before any other thread exists.
void LoadDotEnv();

// Reads an on/off setting: "true", "yes", "on" or "1", and "false", "no", "off" or "0", in any
// letter case. Fails for anything else.
Result<bool> ParseSwitch(std::string_view text);

// Parses an integer in the usual literal syntax: optional sign, then decimal digits, 0x/0X and
// hexadecimal, 0o/0O or a leading 0 and octal, or 0b/0B and binary digits; '_' may separate digits.
Result<int64_t> ParseInteger(std::string_view text);

}  // namespace hitloom::config
