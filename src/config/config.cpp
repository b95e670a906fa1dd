#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ini.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/escape.h"
#include "base/mask.h"
#include "base/text.h"

namespace hitloom::config {
namespace {

// Members of the nested groups, flattened so that one table drives the file and the environment.
struct Setter {
  // A row fills in one of these two and leaves the other empty; assign tells text from numbers by
  // which one it is. Each returns a pointer into the Config it is given.
  std::function<std::string*(Config&)> text;
  std::function<int64_t*(Config&)> number;
};

// `section` and `key` are matched exactly, case included, against the INI file. `variable` is the
// short environment name, and `name` appears only in error messages about the environment.
struct SettingField {
  std::string_view section, key, variable, name;
  Setter set;
};

const std::vector<SettingField>& fields() {
  // One setting to a pair of lines reads better than one field to a line.
  // clang-format off
  static const std::vector<SettingField> table = {
      {"database", "url", "DATABASE_URL", "Url", {[](Config& c) { return &c.Database.Url; }, {}}},
      {"database", "readUrl", "DATABASE_READ_URL", "ReadUrl",
       {[](Config& c) { return &c.Database.ReadUrl; }, {}}},
      {"database", "rowsFetchedAtOnce", "DATABASE_ROWS_FETCHED_AT_ONCE", "RowsFetchedAtOnce",
       {{}, [](Config& c) { return &c.Database.RowsFetchedAtOnce; }}},
      {"database", "keepDays", "DATABASE_KEEP_DAYS", "KeepDays",
       {{}, [](Config& c) { return &c.Database.KeepDays; }}},
      {"server", "host", "WEB_HOST", "Host", {[](Config& c) { return &c.Server.Host; }, {}}},
      {"server", "port", "WEB_PORT", "Port", {{}, [](Config& c) { return &c.Server.Port; }}},
      {"server", "corsOrigins", "CORS_ORIGINS", "CorsOrigins",
       {[](Config& c) { return &c.Server.CorsOrigins; }, {}}},
      {"server", "basePath", "BASE_PATH", "BasePath",
       {[](Config& c) { return &c.Server.BasePath; }, {}}},
      {"cache", "timeout", "CACHE_TIMEOUT", "Timeout",
       {{}, [](Config& c) { return &c.Cache.Timeout; }}},
      {"cache", "memory", "CACHE_MEMORY", "Memory",
       {{}, [](Config& c) { return &c.Cache.Memory; }}},
      {"cache", "directory", "CACHE_DIRECTORY", "Directory",
       {[](Config& c) { return &c.Cache.Directory; }, {}}},
      {"cache", "diskLimit", "CACHE_DISK_LIMIT", "DiskLimit",
       {{}, [](Config& c) { return &c.Cache.DiskLimit; }}},
      {"geolocation", "file", "GEOLOCATION_FILE", "File",
       {[](Config& c) { return &c.Geolocation.File; }, {}}},
      {"import", "format", "IMPORT_FORMAT", "Format",
       {[](Config& c) { return &c.Import.Format; }, {}}},
      {"import", "commitInterval", "IMPORT_COMMIT_INTERVAL", "CommitInterval",
       {{}, [](Config& c) { return &c.Import.CommitInterval; }}},
      {"import", "trustedProxies", "IMPORT_TRUSTED_PROXIES", "TrustedProxies",
       {[](Config& c) { return &c.Import.TrustedProxies; }, {}}},
      {"import", "pageExtensions", "IMPORT_PAGE_EXTENSIONS", "PageExtensions",
       {[](Config& c) { return &c.Import.PageExtensions; }, {}}},
      {"import", "downloadExtensions", "IMPORT_DOWNLOAD_EXTENSIONS", "DownloadExtensions",
       {[](Config& c) { return &c.Import.DownloadExtensions; }, {}}},
      {"import", "requireResources", "IMPORT_REQUIRE_RESOURCES", "RequireResources",
       {[](Config& c) { return &c.Import.RequireResources; }, {}}},
      {"privacy", "addresses", "PRIVACY_ADDRESSES", "Addresses",
       {[](Config& c) { return &c.Privacy.Addresses; }, {}}},
  };
  // clang-format on
  return table;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// The group's name, an underscore and the variable: SERVER_WEB_PORT.
std::string longVariable(const SettingField& f) {
  return upper(f.section) + "_" + std::string(f.variable);
}

// Stores `value` in the member that `f` points to. Text is taken as it is; a number that does not
// parse leaves the member unchanged.
Result<void> assign(Config& config, const SettingField& f, std::string_view value) {
  if (f.set.text) {
    *f.set.text(config) = std::string(value);
    return {};
  }
  auto number = ParseInteger(value);
  if (!number) return Fail(number.error());
  *f.set.number(config) = *number;
  return {};
}

// What the C parser's callback needs, passed through its void pointer. `error` holds the first
// value that could not be stored.
struct IniContext {
  Config* config;
  std::optional<Error> error;
};

// Called by the parser for each key and value. It returns 1 even for a bad value, since 0 would be
// reported as an error on that line; the real reason goes into the context instead. A key given
// twice takes the later value.
int onIniValue(void* user, const char* section, const char* key, const char* value) {
  auto* ctx = static_cast<IniContext*>(user);
  for (const SettingField& f : fields()) {
    if (f.section != section || f.key != key) continue;
    if (auto set = assign(*ctx->config, f, value); !set && !ctx->error)
      ctx->error = set.error().Wrap(fmt::format("[{}] {}", section, key));
    return 1;
  }
  return 1;  // sections and keys we do not know are ignored
}

// Reads the INI text `text` into `config`.
Result<void> readIni(const std::string& text, Config& config) {
  IniContext ctx{&config, std::nullopt};
  int line = ini_parse_string(text.c_str(), onIniValue, &ctx);
  if (ctx.error) return Fail(*ctx.error);
  if (line != 0) return Fail(Error::InvalidInput(fmt::format("line {}: syntax error", line)));
  return {};
}

// Settings are a few hundred bytes; the bound keeps a wrong path (a log, a device) from being
// read without end.
constexpr size_t kMaxConfigBytes = size_t(1) << 20;

// The whole text of the configuration file `path`: nullopt when it cannot be opened (a candidate
// that is absent), an error when it is not a regular file or is too large. A FIFO or a device is
// never read, and opening one does not wait for a writer.
Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::optional<std::string>();
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Error::InvalidInput("not a regular file"));
  auto tooLarge = [] {
    return Fail(
        Error::InvalidInput(fmt::format("larger than the limit of {} bytes", kMaxConfigBytes)));
  };
  if (size_t(st.st_size) > kMaxConfigBytes) return tooLarge();
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, size_t(n));
    if (text.size() > kMaxConfigBytes) return tooLarge();  // grew while read
  }
  return std::optional<std::string>(std::move(text));
}

