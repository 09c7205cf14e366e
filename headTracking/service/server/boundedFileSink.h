#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace tarsin::head::service {

// A log file that a flood of lines cannot grow without end: past `quietBytes`
// only warnings and worse are written, past `fullBytes` nothing, and one
// warning line in the file says so at each of the two points.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Limits {
    size_t quietBytes;
    size_t fullBytes;
  };

  // Creates or truncates the file (and its folders); throws spdlog_ex.
  BoundedFileSink(const std::string& path, Limits limits);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  enum class State { Open, Quiet, Full };

  void Write(const spdlog::details::log_msg& msg);
  void WriteNotice(const spdlog::details::log_msg& cause, std::string_view text);

  spdlog::details::file_helper file_;
  const Limits limits_;
  size_t written_ = 0;
  State state_ = State::Open;
};

}  // namespace tarsin::head::service
