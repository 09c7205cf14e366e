#pragma once

// What every class of the class interface does the same way: one trace line
// per call, the three-case failure translation, and the moved-from check.

#include <exception>
#include <string>
#include <utility>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex::api {

inline void trace(const char* call) { log::trace("{}", call); }

// A moved-from object has no implementation; refuse instead of reading null.
template <typename Pointer>
auto& checked_impl(const Pointer& impl) {
  if (!impl) {
    throw ZvException("Object was moved from.", ZV_STATUS_INVALID_OBJECT);
  }
  return *impl;
}

enum class LogFailure { kYes, kNo };

// Runs body and rethrows whatever escapes it as a ZvException: a ZvException
// keeps its status behind prefix, another standard exception gets status 6
// behind prefix, anything else the generic text with status 6. The message
// is cut to ZvException's 200 characters; the error line equals it.
template <typename Body>
decltype(auto) translate_failures(const char* prefix, const char* generic, LogFailure logFailure, Body&& body) {
  auto fail = [&](const std::string& message, ZvStatus_enum status) -> ZvException {
    ZvException failure(message, status);
    if (logFailure == LogFailure::kYes) {
      log::error("{}", failure.what());
    }
    return failure;
  };
  try {
    return std::forward<Body>(body)();
  } catch (const ZvException& e) {
    throw fail(std::string(prefix) + e.what(), e.status());
  } catch (const std::exception& e) {
    throw fail(std::string(prefix) + e.what(), ZV_STATUS_FAILURE);
  } catch (...) {
    throw fail(generic, ZV_STATUS_FAILURE);
  }
}

// Calls the function when the scope ends, also while an exception leaves it.
template <typename Function>
class ScopeExit {
 public:
  explicit ScopeExit(Function function) : function_(std::move(function)) {}
  ~ScopeExit() { function_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Function function_;
};

}  // namespace zolvex::api