// A given name is the only candidate. Otherwise the current folder comes before the home folder,
// and within each the dotted name comes first.
std::vector<std::string> candidates(std::string_view fileName) {
  if (!fileName.empty()) return {std::string(fileName)};
  std::vector<std::string> folders = {"."};
  // An empty HOME is skipped, as it would turn into paths at the root, such as "/hitloom.conf".
  if (const char* home = std::getenv("HOME"); home && *home) folders.emplace_back(home);
  std::vector<std::string> paths;
  for (const auto& folder : folders)
    for (const char* name : {".hitloom.conf", "hitloom.conf"})
      paths.push_back(fmt::format("{}/{}", folder, name));
  return paths;
}

Result<void> readFirstFile(std::string_view fileName, Config& config) {
  for (const auto& path : candidates(fileName)) {
    auto text = readConfigFile(path);
    if (!text) return Fail(text.error().Wrap(fmt::format("error reading '{}'", path)));
    if (!*text) continue;
    if (auto read = readIni(**text, config); !read)
      return Fail(read.error().Wrap(fmt::format("error reading '{}'", path)));
    spdlog::debug("reading config at: {}", path);
    return {};
  }
  if (!fileName.empty()) {
    return Fail(Error::InvalidInput(fmt::format("error loading required config '{}'", fileName)));
  }
  return {};
}

