#pragma once

// The readers behind LogFormat::Make, one per family of formats. Internal to the parser.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "importer/parser/format.h"

namespace hitloom::importer::parser {

// The combined format, optionally behind Apache's "%v:%p " virtual-host prefix.
Result<std::unique_ptr<Format>> NewCombinedReader(bool vhostPrefix);
// Caddy v2's JSON access log, Traefik's JSON and CLF access logs, or Google Cloud's HTTP(S)
// load balancer log entries (one JSON object a line).
Result<std::unique_ptr<Format>> NewJsonReader(LogFormat::Kind kind);
// W3C extended logs (fields from each "#Fields:" line); CloudFront's when `cloudFront`: tab
// separated, with its documented fields until a "#Fields:" line says otherwise.
std::unique_ptr<Format> NewW3cReader(bool cloudFront);
// AWS Application Load Balancer logs.
std::unique_ptr<Format> NewAlbReader();
// AWS Classic Load Balancer logs.
std::unique_ptr<Format> NewElbReader();
// A compiled nginx log_format or Apache LogFormat.
std::unique_ptr<Format> NewDefinitionReader(std::shared_ptr<const Definition> definition);

// Splits a request line ("GET /a b HTTP/1.1") as the combined expression does: the method up to
// the first blank, the protocol after the last, the target between (or, with one blank, after
// it); fills Method, Request and URL.
void SetRequest(std::string_view request, Line& line);

// An absolute URL target ("https://www.example.com:443/p?q") becomes its path and query ("/p?q")
// and its host ("www.example.com") the Host; another target stays, with no Host.
void SplitAbsoluteTarget(Line& line);

// "-" stands for no value.
inline std::string_view Dash(std::string_view value) {
  return value == "-" ? std::string_view() : value;
}

}  // namespace hitloom::importer::parser
