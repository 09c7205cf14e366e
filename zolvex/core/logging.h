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
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// Keeps a failure that comes call after call (a camera gone while its
// reader loops without pause, a host that polls) from flooding the log.
//
// A failure is a text within a scope (the function that failed, say): the
// same text of two scopes is two failures. A text is written the first time,
// then at most once per interval with the number of times it came since it
// was last written. A change of the scope's reason (another text than its
// last failure, or a failure after a success) is written at once as well,
// but at most kAtOnce times per interval, so two reasons that alternate, or
// failures between successes, still write a few lines a second. Counts are
// never dropped: they ride on the text's next line, or are written once due
// by the scope's next call (failed or succeeded), or by drain(). Safe from
// any thread.
class RepeatThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const Line&) const = default;
  };
  static constexpr unsigned kAtOnce = 3;

  explicit RepeatThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1),
                          Clock clock = std::chrono::steady_clock::now);

  // The line to write now for text, or nothing. One scope for all texts;
  // counts of other texts are not collected here.
  std::optional<std::string> admit(const std::string& text);

  // scope failed with text: the lines to write now (text's own, and the
  // counts of the scope's other texts that are due).
  std::vector<Line> failed(const std::string& scope, spdlog::level::level_enum level, const std::string& text);
  // The same for a text that carries values changing from call to call: key
  // names the failure, and its lines show its latest text.
  std::vector<Line> failed(const std::string& scope, spdlog::level::level_enum level, const std::string& text,
                           const std::string& key);
  // scope succeeded: its next failure is a change of reason; the counts of
  // its texts that are due.
  std::vector<Line> succeeded(const std::string& scope);
  // Every count still held, due or not.
  std::vector<Line> drain();
  // Nothing failing, nothing held: succeeded() would do nothing, so callers
  // on a hot path may skip it (and its lock).
  bool quiet() const noexcept { return unsettled_.load(std::memory_order_relaxed) == 0; }

  // Forgets everything and takes its time from clock from now on.
  void reset_for_testing(Clock clock = std::chrono::steady_clock::now);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Seen {
    TimePoint written;
    std::uint64_t held = 0;  // times it came since it was written
    spdlog::level::level_enum level = spdlog::level::err;
    std::string text;  // the latest
  };
  struct Scope {
    std::string last;      // the key of its last failure
    bool failing = false;  // its last call failed
    TimePoint window{};    // start of the interval its at-once lines count in
    unsigned atOnce = 0;
  };
  using Key = std::pair<std::string, std::string>;  // scope, key

  std::optional<std::string> admit_locked(const std::string& scope, spdlog::level::level_enum level,
                                          const std::string& text, const std::string& key, TimePoint now);
  // Appends the due counts of scope's keys other than `except`.
  void collect_due(const std::string& scope, const std::string* except, TimePoint now, std::vector<Line>& lines);
  void forget_quiet(TimePoint now);
  void recount();

  std::chrono::milliseconds interval_;
  Clock clock_;
  std::mutex mutex_;
  std::map<Key, Seen> seen_;
  std::map<std::string, Scope, std::less<>> scopes_;
  std::atomic<std::size_t> unsettled_{0};  // failing scopes and held counts
};

// Failures of the library's calls, one throttle for the process: the flat
// interface writes its failure lines through it scoped by function, other
// sites under a scope of their own.
RepeatThrottle& call_failures();

// text with every byte that is not text written as \xHH: control bytes
// other than tab, line feed and carriage return, and bytes that are not
// well-formed UTF-8 (decrypted garbage copied into an error message).
std::string escape_non_text(std::string_view text);

namespace detail {
extern std::atomic<int> g_level;
inline bool enabled(spdlog::level::level_enum level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}
// Writes one formatted message, its non-text bytes escaped.
void emit(spdlog::level::level_enum level, std::string_view message) noexcept;
}  // namespace detail

template <typename... Args>
void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (!detail::enabled(level)) return;
  try {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), fmt, std::forward<Args>(args)...);
    detail::emit(level, std::string_view(message.data(), message.size()));
  } catch (...) {
    // A line that cannot be formatted is lost; logging never fails a call.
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
