#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "zolvex/core/logging.h"

// Sends the library's log into a string as "<level> <message>" lines for
// the life of the object.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace) {
    zolvex::log::reset_for_testing();
    zolvex::log::set_logger_for_testing(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)));
    zolvex::log::set_pattern("%l %v", "\n");
    zolvex::log::set_level(level);
  }
  ~LogCapture() { zolvex::log::reset_for_testing(); }

  std::string text() const {
    zolvex::log::logger()->flush();
    return stream_.str();
  }
  void clear() { stream_.str(""); }

 private:
  std::ostringstream stream_;
};
