/*
 * Keeps one library-wide spdlog logger in mutex-guarded, function-local state, together with the
 * level and pattern every logger made later must take. The console logger is created lazily on
 * first use, and one appending file logger may replace it once per process. The write path escapes
 * non-text bytes before a line reaches the logger. RepeatThrottle decides, under its own mutex and
 * over two ordered maps keyed by scope, whether a failure line is written now or only counted, and
 * hands due counts back to its callers. An atomic count of unsettled entries lets succeeded()
 * return early without taking the lock.
 */
#include "zolvex/core/logging.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace zolvex::log {

namespace detail {
// Atomic, so detail::enabled() can test the level without taking the state mutex; apply_settings()
// reads it for every logger created afterwards.
std::atomic<int> g_level{static_cast<int>(spdlog::level::info)};
}

namespace {

constexpr const char* kFileLoggerName = "zolvex_logger";

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<spdlog::formatter> formatter;  // null: spdlog's default pattern
  // Only reset_for_testing() clears this, so a test logger installed after a file logger still
  // leaves a second set_logger_file() refused.
  bool fileLoggerCreated = false;
};

// A function-local static is built on first call, so logging works from other static initialisers
// regardless of initialisation order.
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
    // spdlog loggers take ownership of their formatter, so each logger gets its own clone of the
    // stored one.
    target.set_formatter(s.formatter->clone());
  }
}

// Creating the console logger here, with the stored level and pattern, makes a set_level() or
// set_pattern() made before any logging still take effect.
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
  // Returns a copy of the shared pointer, so the caller's logger stays alive after the lock is
  // released even if set_logger_file() swaps it meanwhile.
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
  // The formatter is kept, not just applied, so a file logger installed later gets the same
  // pattern.
  s.formatter = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, eol);
  current(s)->set_formatter(s.formatter->clone());
}

void set_logger_file(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Checked before the file is opened, so a refused second call creates and touches no file.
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

namespace {

// The line of an occurrence, with the ones held before it.
std::string with_count(const std::string& text, std::uint64_t held) {
  // For held 5 the line is "text (5 more since it was last written)"; with nothing held the text
  // is returned unchanged.
  if (held == 0) return text;
  return text + " (" + std::to_string(held) + " more since it was last written)";
}

// The line of held occurrences alone: the text is not the current failure.
std::string held_count(const std::string& text, std::uint64_t held) {
  return text + " (" + std::to_string(held) + " more since it was last written, then it stopped)";
}

// Length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // range of the second byte
  // Leads C0, C1 and F5 to FF are never valid and fall to the 0 return. Example: C3 A9 has lead C3
  // (length 2) and second byte A9 within 80 to BF, so 2 is returned.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // Tested before any continuation byte is read, so a sequence cut off at the end of the view
  // gives 0 instead of reading past it.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Printable ASCII 0x20 to 0x7E plus tab, line feed and carriage return.
bool is_plain(unsigned char c) noexcept { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string escape_non_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (is_plain(c)) {
      out += static_cast<char>(c);
      ++at;
    } else if (const std::size_t length = c >= 0x80 ? utf8_sequence(text, at) : 0; length != 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      ++at;
    }
  }
  return out;
}

namespace detail {

void emit(spdlog::level::level_enum level, std::string_view message) noexcept {
  try {
    // When every byte is plain the message is logged from the caller's buffer with no copy. A char
    // above 0x7F converts to an unsigned char of 0x80 or more, so it is not plain.
    const bool plain = std::all_of(message.begin(), message.end(), [](char c) { return is_plain(c); });
    const std::shared_ptr<spdlog::logger> target = logger();
    if (plain) {
      target->log(level, spdlog::string_view_t(message.data(), message.size()));
    } else {
      const std::string escaped = escape_non_text(message);
      target->log(level, spdlog::string_view_t(escaped.data(), escaped.size()));
    }
  } catch (...) {
    // As write(): a lost line is no reason to fail.
  }
}

}  // namespace detail

RepeatThrottle::RepeatThrottle(std::chrono::milliseconds interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<std::string> RepeatThrottle::admit(const std::string& text) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_();
  // admit() uses the empty scope at error level, with the text as its own key.
  auto line = admit_locked({}, spdlog::level::err, text, text, now);
  recount();
  return line;
}

std::vector<RepeatThrottle::Line> RepeatThrottle::failed(const std::string& scope, spdlog::level::level_enum level,
                                                         const std::string& text) {
  return failed(scope, level, text, text);
}

std::vector<RepeatThrottle::Line> RepeatThrottle::failed(const std::string& scope, spdlog::level::level_enum level,
                                                         const std::string& text, const std::string& key) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_();
  std::vector<Line> lines;
  if (auto line = admit_locked(scope, level, text, key, now)) lines.push_back({level, std::move(*line)});
  // key is excepted because its own count was just written with its line or just raised.
  collect_due(scope, &key, now, lines);
  recount();
  return lines;
}

std::vector<RepeatThrottle::Line> RepeatThrottle::succeeded(const std::string& scope) {
  // The relaxed count that recount() keeps: with no failing scope and nothing held, the lock is
  // skipped.
  if (quiet()) return {};
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_();
  std::vector<Line> lines;
  const auto it = scopes_.find(scope);
  if (it == scopes_.end()) return lines;
  // Clearing failing makes the scope's next failure a change of reason, even with the same key.
  it->second.failing = false;
  collect_due(scope, nullptr, now, lines);
  recount();
  return lines;
}

