/*
 * Implements the size-bounded spdlog sink. Each message first moves the state from Open to Quiet
 * to Full by the bytes written so far, with one warning notice at each step. Its level and the
 * state then decide whether it is written, dropped or passed to the rate-limited error path. Bytes
 * are counted after formatting, so the limits apply to the text that reaches the file.
 */
#include "headTracking/service/server/boundedFileSink.h"

#include <fmt/format.h>

namespace tarsin::head::service {

namespace {

// Whole mebibytes read as such and anything else in bytes: 8388608 gives "8 MiB", 1000 gives "1000
// bytes".
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

}  // namespace

BoundedFileSink::BoundedFileSink(const std::string& path, Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {
  file_.open(path, true);
}

void BoundedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Both checks run in order, so a message that arrives with written_ already past fullBytes moves
  // Open straight to Full and writes both notices.
  if (state_ == State::Open && written_ >= limits_.quietBytes) {
    state_ = State::Quiet;
    WriteNotice(msg, fmt::format("log file reached {}: only warnings and errors are written from here on",
                                 SizeText(limits_.quietBytes)));
  }
  if (state_ == State::Quiet && written_ >= limits_.fullBytes) {
    state_ = State::Full;
    WriteNotice(msg, fmt::format("log file reached {}: only errors are written from here on, at most one a second, "
                                 "and nothing past {} more",
                                 SizeText(limits_.fullBytes), SizeText(limits_.errorReserveBytes)));
  }
  if (state_ == State::Full) {
    if (msg.level >= spdlog::level::err) {
      WriteReserved(msg);
    }
    return;
  }
  if (state_ == State::Quiet && msg.level < spdlog::level::warn) {
    return;
  }
  Write(msg);
}

void BoundedFileSink::WriteReserved(const spdlog::details::log_msg& msg) {
  const auto now = now_();
  // Within a second of the last written error, the line is only counted, and the count goes out
  // ahead of the next error written.
  if (errorWritten_ && now - lastError_ < kErrorInterval) {
    ++errorsLeftOut_;
    return;
  }
  spdlog::memory_buf_t lines;
  // The count line and the message share one buffer, so the size check below writes both or
  // neither.
  if (errorsLeftOut_ > 0) {
    formatter_->format(spdlog::details::log_msg(msg.logger_name, spdlog::level::err,
                                                fmt::format("{} error lines left out", errorsLeftOut_)),
                       lines);
  }
  formatter_->format(msg, lines);
  // Whole lines only, and none that would pass the reserve: the file stays bounded.
  if (written_ + lines.size() > limits_.fullBytes + limits_.errorReserveBytes) {
    ++errorsLeftOut_;
    return;
  }
  file_.write(lines);
  written_ += lines.size();
  errorWritten_ = true;
  lastError_ = now;
  errorsLeftOut_ = 0;
}

void BoundedFileSink::flush_() { file_.flush(); }

void BoundedFileSink::Write(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  file_.write(line);
  written_ += line.size();
}

void BoundedFileSink::WriteNotice(const spdlog::details::log_msg& cause, std::string_view text) {
  Write(spdlog::details::log_msg(cause.logger_name, spdlog::level::warn, text));
}

}  // namespace tarsin::head::service
