#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace tarsin::head::service {

// A log file that a flood of lines cannot grow without end: past `quietBytes`
// only warnings and worse are written, past `fullBytes` only errors, at most
// one a second (the count of those left out goes with the next one), and
// past `fullBytes + errorReserveBytes` nothing. One warning line in the file
// marks each of the two first points, so the reason for a failure late in a
// long run is not lost.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Limits {
    size_t quietBytes;
    size_t fullBytes;
    size_t errorReserveBytes;
  };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kErrorInterval{1};

  // Creates or truncates the file (and its folders); throws spdlog_ex.
  BoundedFileSink(const std::string& path, Limits limits, std::function<Clock::time_point()> now = Clock::now);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  enum class State { Open, Quiet, Full };

  void Write(const spdlog::details::log_msg& msg);
  void WriteNotice(const spdlog::details::log_msg& cause, std::string_view text);
  void WriteReserved(const spdlog::details::log_msg& msg);

  spdlog::details::file_helper file_;
  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  size_t written_ = 0;
  State state_ = State::Open;
  bool errorWritten_ = false;
  Clock::time_point lastError_{};
  size_t errorsLeftOut_ = 0;
};

}  // namespace tarsin::head::service
