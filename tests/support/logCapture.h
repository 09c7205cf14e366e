#pragma once

// Records what reaches a logger, for tests that check log lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarsin::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines at `level` or above.
  std::vector<LogLine> AtLeast(spdlog::level::level_enum level) {
    std::vector<LogLine> out;
    for (auto& line : Lines()) {
      if (line.level >= level) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<std::string> Texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.level == level) {
        out.push_back(line.text);
      }
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Installs a named default logger at trace level that records every line, and
// puts the previous default logger back when it goes.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(const std::string& name = "capture")
      : previous_(spdlog::default_logger()), sink_(std::make_shared<CapturingSink>()) {
    auto logger = std::make_shared<spdlog::logger>(name, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~ScopedLogCapture() { spdlog::set_default_logger(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace tarsin::testing
