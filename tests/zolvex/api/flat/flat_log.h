#pragma once

// The library's log in a string as "<level> <message>" lines, for the flat
// interface's tests.

#include <chrono>
#include <string>

#include "../../core/log_capture.h"

namespace zolvex::testing {

// A context re-installs the library's pattern: restore() after each
// creation.
class FlatLog {
 public:
  void restore() {
    log::set_pattern("%l %v", "\n");
    log::set_level(spdlog::level::trace);
  }
  bool has(const std::string& level, const std::string& text) const {
    return capture_.text().find(level + " " + text) != std::string::npos;
  }
  // Lines that hold text.
  std::size_t count(const std::string& text) const {
    std::size_t lines = 0;
    const std::string all = capture_.text();
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++lines;
    return lines;
  }
  std::string text() const { return capture_.text(); }
  void clear() { capture_.clear(); }

 private:
  LogCapture capture_;
};

// The flat functions' failure throttle on the test's clock, for the life of
// the object.
struct ScriptedFailureClock {
  ScriptedFailureClock() {
    log::call_failures().reset_for_testing([this] { return now; });
  }
  ~ScriptedFailureClock() { log::call_failures().reset_for_testing(); }
  ScriptedFailureClock(const ScriptedFailureClock&) = delete;
  ScriptedFailureClock& operator=(const ScriptedFailureClock&) = delete;

  std::chrono::steady_clock::time_point now{};
};

}  // namespace zolvex::testing
