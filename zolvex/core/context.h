#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zolvex {

// The first object a user creates: it keeps the resource folder, sets up the
// library's logging and releases whatever handed-out objects the user did
// not release, in ascending order of their addresses.
//
// Creating, using and destroying one context belongs to one caller thread at
// a time; add/remove lock anyway, which costs nothing.
class Context {
 public:
  using ReleaseFunction = std::function<void(std::uint64_t)>;

  virtual ~Context() = default;
  // Registers an object with its release function; registering an object
  // again replaces its function. Null object: status 2; empty function: 3.
  virtual void add(void* object, ReleaseFunction release) = 0;
  // Unregisters without releasing. Null: status 2; unknown object: status 3.
  // While the context is being destroyed this does nothing, so release
  // functions may unregister their own object.
  virtual void remove(void* object) = 0;
  // Null path: status 3. Otherwise see log::set_logger_file().
  virtual void set_logger_file(const char* path) = 0;
  virtual std::string get_resources_path() const = 0;

  void add(std::uint64_t key, ReleaseFunction release) {
    add(reinterpret_cast<void*>(static_cast<std::uintptr_t>(key)), std::move(release));
  }
  void remove(std::uint64_t key) { remove(reinterpret_cast<void*>(static_cast<std::uintptr_t>(key))); }

  // Reads the log level from the registry value SOFTWARE\Zolvex\log_level
  // ACTIVE_LOG ("ERROR", "TRACE", "WARNING", "DEBUG", else info) and sets the
  // library's log level and pattern.
  static std::shared_ptr<Context> create_context(const std::string& resourcesPath);
};

}  // namespace zolvex
