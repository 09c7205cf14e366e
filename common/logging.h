#pragma once

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace tarsin::log {

// The process-wide default logger, or null when there is none usable.
// Debian's spdlog starts with an unnamed default logger and leaves a null one
// after spdlog::shutdown(); spdlog's free functions would dereference it.
inline std::shared_ptr<spdlog::logger> Default() {
  auto logger = spdlog::default_logger();
  if (!logger || logger->name().empty()) {
    return nullptr;
  }
  return logger;
}

template <typename... Args>
void Log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  if (auto logger = Default()) {
    logger->log(level, fmt, std::forward<Args>(args)...);
  }
}

template <typename... Args>
void Trace(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::trace, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::debug, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::info, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::warn, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::err, fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void Critical(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  Log(spdlog::level::critical, fmt, std::forward<Args>(args)...);
}

}  // namespace tarsin::log
