#include "web/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace hitloom::web {
namespace fs = std::filesystem;

Result<std::string> RenderPath(Site& site, std::string_view target) {
  std::promise<Response> answered;
  auto answer = answered.get_future();
  site.Serve(Request::Make("GET", std::string(target)),
             [&answered](Response res) { answered.set_value(std::move(res)); });
  Response res = answer.get();
  auto body = WholeBody(res);
  if (!body) return Fail(fmt::format("{}: the answer was cut short", target));
  if (res.status != 200) {
    while (!body->empty() && (body->back() == '\n' || body->back() == '\r')) body->pop_back();
    return Fail(fmt::format("{}: {} {}", target, res.status, *body));
  }
  return std::move(*body);
}

namespace {

// Drops the first element `<tag id="id"...>...</tag>` from `html`, nested elements of the same
// tag included. The page's script looks each control up and leaves alone those that are not
// there.
// Returns where it was (npos: not found).
size_t removeElement(std::string& html, std::string_view tag, std::string_view id) {
  const size_t start = html.find(fmt::format("<{} id=\"{}\"", tag, id));
  if (start == std::string::npos) return start;
  const std::string open = fmt::format("<{}", tag), close = fmt::format("</{}>", tag);
  size_t depth = 0, at = start;
  while (true) {
    size_t nextOpen = html.find(open, at), nextClose = html.find(close, at);
    if (nextClose == std::string::npos) return std::string::npos;  // not well formed: left be
    if (nextOpen != std::string::npos && nextOpen < nextClose) {
      ++depth;
      at = nextOpen + open.size();
      continue;
    }
    at = nextClose + close.size();
    if (--depth == 0) break;
  }
  html.erase(start, at - start);
  return start;
}

// The text of the range control's chosen option: the name of the range in view (escaped).
std::string rangeName(std::string_view html) {
  const size_t control = html.find("id=\"intervalSelector\"");
  if (control == std::string_view::npos) return "";
  const size_t chosen = html.find(" selected>", control);
  if (chosen == std::string_view::npos) return "";
  const size_t start = chosen + std::string_view(" selected>").size();
  const size_t end = html.find("</option>", start);
  return end == std::string_view::npos ? "" : std::string(html.substr(start, end - start));
}

// Empties every JSON string `"key":"..."` of the page's data blocks.
void clearJsonValue(std::string& html, std::string_view key) {
  const std::string start = fmt::format("\"{}\":\"", key);
  for (size_t at = html.find(start); at != std::string::npos; at = html.find(start, at)) {
    at += start.size();
    size_t end = at;
    while (end < html.size() && html[end] != '"') end += html[end] == '\\' ? 2 : 1;
    if (end >= html.size()) return;
    html.erase(at, end - at);
  }
}

std::string unescapeAmpersands(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text.substr(i).starts_with("&amp;")) i += 4;
  }
  return out;
}

// The files of a copy (relative to its folder) and the site addresses they are read from.
using FileTargets = std::map<std::string, std::string, std::less<>>;

