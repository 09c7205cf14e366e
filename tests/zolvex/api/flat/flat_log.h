#pragma once

// The library's log in a string as "<level> <message>" lines, for the flat
// interface's tests.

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
  std::string text() const { return capture_.text(); }
  void clear() { capture_.clear(); }

 private:
  LogCapture capture_;
};

}  // namespace zolvex::testing
