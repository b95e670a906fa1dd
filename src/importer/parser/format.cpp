/*
 * Maps the text of a format setting to a LogFormat, makes the reader for it, and recognises a
 * format from sample lines. A LogFormat is a kind plus, for nginx and Apache, a shared compiled
 * definition; the kKinds table supplies its name, description and host flag. Detect and LookLike
 * both run a fresh reader of each candidate in kFixed over the sample and compare how many lines
 * were read as requests. They differ on ties: Detect reports a tie it cannot settle, while
 * LookLike keeps a best guess.
 */
#include "importer/parser/format.h"

#include <fmt/format.h>

#include <array>

#include "importer/parser/definition.h"
#include "importer/parser/readers.h"

namespace hitloom::importer::parser {
namespace {

using Kind = LogFormat::Kind;

struct KindInfo {
  Kind kind;
  std::string_view name, description;
  bool hasHost;
};

// Holds a row for each Kind. A new kind needs a row here, a case in Make and, if it can be
// recognised without a definition, a place in kFixed. The host flags of nginx and apache are only
// defaults, as HasHost asks the compiled definition first.
constexpr std::array<KindInfo, 12> kKinds = {{
    {Kind::kCombined, "combined", "the combined log format", false},
    {Kind::kVhostCombined, "vhost_combined",
     "Apache's vhost_combined log (the virtual host and port before the client)", true},
    {Kind::kNginx, "nginx", "the nginx log_format given", false},
    {Kind::kApache, "apache", "the Apache LogFormat given", false},
    {Kind::kCaddy, "caddy", "Caddy's JSON access log", true},
    {Kind::kTraefik, "traefik", "Traefik's access log", true},
    {Kind::kW3c, "w3c", "a W3C extended log (as IIS writes)", true},
    {Kind::kCloudFront, "cloudfront", "an Amazon CloudFront access log", true},
    {Kind::kAlb, "alb", "an AWS Application Load Balancer log", true},
    {Kind::kElb, "elb", "an AWS Classic Load Balancer log", true},
    {Kind::kGcp, "gcp", "Google Cloud's HTTP(S) load balancer log (JSON)", true},
    {Kind::kAuto, "auto", "the format recognised from the first lines", false},
}};

const KindInfo& info(Kind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  // Reached only for a kind without a row; combined is the first row.
  return kKinds[0];
}

// Leaves out nginx and apache, which cannot be read without a definition, and auto, which has no
// reader. The order matters to LookLike, where the earlier of two unrelated formats wins a tie.
constexpr std::array<Kind, 9> kFixed = {Kind::kCombined, Kind::kVhostCombined, Kind::kCaddy,
                                        Kind::kTraefik,  Kind::kW3c,           Kind::kCloudFront,
                                        Kind::kAlb,      Kind::kElb,           Kind::kGcp};

// The format whose lines `a` reads are also lines of `b`, more exactly.
bool refines(Kind a, Kind b) {
  return (a == Kind::kVhostCombined && b == Kind::kCombined) ||
         (a == Kind::kCloudFront && b == Kind::kW3c);
}

// How many of `lines` a fresh reader of `kind` reads as requests.
int64_t countMatches(Kind kind, std::span<const std::string> lines) {
  // Fresh for each count, so that state kept from line to line cannot leak from one trial into
  // another. A reader that cannot be made counts as no match.
  auto reader = LogFormat::Of(kind).Make();
  if (!reader) return 0;
  Line line;
  int64_t matched = 0;
  // Directives do not count, so a sample holding nothing but header lines scores 0.
  for (const std::string& text : lines) matched += (*reader)->Parse(text, line) == Parsed::kLine;
  return matched;
}

}  // namespace

LogFormat::LogFormat() = default;

LogFormat LogFormat::Of(Kind kind) {
  LogFormat format;
  // Sets no definition; Parse adds one for nginx and apache.
  format.kind_ = kind;
  return format;
}

Result<LogFormat> LogFormat::Parse(std::string_view text) {
  for (auto [prefix, kind, dialect] :
       {std::tuple{std::string_view("nginx:"), Kind::kNginx, Dialect::kNginx},
        std::tuple{std::string_view("apache:"), Kind::kApache, Dialect::kApache}}) {
    // The prefix must match exactly, and everything after the colon goes to the compiler
    // untouched.
    if (!text.starts_with(prefix)) continue;
    auto definition = CompileDefinition(text.substr(prefix.size()), dialect);
    if (!definition) {
      // Whatever is wrong with a definition is wrong with what the user wrote.
      return Fail(Error::InvalidInput(
          definition.error()
              .Wrap(fmt::format("format {}", prefix.substr(0, prefix.size() - 1)))
              .message()));
    }
    LogFormat format = Of(kind);
    format.definition_ = std::move(*definition);
    return format;
  }
  for (const KindInfo& k : kKinds) {
    // These names are valid only with a prefix and a definition, so a bare "nginx" ends in the
    // error below.
    if (k.kind == Kind::kNginx || k.kind == Kind::kApache) continue;
    if (text == k.name) return Of(k.kind);
  }
  return Fail(Error::InvalidInput(
      fmt::format("unknown log format \"{}\": use combined, vhost_combined, nginx:<log_format>, "
                  "apache:<LogFormat>, caddy, traefik, w3c, cloudfront, alb, elb, gcp or auto",
                  text)));
}

std::string_view LogFormat::Name() const { return info(kind_).name; }
std::string_view LogFormat::Description() const { return info(kind_).description; }

bool LogFormat::HasHost() const {
  if (definition_) return definition_->HasHost();
  return info(kind_).hasHost;
}

Result<std::unique_ptr<Format>> LogFormat::Make() const {
  switch (kind_) {
    case Kind::kCombined:
      return NewCombinedReader(false);
    case Kind::kVhostCombined:
      return NewCombinedReader(true);
    case Kind::kNginx:
    case Kind::kApache:
      return NewDefinitionReader(definition_);
    case Kind::kCaddy:
    case Kind::kTraefik:
    case Kind::kGcp:
      return NewJsonReader(kind_);
    case Kind::kW3c:
      return NewW3cReader(false);
    case Kind::kCloudFront:
      return NewW3cReader(true);
    case Kind::kAlb:
      return NewAlbReader();
    case Kind::kElb:
      return NewElbReader();
    case Kind::kAuto:
      break;
  }
  return Fail("the auto format makes no reader before it has decided");
}

std::span<const Kind> FixedFormats() { return kFixed; }

Result<Detection> Detect(std::span<const std::string> lines) {
  std::array<int64_t, kFixed.size()> counts{};
  int64_t best = 0;
  for (size_t i = 0; i < kFixed.size(); ++i) {
    counts[i] = countMatches(kFixed[i], lines);
    best = std::max(best, counts[i]);
  }
  std::vector<std::string> tried;
  std::vector<Kind> leaders;
  for (size_t i = 0; i < kFixed.size(); ++i) {
    tried.push_back(fmt::format("{} {}", info(kFixed[i]).name, counts[i]));
    // Without the test of best, a sample that nothing matches would make every format a leader
    // with 0.
    if (best > 0 && counts[i] == best) leaders.push_back(kFixed[i]);
  }
  if (leaders.empty()) {
    return Fail(Error::InvalidInput(fmt::format(
        "auto format: none of the first {} lines is in a known format (tried {}); name the "
        "format with --format or [import] format",
        lines.size(), fmt::join(tried, ", "))));
  }
  for (Kind candidate : leaders) {
    bool refinesAll = true;
    // The winner must refine every other leader. If combined and vhost_combined both read 10
    // lines, combined fails against vhost_combined, but vhost_combined passes against combined and
    // is returned. A sole leader passes at once.
    for (Kind other : leaders) refinesAll &= other == candidate || refines(candidate, other);
    if (refinesAll) return Detection{candidate, best};
  }
  std::vector<std::string_view> names;
  for (Kind k : leaders) names.push_back(info(k).name);
  return Fail(Error::InvalidInput(fmt::format(
      "auto format: the first {} lines fit {} equally (lines read per format: {}); name the "
      "format with --format or [import] format",
      lines.size(), fmt::join(names, " and "), fmt::join(tried, ", "))));
}

std::optional<Kind> LookLike(std::span<const std::string> lines, Kind current) {
  std::optional<Kind> found;
  int64_t best = 0;
  for (Kind kind : kFixed) {
    if (kind == current) continue;
    int64_t matched = countMatches(kind, lines);
    // A later format replaces the one found if it reads more lines, or as many while refining it.
    // This relies on kFixed listing combined before vhost_combined and w3c before cloudfront.
    if (matched > best || (matched == best && matched > 0 && found && refines(kind, *found))) {
      best = matched;
      found = kind;
    }
  }
  return found;
}

}  // namespace hitloom::importer::parser
