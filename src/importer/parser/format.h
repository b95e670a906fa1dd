#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "importer/parser/parser.h"

namespace hitloom::importer::parser {

// What a format made of one line.
enum class Parsed {
  kLine,       // a request, now in the Line
  kDirective,  // a header or comment line of the format (W3C "#Fields:"), nothing to store
  kUnmatched,  // not a line of this format
};

// Signs that lines read as combined were written in another format, which the combined
// definition reads without a word but wrongly: a virtual host before the client makes the host
// the client, quoted fields after the user agent join the user agent.
// Traefik logs the user agent only when told to keep request headers.
struct Lookalikes {
  int64_t VhostPrefixed = 0;
  int64_t QuotedAfterAgent = 0;
  int64_t WithoutAgent = 0;
};

// A reader of one log format for one input stream (some formats keep state from line to line,
// such as W3C's field list). Used by one thread.
class Format {
 public:
  virtual ~Format() = default;
  // Fills `line` from `text` (one line without its line end) when it is a request of the format;
  // every field of `line` is then set, Host empty where the format has none.
  virtual Parsed Parse(std::string_view text, Line& line) = 0;
  // Only the combined and Traefik formats count these.
  virtual Lookalikes Lookalike() const { return {}; }
};

class Definition;

// A checked choice of format, from the `[import] format` setting or `--format`: "combined",
// "vhost_combined", "nginx:<log_format>", "apache:<LogFormat>", "caddy", "traefik", "w3c",
// "cloudfront", "alb", "elb", "gcp" or "auto". A value: copies share the compiled definition.
class LogFormat {
 public:
  enum class Kind {
    kCombined,
    kVhostCombined,
    kNginx,
    kApache,
    kCaddy,
    kTraefik,
    kW3c,
    kCloudFront,
    kAlb,
    kElb,
    kGcp,
    kAuto
  };

  LogFormat();  // combined
  // Checks `text` and compiles a definition. Errors name what is wrong: an unknown format
  // name, or the unknown variable or directive of a definition, or a field it lacks.
  static Result<LogFormat> Parse(std::string_view text);
  static LogFormat Of(Kind kind);

  Kind kind() const { return kind_; }
  // "combined", "nginx", ... as the setting names it.
  std::string_view Name() const;
  // What the lines of the format are, for messages: "Caddy's JSON access log".
  std::string_view Description() const;
  // Whether its lines name the virtual host (Line::Host).
  bool HasHost() const;
  // A fresh reader; not for auto, which Detect settles first.
  Result<std::unique_ptr<Format>> Make() const;

 private:
  Kind kind_ = Kind::kCombined;
  std::shared_ptr<const Definition> definition_;
};

// The formats that auto tries, in the order messages name them.
std::span<const LogFormat::Kind> FixedFormats();

struct Detection {
  LogFormat::Kind kind;
  int64_t matched;  // of the lines given
};

// Tries every fixed format on `lines` (each with a fresh reader, in order) and returns the one
// that read most of them as requests. A format that refines another (vhost_combined refines
// combined, cloudfront refines w3c) wins a tie with it. No match, or a tie of unrelated formats,
// is an error naming the formats tried and their counts.
Result<Detection> Detect(std::span<const std::string> lines);

// The format `lines` look like, when one of the fixed formats other than `current` reads any of
// them; used to help when nothing matched.
std::optional<LogFormat::Kind> LookLike(std::span<const std::string> lines,
                                        LogFormat::Kind current);

}  // namespace hitloom::importer::parser
