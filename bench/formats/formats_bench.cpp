// bench_formats: lines per second of every log format on the same generated requests, against
// the combined format in the same run. Two figures per format: the reader alone (lines split
// into the line record), and the reader with the importer's filters and counting (what an
// import does before the database).
//
//   bench_formats [--lines N] [--rounds R] [--only FORMAT]
//                 (default 1000000 lines, best of 3 rounds, every format)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "importer/importer.h"
#include "importer/parser/format.h"
#include "importer/parser/line_reader.h"
#include "importer/parser/parser.h"

using namespace hitloom::importer;

namespace {

struct Subject {
  std::string generator, format;
};

const std::vector<Subject> kSubjects = {
    {"combined", "combined"},
    {"vhost_combined", "vhost_combined"},
    {"nginx",
     "nginx:$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
     "\"$http_referer\" \"$http_user_agent\" \"$http_x_forwarded_for\""},
    {"apache", "apache:%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D"},
    {"caddy", "caddy"},
    {"traefik", "traefik"},
    {"w3c", "w3c"},
    {"cloudfront", "cloudfront"},
    {"alb", "alb"},
};

// Seconds to read the whole file, and the lines read.
double run(const std::string& path, const parser::LogFormat& format, bool import, int64_t& lines) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(1);
  auto p = parser::Parser::New(fd, format);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    std::exit(1);
  }
  Importer importer;
  parser::Line line;
  lines = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto more = (*p)->Next(line);
    if (!more || !*more) break;
    ++lines;
    if (import) {
      importer.AddLine(line);
      if (importer.BatchIsFull()) importer.TakeBatch();
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

// The combined reading as it was before the format layer: the line reader and the combined
// line parser, nothing between them. The difference to "combined" is what the layer costs.
double runBare(const std::string& path, int64_t& lines) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(1);
  auto lineParser = parser::LineParser::New();
  if (!lineParser) std::exit(1);
  parser::LineReader reader(fd, parser::Parser::MaxLineLength);
  parser::Line line;
  lines = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto text = reader.Next();
    if (!text || !*text) break;
    lines += lineParser->Parse(**text, line);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t count = 1000000;
  int rounds = 3;
  std::string only;  // one format besides combined
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--lines") count = std::atoll(argv[i + 1]);
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--only") only = argv[i + 1];
  }
  char folder[] = "/tmp/hitloom-formats-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::printf("%-15s %12s %10s %14s %10s %9s\n", "format", "read/s", "x combined", "read+filter/s",
              "x combined", "MB");
  double combinedRead = 0, combinedImport = 0;
  for (const Subject& s : kSubjects) {
    if (!only.empty() && s.generator != "combined" && s.generator != only) continue;
    std::string path = std::string(folder) + "/" + s.generator + ".log";
    std::string command = std::string(HITLOOM_LOGGEN) + " --lines " + std::to_string(count) +
                          " --seed 3 --format " + s.generator + " > " + path;
    if (std::system(command.c_str()) != 0) return 1;
    auto format = parser::LogFormat::Parse(s.format);
    if (!format) return 1;
    double bestRead = 1e9, bestImport = 1e9;
    int64_t lines = 0;
    for (int r = 0; r < rounds; ++r) {
      bestRead = std::min(bestRead, run(path, *format, false, lines));
      bestImport = std::min(bestImport, run(path, *format, true, lines));
    }
    if (s.generator == "combined") {
      combinedRead = bestRead;
      combinedImport = bestImport;
      double bare = 1e9;
      int64_t bareLines = 0;
      for (int r = 0; r < rounds; ++r) bare = std::min(bare, runBare(path, bareLines));
      std::printf("%-15s %12.0f %10.2f\n", "(bare parser)", double(bareLines) / bare,
                  bare / combinedRead);
    }
    FILE* f = std::fopen(path.c_str(), "r");
    std::fseek(f, 0, SEEK_END);
    double mb = double(std::ftell(f)) / 1e6;
    std::fclose(f);
    std::printf("%-15s %12.0f %10.2f %14.0f %10.2f %9.0f\n", s.generator.c_str(),
                double(lines) / bestRead, bestRead / combinedRead, double(lines) / bestImport,
                bestImport / combinedImport, mb);
    std::fflush(stdout);
    std::remove(path.c_str());
  }
  ::rmdir(folder);
  return 0;
}
