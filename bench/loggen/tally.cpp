/*
 * Splits each request line into method, path and sender kind, and adds it to a set of running sums
 * held in ordered maps, keyed by day, status, file type and the like. Add does all the counting,
 * and Json only reads the maps, so it can be called at any point for the totals so far. The
 * helpers above the methods normalise paths and days into keys, or write the JSON by hand.
 */
#include "tally.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace loggen {
namespace {

std::string decoded(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands: "/a%20b" becomes "/a
    // b", while "/50%" is unchanged.
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(path[i + 1]) &&
        std::isxdigit(path[i + 2])) {
      out += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string extensionOf(const std::string& path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is taken. Dots in
  // folder names don't count: "/v1.2/readme" has no extension, "/a.tar.GZ" gives "gz".
  const std::string last = path.substr(path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  std::string out;
  for (char c : last.substr(dot + 1)) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string localDay(int64_t when) {
  const time_t t = time_t(when);
  std::tm tm{};
  // The day follows the process's time zone, so the same time can fall on another day elsewhere.
  localtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::string text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string sums(const Sums& s) {
  // Five 64-bit numbers of up to 20 characters, 50 of fixed text and the terminator come to 151,
  // so the buffer holds any values.
  char out[160];
  std::snprintf(out, sizeof out,
                "{\"hits\":%lld,\"pages\":%lld,\"partial\":%lld,\"bytes\":%lld,"
                "\"lastSeen\":%lld}",
                (long long)s.hits, (long long)s.pages, (long long)s.partial, (long long)s.bytes,
                (long long)s.lastSeen);
  return out;
}

template <typename Map, typename Write>
std::string object(const Map& map, Write write) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    // A length above 1 means an entry already follows the brace.
    if (out.size() > 1) out += ",";
    out += text(key) + ":" + write(value);
  }
  return out + "}";
}

}  // namespace

bool Tally::isPage(const std::string& path) const {
  const std::string extension = extensionOf(path);
  // pageExtension_ must include its dot and be lower case to match.
  return extension.empty() || (!pageExtension_.empty() && "." + extension == pageExtension_);
}

void Tally::Add(int64_t when, const std::string& request, int status, int64_t bytes,
                const std::string& referrer, const Sender& sender) {
  const size_t first = request.find(' '), last = request.rfind(' ');
  const std::string method = request.substr(0, first);
  // With a single space, first equals last and the length wraps to npos, taking the rest of the
  // line.
  const std::string target = request.substr(first + 1, last - first - 1);
  // The query is cut before decoding, so an encoded "%3F" stays in the path.
  const std::string path = decoded(target.substr(0, target.find('?')));
  const bool page = isPage(path);
  const std::string kind = sender.bot ? (sender.tool ? "Other tool" : "Crawler")
                           : page     ? "Browser page"
                                      : "Browser resource";
  const std::string day = localDay(when);
  const std::string statusText = std::to_string(status);
  const std::string statusClass = std::to_string(status / 100) + "xx";
  // Only downloads pass part, so partial stays 0 in the other maps.
  auto add = [&](Sums& s, bool part = false) { s.add(when, page, part, bytes); };
  add(days_[day]);
  add(dayKinds_[day][kind]);
  add(dayClasses_[day][statusClass]);
  add(kinds_[kind]);
  add(statuses_[statusText]);
  add(methods_[method]);
  add(fileTypes_[extensionOf(path)]);
  if (sender.bot) {
    add(crawlers_[sender.name]);
    categories_[sender.name] = sender.category;
  }
  if (status == 404 || status == 410) {
    add(notFound_[path][referrer]);
  } else if (status >= 500 && status <= 599) {
    add(serverErrors_[path][statusText]);
  } else if ((status == 200 || status == 206) &&
             (extensionOf(path) == "gz" || extensionOf(path) == "pdf")) {
    add(downloads_[path], status == 206);
  }
}

std::string Tally::Json() const {
  auto nested = [](const std::map<std::string, Sums>& m) { return object(m, sums); };
  std::string out = "{";
  out += "\"days\":" + object(days_, sums);
  out += ",\"dayKinds\":" + object(dayKinds_, nested);
  out += ",\"dayClasses\":" + object(dayClasses_, nested);
  out += ",\"kinds\":" + object(kinds_, sums);
  out += ",\"statuses\":" + object(statuses_, sums);
  out += ",\"methods\":" + object(methods_, sums);
  out += ",\"crawlers\":" + object(crawlers_, sums);
  out += ",\"categories\":" + object(categories_, text);
  out += ",\"fileTypes\":" + object(fileTypes_, sums);
  out += ",\"notFound\":" + object(notFound_, nested);
  out += ",\"serverErrors\":" + object(serverErrors_, nested);
  out += ",\"downloads\":" + object(downloads_, sums);
  return out + "}\n";
}

}  // namespace loggen
