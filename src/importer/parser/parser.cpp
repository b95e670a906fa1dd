#include "importer/parser/parser.h"

#include "importer/parser/expression.h"
#include "importer/parser/fields.h"
#include "importer/parser/line_reader.h"
#include "importer/parser/scanner.h"

namespace hitloom::importer::parser {

Result<LineParser> LineParser::New() {
  auto expression = Expression::New();
  if (!expression) return Fail(expression.error().Wrap("Error creating parser regexp"));
  return LineParser(std::move(*expression));
}

LineParser::LineParser(std::unique_ptr<Expression> expression)
    : expression_(std::move(expression)) {}
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;
LineParser::~LineParser() = default;

bool LineParser::Parse(std::string_view text, Line& line) const {
  Groups g;
  if (!ScanGroups(text, g) && !expression_->Match(text, g)) return false;

  line.RemoteHost.assign(g[1]);
  if (auto time = ParseLogTime(g[2])) {
    line.Time = time->instant;
    line.TimeOffset = time->offset;
  } else {
    line.Time.reset();
    line.TimeOffset = std::chrono::seconds(0);
  }
  line.Method.assign(g[3]);
  for (char& c : line.Method) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  line.Request.assign(g[3]);
  line.Request += ' ';
  line.Request += g[4];
  line.Request += ' ';
  line.Request += g[5];
  line.Status = ParseDecimal(g[7]).value_or(0);
  line.Bytes = ParseDecimal(g[8]).value_or(0);
  if (g[9] == "-") {
    line.Referer.clear();
  } else {
    line.Referer.assign(g[9]);
  }
  line.UserAgent.assign(g[10]);
  line.URL.assign(g[4].empty() ? g[6] : g[4]);
  return true;
}

Result<std::unique_ptr<Parser>> Parser::New(int fd) {
  auto lineParser = LineParser::New();
  if (!lineParser) return Fail(lineParser.error());
  return std::unique_ptr<Parser>(
      new Parser(std::move(*lineParser), std::make_unique<LineReader>(fd, MaxLineLength)));
}

Parser::Parser(LineParser lineParser, std::unique_ptr<LineReader> reader)
    : lineParser_(std::move(lineParser)), reader_(std::move(reader)) {}
Parser::~Parser() = default;

Result<bool> Parser::Next(Line& line) {
  for (;;) {
    auto text = reader_->Next();
    skipped_.TooLong = reader_->TooLong();
    if (!text) return Fail(text.error());
    if (!*text) return false;
    ++linesRead_;
    if (lineParser_.Parse(**text, line)) return true;
    ++skipped_.Unmatched;
  }
}

}  // namespace hitloom::importer::parser
