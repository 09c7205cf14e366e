#pragma once

// What tests see of the test face-detector plug-in (fakeFaceDetector.cpp):
// its live counters, reached through the extra export FakeDetector_GetStats
// of a copy that is already loaded.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>

namespace tarsin::testing {

struct FakeDetectorStats {
  std::atomic<int> liveInstances{0};
  std::atomic<int> creates{0};
  std::atomic<int> deletes{0};  // non-null deletes
  std::atomic<int> setMaxCalls{0};
  std::atomic<int> lastSetMax{0};
  std::atomic<int> cameraDidChangeCalls{0};
  std::atomic<int> detectCalls{0};
  std::atomic<pthread_t> lastDeleteThread{0};
  // The arguments of the last create.
  std::atomic<int> lastRequestedMax{0};
  std::atomic<int> lastRequestedBackend{0};
  std::atomic<const void*> lastAssets{nullptr};
};

inline constexpr const char* kFakeDetectorStatsSymbol = "FakeDetector_GetStats";
using FakeDetectorGetStatsFunction = FakeDetectorStats*();

// True when that very file is mapped in this process.
inline bool IsLibraryLoaded(const std::filesystem::path& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// The counters of a loaded copy of the fake, or null when it is not loaded.
// Valid while that copy stays loaded.
inline FakeDetectorStats* FakeDetectorStatsOf(const std::filesystem::path& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return nullptr;
  }
  auto* get = reinterpret_cast<FakeDetectorGetStatsFunction*>(dlsym(handle, kFakeDetectorStatsSymbol));
  FakeDetectorStats* stats = get != nullptr ? get() : nullptr;
  dlclose(handle);
  return stats;
}

}  // namespace tarsin::testing