Result<void> readEnvironment(Config& config) {
  spdlog::debug("checking environment variables...");
  for (const SettingField& f : fields()) {
    // The message names the variable the user set, the long form or the short one.
    std::string name = longVariable(f);
    const char* value = std::getenv(name.c_str());
    if (!value) {
      name = f.variable;
      value = std::getenv(name.c_str());
    }
    if (!value) continue;
    if (auto set = assign(config, f, value); !set) {
      return Fail(set.error()
                      .Wrap(fmt::format("{}: cannot set [{}] {}, a whole number, to \"{}\"", name,
                                        f.section, f.key, EscapeControlBytes(value)))
                      .Wrap("error reading config from environment"));
    }
  }
  return {};
}

}  // namespace

std::string Config::ToString() const {
  std::string cacheDirectory = CacheDirectoryInUse();
  if (cacheDirectory.empty()) cacheDirectory = "(none: builds read the database)";
  // Settings added later come last, so that the earlier lines keep their places.
  return fmt::format(
      " - Database Url: {}\n - Database Rows Fetched at Once: {}\n - Server Host: {}\n"
      " - Server Port: {}\n - Server Cors Origins: {}\n - Cache Timeout: {} mins\n"
      " - Cache Memory: {} MiB\n - Geolocation File: {}\n - Import Format: {}\n"
      " - Import Commit Interval: {} s\n - Database Keep Days: {}\n - Privacy Addresses: {}\n"
      " - Cache Directory: {}\n - Cache Disk Limit: {} MiB\n - Import Trusted Proxies: {}\n"
      " - Database Read Url: {}\n - Import Page Extensions: {}\n"
      " - Import Download Extensions: {}\n - Import Require Resources: {}\n"
      " - Server Base Path: {}",
      MaskPassword(Database.Url), Database.RowsFetchedAtOnce, Server.Host, Server.Port,
      Server.CorsOrigins, Cache.Timeout, Cache.Memory, Geolocation.File, Import.Format,
      Import.CommitInterval, Database.KeepDays, Privacy.Addresses, cacheDirectory, Cache.DiskLimit,
      Import.TrustedProxies, MaskPassword(Database.ReadUrl), Import.PageExtensions,
      Import.DownloadExtensions, Import.RequireResources, Server.BasePath);
}

std::string Config::CacheDirectoryInUse() const {
  if (!Cache.Directory.empty()) return Cache.Directory;
  // The server engines' databases have no place of their own on this machine.
  constexpr std::string_view kSqlite = "sqlite3://";
  std::string_view url = Database.Url;
  if (!url.starts_with(kSqlite)) return {};
  std::string_view file = url.substr(kSqlite.size());
  file = file.substr(0, file.find('?'));
  if (file.empty() || file == ":memory:") return {};
  return std::string(file) + ".cache";
}

// The file has to be read before the environment, or its values would replace those from the
// variables.
Result<Config> Load(std::string_view fileName) {
  Config config;
  if (auto read = readFirstFile(fileName, config); !read) return Fail(read.error());
  if (auto read = readEnvironment(config); !read) return Fail(read.error());
  return config;
}

Result<int64_t> ParseInteger(std::string_view text) {
  auto invalid = [&] {
    return Fail(Error::InvalidInput(fmt::format("parsing \"{}\": invalid syntax", text)));
  };
  auto outOfRange = [&] {
    return Fail(Error::InvalidInput(fmt::format("parsing \"{}\": value out of range", text)));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', s.remove_prefix(1);
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = AsciiLower(s[1]);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return invalid();
  // Accumulate as a negative number so that the minimum value parses too.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (lastUnderscore) return invalid();
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return invalid();
    if (value < (min + digit) / base) return outOfRange();
    value = value * base - digit;
  }
  if (!negative) {
    if (value == min) return outOfRange();
    value = -value;
  }
  return value;
}

Result<bool> ParseSwitch(std::string_view text) {
  const std::string t = ToAsciiLower(Trim(text, kAsciiSpace));
  if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
  if (t == "false" || t == "no" || t == "off" || t == "0") return false;
  return Fail(fmt::format("'{}' is neither true nor false", text));
}

}  // namespace hitloom::config
