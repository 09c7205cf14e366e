#pragma once

// What every module built on the common code needs first: its identity, the
// process-wide default logger, the log-level codes and a clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "common/tarsinExport.h"

namespace tarsin {

// Set by a module before its first use of Platform; each module built on the
// common code has its own copy.
struct ModuleIdentity {
  const char* name = nullptr;     // logger name and log-file stem
  const char* version = nullptr;  // may be null
  std::function<void()> loggerFactory;  // must install the default logger; may be empty
};

// A module that never sets its identity (a host embedding the engine through
// its C functions) logs under this name.
inline constexpr const char* kDefaultModuleName = "THT-Engine";

TARSIN_API void SetModuleIdentity(ModuleIdentity identity);

// Names the calling thread for debuggers and top; at most 15 characters are
// kept. Each long-lived thread names itself for its job.
TARSIN_API void SetCurrentThreadName(const char* name) noexcept;
TARSIN_API ModuleIdentity GetModuleIdentity();

// Source-control reference and revision of the build, for the version banner.
TARSIN_API const char* GetBuildReference();
TARSIN_API const char* GetBuildRevision();

// Log-level codes of the system's interfaces: 0 Default, 1 Trace, 2 Debug,
// 3 Info, 4 Warn, 5 Error, 6 Critical, 7 Off.
TARSIN_API spdlog::level::level_enum ToSpdlog(int logLevel);
TARSIN_API int FromSpdlog(spdlog::level::level_enum level);

struct PlatformInitArgs {
  int32_t logLevel = 0;
};

class TARSIN_API Platform {
 public:
  virtual ~Platform();
  // Wall-clock time in nanoseconds since 1970, in steps of 100 ns.
  virtual int64_t Now() = 0;

  // Ensures the default logger, then sets every logger's level from the args.
  static std::unique_ptr<Platform> Create(const PlatformInitArgs& args);
  // Creates the process's default logger if no module did yet, and takes this
  // module's reference to it.
  static void OnLibraryLoad();
  // Drops this module's reference; the last module to go shuts logging down.
  static void OnLibraryUnload();
};

TARSIN_API void EnsureDefaultLogger();
TARSIN_API void CreateDefaultLogger();
// The default logger; empty when there is none (null or the library's own
// unnamed one).
TARSIN_API std::shared_ptr<spdlog::logger> GetDefaultLogger();

// Replaces every occurrence, left to right; an inserted replacement is never
// searched again.
TARSIN_API void stringReplace(std::string& subject, const std::string& search, const std::string& replace);

}  // namespace tarsin

extern "C" TARSIN_API const char* tarsin_log_level_to_string(unsigned int logLevel);
