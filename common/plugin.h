#pragma once

// Libraries loaded by file name at run time, and typed entry points into them.

#include <filesystem>
#include <string>
#include <utility>

#include "common/tarsinExport.h"

namespace tarsin {

inline constexpr const char* kPluginSuffix = ".so";

// One loaded library; unloading it is the destructor's job. The system counts
// loads of the same file, so it is unmapped when its last holder goes.
class TARSIN_API PluginLibrary {
 public:
  // Loads "<name>.so" from the folder of the module that holds this code,
  // then by bare name through the dynamic loader's search path. Throws.
  explicit PluginLibrary(const std::string& name);
  PluginLibrary(const std::string& name, const std::filesystem::path& primaryFolder);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The address of an exported symbol; throws when there is none.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

template <typename Signature>
class PluginFunction;

template <typename R, typename... Args>
class PluginFunction<R(Args...)> {
 public:
  using Pointer = R (*)(Args...);

  PluginFunction(const PluginLibrary& library, const char* name)
      : function_(reinterpret_cast<Pointer>(library.Symbol(name))) {}

  R operator()(Args... args) const { return function_(std::forward<Args>(args)...); }
  Pointer get() const { return function_; }

 private:
  Pointer function_;
};

}  // namespace tarsin