// The name of the tag whose attribute starts at `at`.
std::string_view tagOf(std::string_view html, size_t at) {
  const size_t open = html.rfind('<', at);
  if (open == std::string_view::npos) return "";
  size_t end = open + 1;
  while (end < at && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
  return html.substr(open + 1, end - open - 1);
}

class pageLinks {
 public:
  pageLinks(std::string rangePrefix, const std::vector<reports::ReportInfo>& reports)
      : rangePrefix_(std::move(rangePrefix)), reports_(reports) {}

  // The file of the copy that the site address `target` becomes (recorded in `files`), or
  // nullopt when the copy does not hold it. `asset`: the address of a script, style sheet or icon.
  std::optional<std::string> fileOf(std::string_view target, bool asset, FileTargets& files) const {
    std::string_view path = target.substr(0, target.find('?'));
    const bool hasQuery = path.size() != target.size();
    if (!path.starts_with('/') || path.starts_with("//")) return std::nullopt;
    if (asset) {
      std::string_view name = path.substr(1);
      // A name of one segment that cannot climb out of the copy's folder.
      if (hasQuery || name.empty() || name.starts_with('.') ||
          name.find('/') != std::string_view::npos)
        return std::nullopt;
      files.emplace(std::string(name), std::string(path));
      return std::string(name);
    }
    if (!path.starts_with(rangePrefix_)) return std::nullopt;
    std::string_view rest = path.substr(rangePrefix_.size());
    for (const reports::ReportInfo& info : reports_) {
      if (!rest.starts_with(info.Id) || rest.size() <= info.Id.size() ||
          rest[info.Id.size()] != '/')
        continue;
      std::string_view file = rest.substr(info.Id.size() + 1);
      if (file.empty() && !hasQuery) return info.Id + "/index.html";
      if (file == "export.csv" || file == "export.json") {
        std::string name = fmt::format("{}/{}", info.Id, file);
        files.emplace(name, unescapeAmpersands(target));
        return name;
      }
    }
    return std::nullopt;
  }

  // `html` of a page one folder deep with every address of the site made relative to it, or
  // made inert when the copy does not hold what it names (another view: a query of this page).
  std::string rewrite(std::string_view html, FileTargets& files) const {
    std::string out;
    out.reserve(html.size());
    size_t at = 0;
    while (true) {
      const size_t value = html.find("=\"", at);
      if (value == std::string_view::npos) break;
      const size_t end = html.find('"', value + 2);
      if (end == std::string_view::npos) break;
      size_t nameStart = value;
      while (nameStart > at && (std::isalnum(static_cast<unsigned char>(html[nameStart - 1])) ||
                                html[nameStart - 1] == '-'))
        --nameStart;
      const std::string_view attribute = html.substr(nameStart, value - nameStart);
      const std::string_view target = html.substr(value + 2, end - value - 2);
      const std::string_view tag = tagOf(html, nameStart);
      const bool address = attribute == "href" || attribute == "src" ||
                           attribute.starts_with("data-") ||
                           (tag == "option" && attribute == "value");
      if (!address || !(target.starts_with('/') || target.starts_with('?'))) {
        out.append(html.substr(at, end + 1 - at));
        at = end + 1;
        continue;
      }
      const bool asset = attribute == "src" || tag == "link";
      if (auto file = fileOf(target, asset, files)) {
        out.append(html.substr(at, value + 2 - at));
        out += "../" + *file;
        at = end;
      } else if (attribute == "href") {
        // An anchor without an address is plain text: no link that leads nowhere.
        size_t cut = nameStart;
        while (cut > at && html[cut - 1] == ' ') --cut;
        out.append(html.substr(at, cut - at));
        at = end + 1;
      } else {
        out.append(html.substr(at, value + 2 - at));  // an empty value: the address is gone
        at = end;
      }
    }
    out.append(html.substr(at));
    return out;
  }

 private:
  std::string rangePrefix_;
  const std::vector<reports::ReportInfo>& reports_;
};

Result<void> writeFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(fmt::format("create {}: {}", path.parent_path().string(), ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  out.close();
  if (!out) return Fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

std::string indexPage(std::string_view first) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n<title>Hitloom</title>\n</head>\n"
      "<body>\n<p><a href=\"{0}\">The reports</a></p>\n</body>\n</html>\n",
      first);
}

Result<void> writeCopy(Site& site, const std::vector<reports::ReportInfo>& reports,
                       const SnapshotRequest& request, const fs::path& folder) {
  const std::string rangePrefix = fmt::format("/{}/{}/", request.propertyId, request.range);
  pageLinks links(rangePrefix, reports);
  FileTargets files;
  for (const reports::ReportInfo& info : reports) {
    auto page = RenderPath(site, rangePrefix + info.Id + "/");
    if (!page) return Fail(page.error().Wrap(fmt::format("report {}", info.Name)));
    // The chart's series selects load the page of their choice from here; without it they
    // draw the choice in place.
    clearJsonValue(*page, "baseUrl");
    // The range stays in view as text where its control was.
    const std::string range = rangeName(*page);
    if (size_t at = removeElement(*page, "div", "interval"); at != std::string::npos)
      page->insert(
          at, fmt::format("<div id=\"interval\"><span id=\"range-name\">{}</span></div>", range));
    for (auto [tag, id] : {std::pair{"div", "property"}, std::pair{"div", "report-pager"},
                           std::pair{"nav", "compare"}})
      removeElement(*page, tag, id);
    if (auto written = writeFile(folder / info.Id / "index.html", links.rewrite(*page, files));
        !written)
      return written;
  }
  for (const auto& [name, target] : files) {
    auto body = RenderPath(site, target);
    if (!body) return Fail(body.error());
    if (auto written = writeFile(folder / name, *body); !written) return written;
  }
  if (auto written =
          writeFile(folder / "index.html", indexPage(reports.front().Id + "/index.html"));
      !written)
    return written;
  return writeFile(folder / kSnapshotMarker, "");
}

// Whether `dir` may be replaced by a new copy: empty, or a copy written before.
Result<void> replaceable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return Fail(fmt::format("{} exists and is not a folder", dir.string()));
  if (fs::is_empty(dir, ec) || fs::exists(dir / kSnapshotMarker, ec)) return {};
  return Fail(
      fmt::format("{} holds files of its own (no {} in it): give a new folder or an earlier copy's",
                  dir.string(), kSnapshotMarker));
}

}  // namespace

Result<void> WriteSnapshot(Site& site, const std::vector<reports::ReportInfo>& reports,
                           const SnapshotRequest& request) {
  if (reports.empty()) return Fail("there is no report to write");
  std::string target = request.output;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty()) return Fail("the output folder is empty");
  const fs::path dir(target);
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (exists)
    if (auto ok = replaceable(dir); !ok) return ok;
  // Beside DIR, on its file system, so that the swap is a rename.
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  std::string pattern = (parent / ("." + dir.filename().string() + ".new-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Fail(fmt::format("create a folder beside {}: {}", target, std::strerror(errno)));
  const fs::path staging(pattern);
  auto cleanUp = [&] { fs::remove_all(staging, ec); };
  if (auto written = writeCopy(site, reports, request, staging); !written) {
    cleanUp();
    return written;
  }
  // The copy's folder is readable like any other, not private as mkdtemp makes it.
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  // The new copy and the old one trade places at once: a web server serves one or the other.
  const int moved =
      exists ? ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE)
             : ::rename(staging.c_str(), dir.c_str());
  if (moved != 0) {
    const int cause = errno;
    cleanUp();
    return Fail(fmt::format("move the new copy to {}: {}", target, std::strerror(cause)));
  }
  if (exists) cleanUp();  // the old copy, now where the new one was written
  return {};
}

}  // namespace hitloom::web
