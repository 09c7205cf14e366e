/*
 * Gives one test its own registry directory under the system temp path and points
 * ZOLVEX_REGISTRY_ROOT at it for the object's lifetime. Set writes a value as a binary file at
 * root/key/value, creating the key's directories first. The destructor restores the earlier value
 * of the variable, or unsets it if there was none, then deletes the tree.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

// A private registry root for one test; restores the environment after it.
class TempRegistryRoot {
 public:
  TempRegistryRoot() {
    // The process id plus a per-process counter keeps roots apart across test processes and across
    // instances in one process. remove_all clears any tree left over under the same name.
    root_ = std::filesystem::temp_directory_path() /
            ("zv_registry_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    if (const char* old = std::getenv("ZOLVEX_REGISTRY_ROOT")) {
      old_ = old;
      hadOld_ = true;
    }
    ::setenv("ZOLVEX_REGISTRY_ROOT", root_.c_str(), 1);
  }
  ~TempRegistryRoot() {
    if (hadOld_) {
      ::setenv("ZOLVEX_REGISTRY_ROOT", old_.c_str(), 1);
    } else {
      ::unsetenv("ZOLVEX_REGISTRY_ROOT");
    }
    std::filesystem::remove_all(root_);
  }

  // key uses '/' between components.
  void Set(const std::string& key, const std::string& value, const std::string& content) const {
    std::filesystem::create_directories(root_ / key);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Set returns.
    std::ofstream(root_ / key / value, std::ios::binary) << content;
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
  std::string old_;
  bool hadOld_ = false;
};
