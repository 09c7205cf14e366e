/*
 * Loads the probe library with RTLD_LOCAL, so its symbols, including its own copy of the common
 * code, stay apart from this executable's. Each export is bound to a function pointer. The
 * constructor throws std::runtime_error if the library or any export is missing. The destructor
 * closes the handle, so copying is deleted to keep a single owner.
 */
#pragma once

// The probe module (probeModule.cpp) loaded privately, with its exports.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace tarsin::testing {

struct ProbeModule {
  void* handle = nullptr;
  void (*load)(const char*) = nullptr;
  void (*unload)() = nullptr;
  void (*log)(const char*) = nullptr;
  const char* (*libraryPath)() = nullptr;
  const char* (*logsDirectory)() = nullptr;

  ProbeModule() {
    handle = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      throw std::runtime_error(std::string("probe module: ") + dlerror());
    }
    Bind(load, "ProbeModule_Load");
    Bind(unload, "ProbeModule_Unload");
    Bind(log, "ProbeModule_Log");
    Bind(libraryPath, "ProbeModule_LibraryPath");
    Bind(logsDirectory, "ProbeModule_LogsDirectory");
  }
  ~ProbeModule() { dlclose(handle); }
  ProbeModule(const ProbeModule&) = delete;
  ProbeModule& operator=(const ProbeModule&) = delete;

  // Unlike Bind, this returns nullptr for an unknown name instead of throwing.
  void* Symbol(const char* name) const { return dlsym(handle, name); }

 private:
  template <typename F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    if (function == nullptr) {
      throw std::runtime_error(std::string("probe module lacks ") + name);
    }
  }
};

}  // namespace tarsin::testing
