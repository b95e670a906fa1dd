#include "web/router.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace hitloom::web {

struct Router::route {
  bool getOnly = true;
  std::string prefix;              // prefix routes only
  std::unique_ptr<re2::RE2> re;    // template routes only
  std::vector<std::string> names;  // variable names by capture group (1-based index - 1)
  RouteHandler handler;
};

Router::Router() = default;
Router::~Router() = default;

namespace {

// Turns a path template into an anchored expression with one capture group per variable.
Result<std::string> compileTemplate(std::string_view tmpl, std::vector<std::string>& names) {
  std::string pattern;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      size_t next = tmpl.find('{', i);
      if (next == std::string_view::npos) next = tmpl.size();
      pattern += re2::RE2::QuoteMeta(re2::StringPiece(tmpl.data() + i, next - i));
      i = next;
      continue;
    }
    // Braces may nest inside the expression ("[0-9]{8}"), so find the matching one.
    size_t depth = 0, end = i;
    for (; end < tmpl.size(); ++end) {
      if (tmpl[end] == '{') ++depth;
      if (tmpl[end] == '}' && --depth == 0) break;
    }
    if (end == tmpl.size()) return Fail(fmt::format("unbalanced braces in route '{}'", tmpl));
    std::string_view var = tmpl.substr(i + 1, end - i - 1);
    size_t colon = var.find(':');
    std::string name(var.substr(0, colon));
    std::string expr =
        colon == std::string_view::npos ? "[^/]+" : std::string(var.substr(colon + 1));
    if (name.empty()) return Fail(fmt::format("missing variable name in route '{}'", tmpl));
    // The variable's own groups must not shift the numbering, and it must stay in its segment.
    pattern += "((?:" + expr + "))";
    names.push_back(name);
    i = end + 1;
  }
  return pattern;
}

}  // namespace

Result<void> Router::Get(std::string_view pathTemplate, RouteHandler handler) {
  auto r = std::make_unique<route>();
  auto pattern = compileTemplate(pathTemplate, r->names);
  if (!pattern) return Fail(pattern.error());
  re2::RE2::Options options;
  options.set_log_errors(false);
  r->re = std::make_unique<re2::RE2>(*pattern, options);
  if (!r->re->ok())
    return Fail(fmt::format("invalid route '{}': {}", pathTemplate, r->re->error()));
  // A variable's expression with groups of its own would shift the numbering of later variables.
  if (r->re->NumberOfCapturingGroups() != int(r->names.size()))
    return Fail(fmt::format("invalid route '{}': groups inside a variable", pathTemplate));
  r->handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

void Router::PathPrefix(std::string_view prefix, RouteHandler handler) {
  auto r = std::make_unique<route>();
  r->getOnly = false;
  r->prefix = prefix;
  r->handler = std::move(handler);
  routes_.push_back(std::move(r));
}

RouteHandler Answer(std::function<Response(const Request&, const RouteVars&)> handler) {
  return [handler = std::move(handler)](const Request& req, const RouteVars& vars,
                                        Respond respond) { respond(handler(req, vars)); };
}

bool Router::Serve(const Request& req, const Respond& respond) const {
  for (const auto& r : routes_) {
    if (!r->re) {
      if (req.path.starts_with(r->prefix)) {
        r->handler(req, RouteVars{}, respond);
        return true;
      }
      continue;
    }
    if (r->getOnly && req.method != "GET") continue;
    const size_t n = r->names.size();
    std::vector<std::string> values(n);
    std::vector<re2::RE2::Arg> args(n);
    std::vector<const re2::RE2::Arg*> argPtrs(n);
    for (size_t k = 0; k < n; ++k) {
      args[k] = &values[k];
      argPtrs[k] = &args[k];
    }
    if (!re2::RE2::FullMatchN(req.path, *r->re, argPtrs.data(), int(n))) continue;
    RouteVars vars;
    for (size_t k = 0; k < n; ++k) vars[r->names[k]] = std::move(values[k]);
    r->handler(req, vars, respond);
    return true;
  }
  return false;
}

}  // namespace hitloom::web