std::vector<RepeatThrottle::Line> RepeatThrottle::drain() {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_();
  std::vector<Line> lines;
  for (auto& [key, seen] : seen_) {
    if (seen.held == 0) continue;
    lines.push_back({seen.level, held_count(seen.text, seen.held)});
    // Each drained entry restarts its interval, so its next occurrence is held until a full
    // interval has passed.
    seen.written = now;
    seen.held = 0;
  }
  recount();
  return lines;
}

void RepeatThrottle::reset_for_testing(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  seen_.clear();
  scopes_.clear();
  recount();
}

std::optional<std::string> RepeatThrottle::admit_locked(const std::string& scope, spdlog::level::level_enum level,
                                                        const std::string& text, const std::string& key,
                                                        TimePoint now) {
  Scope& state = scopes_[scope];
  // Example: a scope failing with key "A" then fails with "B", which is a change; after
  // succeeded(), "A" again is a change too.
  const bool change = !state.failing || state.last != key;
  state.failing = true;
  if (change) state.last = key;
  if (now - state.window >= interval_) {
    state.window = now;
    state.atOnce = 0;
  }
  auto it = seen_.find(Key{scope, key});
  if (it == seen_.end()) {
    // Called before inserting, so the map stays bounded once it holds 64 entries. A first
    // occurrence is always written and counts against atOnce.
    forget_quiet(now);
    seen_.emplace(Key{scope, key}, Seen{now, 0, level, text});
    ++state.atOnce;
    return text;
  }
  Seen& seen = it->second;
  seen.text = text;
  const bool due = now - seen.written >= interval_;
  // Interval 1 s, written at t=0: the same key at 0.2 s is held (held=1). At 1.1 s it is due and
  // written with "(1 more …)". A change of reason at 0.3 s is written early only while atOnce is
  // below 3.
  if (!due && !(change && state.atOnce < kAtOnce)) {
    ++seen.held;
    return std::nullopt;
  }
  // Only early lines use up the at-once budget; due lines do not.
  if (!due) ++state.atOnce;
  std::string line = with_count(text, seen.held);
  seen = Seen{now, 0, level, text};
  return line;
}

void RepeatThrottle::collect_due(const std::string& scope, const std::string* except, TimePoint now,
                                 std::vector<Line>& lines) {
  // Keys sort by scope and then key, so the empty key finds the scope's first entry, and the loop
  // ends at the first entry of another scope.
  for (auto it = seen_.lower_bound(Key{scope, {}}); it != seen_.end() && it->first.first == scope; ++it) {
    Seen& seen = it->second;
    if (seen.held == 0 || now - seen.written < interval_) continue;
    if (except != nullptr && it->first.second == *except) continue;
    lines.push_back({seen.level, held_count(seen.text, seen.held)});
    seen.written = now;
    seen.held = 0;
  }
}

void RepeatThrottle::forget_quiet(TimePoint now) {
  // Texts remembered, at least, before the quiet ones are forgotten: a
  // quiet text has no count held and was last written an interval ago.
  constexpr std::size_t kRemembered = 64;
  if (seen_.size() < kRemembered) return;
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Only entries with nothing held and written an interval ago go, so no held count is ever
    // dropped.
    it = it->second.held == 0 && now - it->second.written >= interval_ ? seen_.erase(it) : std::next(it);
  }
  // A scope with no text left and no failure in hand is forgotten with them.
  for (auto it = scopes_.begin(); it != scopes_.end();) {
    const auto text = seen_.lower_bound(Key{it->first, {}});
    const bool hasText = text != seen_.end() && text->first.first == it->first;
    // A scope that is still failing is kept even without texts, so its change-of-reason state
    // survives.
    it = !it->second.failing && !hasText ? scopes_.erase(it) : std::next(it);
  }
}

void RepeatThrottle::recount() {
  std::size_t count = 0;
  for (const auto& [name, scope] : scopes_) count += scope.failing ? 1 : 0;
  for (const auto& [key, seen] : seen_) count += seen.held != 0 ? 1 : 0;
  // Called after every locked change to the maps, so quiet() matches them.
  unsettled_.store(count, std::memory_order_relaxed);
}

RepeatThrottle& call_failures() {
  // Never destroyed: calls may fail during static destruction.
  static auto* throttle = new RepeatThrottle;
  return *throttle;
}

void set_logger_for_testing(std::shared_ptr<spdlog::logger> logger, bool keepFormat) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!keepFormat) {
    // With keepFormat the given logger keeps its own level and formatter; the file-logger flag is
    // not touched either way.
    apply_settings(s, *logger);
  }
  s.logger = std::move(logger);
}

void reset_for_testing() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  detail::g_level.store(static_cast<int>(spdlog::level::info));
  s.formatter.reset();
  // The next logger() then builds a fresh console logger at the info level with spdlog's default
  // pattern.
  s.logger.reset();
  s.fileLoggerCreated = false;
  call_failures().reset_for_testing();
}

}  // namespace zolvex::log
