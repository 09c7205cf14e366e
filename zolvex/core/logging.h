#pragma once

// The library's own logger. It is not registered with spdlog and spdlog is
// compiled into the library with hidden symbols, so nothing here reaches the
// host's default logger, levels or sinks. "Global" level and pattern below
// mean global to the library: they apply to its current logger and to the
// file logger that may replace it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <spdlog/logger.h>

namespace zolvex::log {

// A colour console logger until set_logger_file() replaces it.
std::shared_ptr<spdlog::logger> logger();

spdlog::level::level_enum level();
void set_level(spdlog::level::level_enum level);
// Installs a pattern formatter (local time) with the given line end.
void set_pattern(const std::string& pattern, const std::string& eol);

// Makes an appending file logger named "zolvex_logger" the library's logger.
// Like a second registration of that name in spdlog, a second call in the
// process throws spdlog::spdlog_ex and the first file stays in use; a file
// that cannot be opened throws as well.
void set_logger_file(const std::string& path);

// Test hooks: replace the logger (it takes the current level and pattern
// unless keepFormat), and return to the state at load time.
void set_logger_for_testing(std::shared_ptr<spdlog::logger> logger, bool keepFormat = false);
void reset_for_testing();

// Keeps a failure that may come on every call (a camera gone while its
// reader loops without pause) from flooding the log: a text is let through
// the first time, then at most once per interval, with the number of times
// it came since it was last let through. Safe from any thread.
class RepeatThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RepeatThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1),
                          Clock clock = std::chrono::steady_clock::now);

  // The line to write now for text, or nothing.
  std::optional<std::string> admit(const std::string& text);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::uint64_t held = 0;  // times it came since it was written
  };

  std::chrono::milliseconds interval_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
};

namespace detail {
extern std::atomic<int> g_level;
inline bool enabled(spdlog::level::level_enum level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}
}  // namespace detail

template <typename... Args>
void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (detail::enabled(level)) {
    logger()->log(level, fmt, std::forward<Args>(args)...);
  }
}

template <typename... Args>
void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::trace, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::debug, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::info, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::warn, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  write(spdlog::level::err, fmt, std::forward<Args>(args)...);
}

}  // namespace zolvex::log
