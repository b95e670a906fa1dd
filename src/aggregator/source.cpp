/*
 * Works out where a visit came from: a channel and a short source name from the referrer's host,
 * and campaign fields from the query string. Hosts are tried against pattern lists in order, and
 * the first match decides. Each list is compiled once, on the first call of the function that uses
 * it, and is only read afterwards.
 */
#include "aggregator/source.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace hitloom::aggregator {
namespace {

constexpr std::array<const char*, 12> kOrganic = {
    R"(.*google\..*)", R"(.*yahoo\..*)", R"(.*bing\..*)",       R"(.*duckduckgo\..*)",
    R"(.*yandex\..*)", R"(.*ya\.ru)",    R"(.*baidu\..*)",      R"(.*ecosia\.org)",
    R"(.*naver\..*)",  R"(.*sogou\..*)", R"(.*startsiden\..*)", R"(.*aol\..*)",
};

// Anchored at the end only: "l.facebook.com" matches, "facebook.com.example.org" does not.
constexpr std::array<const char*, 9> kSocial = {
    R"(youtube\.com$)",   R"(facebook\.com$)", R"(blogspot\.com$)",
    R"(instagram\.com$)", R"(reddit\.com$)",   R"(vk\.com$)",
    R"(pinterest\.com$)", R"(t\.me$)",         R"(t\.co$)",
};

struct sourcePair {
  const char* re;
  const char* name;
};

// Refers to the patterns by position, so reordering or inserting into kOrganic or kSocial without
// updating these indexes pairs names with the wrong hosts.
constexpr std::array<sourcePair, 16> kSimplified = {{
    {kOrganic[0], "google"},
    {kOrganic[1], "yahoo"},
    {kOrganic[2], "bing"},
    {kOrganic[3], "duckduckgo"},
    {kOrganic[4], "yandex"},
    {kOrganic[5], "yandex"},
    {kOrganic[6], "baidu"},
    {kSocial[0], "youtube"},
    {kSocial[1], "facebook"},
    {kSocial[2], "blogspot"},
    {kSocial[3], "instagram"},
    {kSocial[4], "reddit"},
    {kSocial[7], "telegram"},
    {kSocial[8], "twitter"},
    {kSocial[5], "vkontakte"},
    {kSocial[6], "pinterest"},
}};

// A compiled pattern; one that fails to compile never matches.
struct Pattern {
  // RE2 can be neither copied nor moved; holding it by pointer lets a Pattern move into a vector.
  std::unique_ptr<RE2> re;
  bool matches(std::string_view host) const {
    return re && re->ok() && RE2::PartialMatch(host, *re);
  }
};

Pattern compile(const char* text) {
  RE2::Options options;
  options.set_log_errors(false);
  return Pattern{std::make_unique<RE2>(text, options)};
}

template <size_t N>
std::vector<Pattern> compileAll(const std::array<const char*, N>& texts) {
  std::vector<Pattern> out;
  for (const char* t : texts) out.push_back(compile(t));
  return out;
}

bool anyMatches(const std::vector<Pattern>& patterns, std::string_view host) {
  for (const auto& p : patterns) {
    if (p.matches(host)) return true;
  }
  return false;
}

}  // namespace

std::string_view channelType(std::string_view host) {
  static const std::vector<Pattern> organic = compileAll(kOrganic);
  static const std::vector<Pattern> social = compileAll(kSocial);
  if (host.empty()) return "Direct";
  // Organic is tried before Social, so a host on both lists, such as "google.blogspot.com", counts
  // as Organic.
  if (anyMatches(organic, host)) return "Organic";
  if (anyMatches(social, host)) return "Social";
  return "Referral";
}

std::string_view sourceSimplified(std::string_view host) {
  static const std::vector<std::pair<Pattern, const char*>> pairs = [] {
    std::vector<std::pair<Pattern, const char*>> out;
    for (const auto& p : kSimplified) out.emplace_back(compile(p.re), p.name);
    return out;
  }();
  for (const auto& [pattern, name] : pairs) {
    if (pattern.matches(host)) return name;
  }
  return host;
}

Utm updateUtm(std::string_view rawQuery) {
  Utm utm;
  if (rawQuery.empty()) return utm;
  std::string error;
  FormValues values = ParseForm(rawQuery, &error);
  // A query that fails to parse gives no campaign fields at all, even if some of its parameters
  // were readable.
  if (!error.empty()) return utm;
  // Only the first value of a parameter counts, trimmed of surrounding space. A missing parameter
  // and a blank one both come out empty, so callers cannot tell them apart.
  auto first = [&](std::string_view name) -> std::string {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return {};
    return std::string(TrimSpace(it->second.front()));
  };
  utm.source = first("utm_source");
  utm.medium = first("utm_medium");
  utm.campaign = first("utm_campaign");
  return utm;
}

}  // namespace hitloom::aggregator
