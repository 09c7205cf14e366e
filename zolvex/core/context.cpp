/*
 * Implements Context as a hidden class created by create_context. Construction sets the library
 * log level from the registry and applies the shared log pattern. add and remove keep a map from
 * object address to release function under a mutex. The destructor takes that map out under the
 * lock and sets destroying_, so remove becomes a no-op. It then calls each release function in key
 * order and stops at the first one that throws.
 */
#include "zolvex/core/context.h"

#include <map>
#include <mutex>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"

namespace zolvex {

namespace {

// spdlog pattern with the time and zone, the logger name, the coloured short level, the thread id
// and then the message.
constexpr const char* kLogPattern = "[%H:%M:%S %z] [%n] [%^---%L---%$] [thread %t] %v";

class ContextImpl final : public Context {
 public:
  explicit ContextImpl(std::string resourcesPath) : resourcesPath_(std::move(resourcesPath)) {
    configure_default_logger();
  }

  ~ContextImpl() override;

  using Context::add;
  using Context::remove;

  // The address becomes the map key, so adding the same object again overwrites its release
  // function instead of adding a second entry.
  void add(void* object, ReleaseFunction release) override {
    if (object == nullptr) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    if (!release) {
      throw ZvException("Invalid release function.", ZV_STATUS_INVALID_ARGUMENT);
    }
    std::lock_guard lock(mutex_);
    objects_[key_of(object)] = std::move(release);
  }

  void remove(void* object) override {
    if (object == nullptr) {
      throw ZvException("Invalid object (NULL).", ZV_STATUS_INVALID_OBJECT);
    }
    std::lock_guard lock(mutex_);
    // During destruction objects_ has already been swapped out, so an erase would miss and throw.
    // Returning early lets release functions call remove on their own object.
    if (destroying_) {
      return;
    }
    if (objects_.erase(key_of(object)) == 0) {
      throw ZvException("Object does not exist in context", ZV_STATUS_INVALID_ARGUMENT);
    }
  }

  void set_logger_file(const char* path) override {
    if (path == nullptr) {
      throw ZvException("Invalid logger file path.", ZV_STATUS_INVALID_ARGUMENT);
    }
    log::set_logger_file(path);
  }

  std::string get_resources_path() const override { return resourcesPath_; }

 private:
  // The pointer passes through uintptr_t, and the release function later receives this same
  // integer.
  static std::uint64_t key_of(void* object) { return reinterpret_cast<std::uintptr_t>(object); }

  static const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARNING";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      // The default case covers spdlog::level::off and any other value.
      default: return "OFF";
    }
  }

  static void configure_default_logger() {
    std::wstring value;
    // A missing value, or one that matches none of the exact, case-sensitive names below, leaves
    // the level at info.
    const bool found = get_string_reg_key(L"SOFTWARE\\Zolvex\\log_level", L"ACTIVE_LOG", value);
    auto level = spdlog::level::info;
    if (found) {
      if (value == L"ERROR") {
        level = spdlog::level::err;
      } else if (value == L"TRACE") {
        level = spdlog::level::trace;
      } else if (value == L"WARNING") {
        level = spdlog::level::warn;
      } else if (value == L"DEBUG") {
        level = spdlog::level::debug;
      }
    }
    // Written at the level in force before the change.
    log::info("Log level is set to {}", level_name(level));
    log::set_level(level);
    // "\r\n" is the line ending that spdlog appends to each message.
    log::set_pattern(kLogPattern, "\r\n");
  }

  std::mutex mutex_;
  bool destroying_ = false;
  std::map<std::uint64_t, ReleaseFunction> objects_;
  std::string resourcesPath_;
};

ContextImpl::~ContextImpl() {
  try {
    std::map<std::uint64_t, ReleaseFunction> objects;
    {
      std::lock_guard lock(mutex_);
      destroying_ = true;
      objects.swap(objects_);
    }
    // Release functions run without the lock and on a private copy, so they
    // may call back into the context.
    bool completed = true;
    for (auto& [address, release] : objects) {
      try {
        // Keys arrive in ascending order because objects is a std::map.
        release(address);
      } catch (const ZvException& e) {
        log::error("{}", e.what());
        completed = false;
      } catch (const std::exception& e) {
        log::error("{}", e.what());
        completed = false;
      } catch (...) {
        log::error("Unknown exception while releasing an object of the context.");
        completed = false;
      }
      // The loop stops after the first failure. clear() then drops the remaining entries without
      // calling their release functions.
      if (!completed) {
        break;
      }
    }
    objects.clear();
    if (completed) {
      log::info("Zolvex Context is destroyed.");
    }
  } catch (...) {
    // Nothing may leave a destructor; a failed log line is no reason to die.
  }
}

}  // namespace

std::shared_ptr<Context> Context::create_context(const std::string& resourcesPath) {
  return std::make_shared<ContextImpl>(resourcesPath);
}

}  // namespace zolvex
