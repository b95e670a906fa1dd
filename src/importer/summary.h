#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "importer/importer.h"
#include "importer/parser/parser.h"

namespace hitloom::importer {

// What one import did with the lines it read: the figures of the parser, the importer and the
// store at its end.
struct ImportSummary {
  int64_t linesRead = 0;   // every line, header and blank lines included
  int64_t directives = 0;  // header and comment lines of the format (W3C's "#" lines)
  parser::SkippedLines skipped;
  DroppedLines dropped;
  int64_t stored = 0;       // entries stored
  int64_t duplicates = 0;   // entries already stored before
  std::string_view format;  // the format's name, "combined"

  // Lines that were requests of some kind: neither header lines of the format nor blank.
  int64_t Requests() const { return linesRead - directives - skipped.Blank; }
  // Whether lines were read of which none is in the format: a log of another format.
  bool NoneInFormat() const {
    return Requests() > 0 && skipped.Unmatched + skipped.TooLong == Requests();
  }
};

// "12 lines read, 5 entries stored, 1 duplicate; not stored: 2 not in the combined format,
// 3 bots and tools, 1 resource (counted on its visitor)", reasons in the order lines meet them,
// each only when it has lines.
std::string SummaryText(const ImportSummary& summary);

}  // namespace hitloom::importer
