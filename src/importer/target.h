#pragma once

#include <string>
#include <string_view>

namespace hitloom::importer {

// Splits a request target into its decoded path and raw query, with the rules of a URL
// reference (ParseURL in base/url.h); false when the target is none. The common target
// ("/path?query" without escapes, fragment or control bytes) is split in place, so `path` and
// `query` point into `url`; every other one goes through the full parser, and `decodedPath` and
// `rawQuery` keep the texts the views then point into. Either way the result equals the full
// parser's Path and RawQuery.
bool SplitTarget(std::string_view url, std::string& decodedPath, std::string& rawQuery,
                 std::string_view& path, std::string_view& query);

}  // namespace hitloom::importer
