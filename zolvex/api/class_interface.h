#pragma once

// What every class of the class interface does the same way, so that a class
// is written as its configuration, its getters and its estimate:
//
// - one trace line per call, written on entry (constructors: once built);
// - a moved-from object (no implementation) is refused with status 2;
// - failures leave translated: a ZvException keeps its status behind the
//   method's prefix, another standard exception gets status 6 behind it,
//   anything else the method's generic text with status 6; the new message
//   is logged at error level first (the context's calls do not log);
// - an expected outcome of estimate (no face, no head pose) logs only on the
//   first frame of a run, the later frames of the run at debug level;
// - move-only classes over std::unique_ptr<Impl> impl_ (the macros below
//   define their moves and their configuration fields).

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "zolvex/core/exception.h"
#include "zolvex/core/expected_outcome.h"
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

// The failure texts of one operation.
struct FailureTexts {
  const char* prefix;   // before the caught message: "Failed to detect face with status: "
  const char* generic;  // for anything that is not a standard exception
};

// Runs body and rethrows whatever escapes it as a ZvException, translated as
// above. The message is cut to ZvException's 200 characters; the error line
// equals it. With a run, an expected outcome is logged by the run's rule and
// any other ending of the call ends the run.
template <typename Body>
decltype(auto) translate_failures(FailureTexts texts, LogFailure logFailure, Body&& body, OutcomeRun* run = nullptr) {
  auto fail = [&](const std::string& message, ZvStatus_enum status, bool expected) -> ZvException {
    ZvException failure(message, status);
    if (logFailure == LogFailure::kYes) {
      const auto level = expected && run != nullptr ? run->level_for(status, spdlog::level::err) : spdlog::level::err;
      log::write(level, "{}", failure.what());
    }
    if (!expected && run != nullptr) {
      run->end();
    }
    return failure;
  };
  try {
    if constexpr (std::is_void_v<decltype(std::forward<Body>(body)())>) {
      std::forward<Body>(body)();
      if (run != nullptr) run->end();
    } else {
      decltype(auto) result = std::forward<Body>(body)();
      if (run != nullptr) run->end();
      return result;
    }
  } catch (const ExpectedOutcome& e) {
    throw fail(std::string(texts.prefix) + e.what(), e.status(), true);
  } catch (const ZvException& e) {
    throw fail(std::string(texts.prefix) + e.what(), e.status(), false);
  } catch (const std::exception& e) {
    throw fail(std::string(texts.prefix) + e.what(), ZV_STATUS_FAILURE, false);
  } catch (...) {
    throw fail(texts.generic, ZV_STATUS_FAILURE, false);
  }
}

template <typename Body>
decltype(auto) translate_failures(const char* prefix, const char* generic, LogFailure logFailure, Body&& body) {
  return translate_failures(FailureTexts{prefix, generic}, logFailure, std::forward<Body>(body));
}

// A method of a detector or result: trace line, moved-from check, then body
// on the implementation with its failures translated and logged.
template <typename Impl, typename Body>
decltype(auto) call(const char* name, const std::unique_ptr<Impl>& impl, FailureTexts texts, Body&& body) {
  trace(name);
  Impl& checked = checked_impl(impl);
  return translate_failures(texts, LogFailure::kYes, [&]() -> decltype(auto) { return body(checked); });
}

// A detector's estimate: as call, with the detector's run of expected
// outcomes (Impl::outcomes()).
template <typename Impl, typename Body>
decltype(auto) estimate(const char* name, const std::unique_ptr<Impl>& impl, FailureTexts texts, Body&& body) {
  trace(name);
  Impl& checked = checked_impl(impl);
  return translate_failures(texts, LogFailure::kYes, [&]() -> decltype(auto) { return body(checked); },
                            &checked.outcomes());
}

}  // namespace zolvex::api

// Move constructor and move assignment of Class over its impl_. The move
// constructor's trace is "Class::Class(Class&& other)"; the assignment's text
// differs between classes and is given.
#define ZV_MOVE_ONLY_MEMBERS(Class, assignTrace)                                  \
  Class::Class(Class&& other) : impl_(std::move(other.impl_)) {                   \
    ::zolvex::api::trace(#Class "::" #Class "(" #Class "&& other)");              \
  }                                                                               \
  Class& Class::operator=(Class&& other) {                                        \
    ::zolvex::api::trace(assignTrace);                                            \
    if (this != &other) {                                                         \
      impl_ = std::move(other.impl_);                                             \
    }                                                                             \
    return *this;                                                                 \
  }

// get_<field> and set_<field> of a configuration class whose implementation
// holds a member named field, traced "Class::get_<field>" / "Class::set_<field>".
#define ZV_CONFIG_FIELD(Class, Type, field)                                       \
  Type Class::get_##field() const {                                               \
    ::zolvex::api::trace(#Class "::get_" #field);                                 \
    return ::zolvex::api::checked_impl(impl_).field;                              \
  }                                                                               \
  void Class::set_##field(Type value) {                                           \
    ::zolvex::api::trace(#Class "::set_" #field);                                 \
    ::zolvex::api::checked_impl(impl_).field = value;                             \
  }

// The default (one source) and sized constructors of a result class whose
// implementation is Class::ClassImpl over a fresh record.
#define ZV_RESULT_CONSTRUCTORS(Class)                                             \
  Class::Class() : impl_(std::make_unique<Class##Impl>(std::size_t{1})) {        \
    ::zolvex::api::trace(#Class "::" #Class);                                     \
  }                                                                               \
  Class::Class(std::size_t number_of_sources)                                     \
      : impl_(std::make_unique<Class##Impl>(number_of_sources)) {                 \
    ::zolvex::api::trace(#Class "::" #Class "(size_t number_of_sources)");        \
  }
