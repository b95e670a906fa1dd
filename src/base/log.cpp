/*
 * Points spdlog's default logger at standard error and gives it one of two line forms. Setup picks
 * the form once, by whether standard error is a terminal; after that each entry goes through
 * LineFormatter::format, which takes the level's words and colour from styleOf. Fatal logs through
 * the same default logger, so its line has this form only after Setup has run.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace hitloom::log {
namespace {

struct LevelStyle {
  std::string_view tag;    // four letters, shown on a terminal
  std::string_view name;   // shown as level=...
  std::string_view color;  // ANSI colour of the tag
};

LevelStyle styleOf(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return {"TRAC", "trace", "\033[37m"};
    case spdlog::level::debug: return {"DEBU", "debug", "\033[37m"};
    case spdlog::level::info: return {"INFO", "info", "\033[36m"};
    case spdlog::level::warn: return {"WARN", "warning", "\033[33m"};
    case spdlog::level::err: return {"ERRO", "error", "\033[31m"};
    // Critical, the level Fatal logs at, lands here.
    default: return {"FATA", "fatal", "\033[31m"};
  }
}

// Both line forms without time stamps; the message is written as it is, never quoted.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool terminal) : terminal_(terminal) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    LevelStyle style = styleOf(msg.level);
    if (terminal_) {
      append(dest, style.color);
      append(dest, style.tag);
      // Resets the colour, so that only the tag is coloured and not the message.
      append(dest, "\033[0m ");
    } else {
      append(dest, "level=");
      append(dest, style.name);
      append(dest, " msg=");
    }
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  // spdlog clones a formatter to give each sink its own, so the copy must keep the chosen form.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(terminal_);
  }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }
  bool terminal_;
};

}  // namespace

void Setup(bool verbose) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("hitloom", sink);
  logger->set_formatter(std::make_unique<LineFormatter>(isatty(STDERR_FILENO) != 0));
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  // Trace is the lowest level, so every entry is flushed as it is written.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void Fatal(std::string_view message) {
  // Passed as an argument, not as the format string, so that braces in the message are printed as
  // they are.
  spdlog::critical("{}", message);
  std::exit(1);
}

}  // namespace hitloom::log
