#include "zolvex/core/logging.h"

#include <iterator>
#include <mutex>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace zolvex::log {

namespace detail {
std::atomic<int> g_level{static_cast<int>(spdlog::level::info)};
}

namespace {

constexpr const char* kFileLoggerName = "zolvex_logger";

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<spdlog::formatter> formatter;  // null: spdlog's default pattern
  bool fileLoggerCreated = false;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_console_logger() {
  // The same shape as spdlog's own default logger: unnamed, colour, stdout.
  return std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
}

// Caller holds the state's mutex.
void apply_settings(State& s, spdlog::logger& target) {
  target.set_level(static_cast<spdlog::level::level_enum>(detail::g_level.load()));
  if (s.formatter) {
    target.set_formatter(s.formatter->clone());
  }
}

std::shared_ptr<spdlog::logger>& current(State& s) {
  if (!s.logger) {
    s.logger = make_console_logger();
    apply_settings(s, *s.logger);
  }
  return s.logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return current(s);
}

spdlog::level::level_enum level() { return static_cast<spdlog::level::level_enum>(detail::g_level.load()); }

void set_level(spdlog::level::level_enum level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  detail::g_level.store(static_cast<int>(level));
  current(s)->set_level(level);
}

void set_pattern(const std::string& pattern, const std::string& eol) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.formatter = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, eol);
  current(s)->set_formatter(s.formatter->clone());
}

void set_logger_file(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.fileLoggerCreated) {
    throw spdlog::spdlog_ex(std::string("logger with name '") + kFileLoggerName + "' already exists");
  }
  // Appends; spdlog creates a missing folder and opens the file at once.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  auto fileLogger = std::make_shared<spdlog::logger>(kFileLoggerName, std::move(sink));
  apply_settings(s, *fileLogger);
  // Unregistered, so no periodic flush reaches it: flush each line so a
  // crash keeps the log.
  fileLogger->flush_on(spdlog::level::trace);
  s.logger = std::move(fileLogger);
  s.fileLoggerCreated = true;
}

RepeatThrottle::RepeatThrottle(std::chrono::milliseconds interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<std::string> RepeatThrottle::admit(const std::string& text) {
  // Texts seen this many, at least, before the quiet ones are forgotten.
  constexpr std::size_t kRemembered = 64;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (seen_.size() >= kRemembered && seen_.find(text) == seen_.end()) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = now - it->second.written >= interval_ ? seen_.erase(it) : std::next(it);
    }
  }
  const auto [it, first] = seen_.try_emplace(text, Seen{now, 0});
  if (first) {
    return text;
  }
  Seen& seen = it->second;
  if (now - seen.written < interval_) {
    ++seen.held;
    return std::nullopt;
  }
  std::string line = text;
  if (seen.held > 0) {
    line += " (" + std::to_string(seen.held) + " more since it was last written)";
  }
  seen = Seen{now, 0};
  return line;
}

void set_logger_for_testing(std::shared_ptr<spdlog::logger> logger, bool keepFormat) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!keepFormat) {
    apply_settings(s, *logger);
  }
  s.logger = std::move(logger);
}

void reset_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  detail::g_level.store(static_cast<int>(spdlog::level::info));
  s.formatter.reset();
  s.logger.reset();
  s.fileLoggerCreated = false;
}

}  // namespace zolvex::log
