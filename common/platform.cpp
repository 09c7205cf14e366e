/*
 * Sets up the logging that several modules share, plus a wall clock. Each module records its
 * identity; EnsureDefaultLogger either adopts the default logger already installed or builds one
 * (console, plus a file when it opens), and holds a reference until OnLibraryUnload drops it. The
 * last module to let go clears the default and shuts spdlog down. Platform::Create makes sure a
 * logger exists, then sets the level from a 1 to 7 scale that ToSpdlog maps.
 */
#include "common/platform.h"

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/paths.h"

namespace tarsin {

namespace {

#ifdef TARSIN_ENGINE_VERSION
// The engine library banners with the version its interface reports.
constexpr const char* kDefaultModuleVersion = TARSIN_ENGINE_VERSION;
#else
// Without a version the banner prints "UNSPECIFIED".
constexpr const char* kDefaultModuleVersion = nullptr;
#endif

ModuleIdentity& Identity() {
  static ModuleIdentity identity{kDefaultModuleName, kDefaultModuleVersion, {}};
  return identity;
}

// This module's share of the default logger, held from load to unload.
std::shared_ptr<spdlog::logger>& ModuleLoggerReference() {
  static std::shared_ptr<spdlog::logger> reference;
  return reference;
}

std::string ModuleName(const ModuleIdentity& identity) {
  // An unnamed logger would read as "no default logger" to every module.
  return identity.name != nullptr && identity.name[0] != '\0' ? identity.name : kDefaultModuleName;
}

class SystemPlatform final : public Platform {
 public:
  int64_t Now() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 100 ns ticks scaled to nanoseconds since the Unix epoch: tv_sec 1 and tv_nsec 250 give
    // 10,000,002 ticks and 1,000,000,200.
    const int64_t ticks = static_cast<int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
    return ticks * 100;
  }
};

}  // namespace

void SetCurrentThreadName(const char* name) noexcept {
  // Linux thread names hold 15 characters plus the terminator, and a longer one is refused, so the
  // name is cut; the zeroed buffer keeps it terminated.
  char kept[16] = {};
  std::strncpy(kept, name, sizeof kept - 1);
  pthread_setname_np(pthread_self(), kept);
}

void SetModuleIdentity(ModuleIdentity identity) { Identity() = std::move(identity); }

ModuleIdentity GetModuleIdentity() { return Identity(); }

spdlog::level::level_enum ToSpdlog(int logLevel) {
  // 1 to 7 map onto spdlog's trace to off (0 to 6), matching the names in
  // tarsin_log_level_to_string; 0 and anything else give info.
  if (logLevel >= 1 && logLevel <= 7) {
    return static_cast<spdlog::level::level_enum>(logLevel - 1);
  }
  return spdlog::level::info;
}

int FromSpdlog(spdlog::level::level_enum level) { return static_cast<int>(level) + 1; }

Platform::~Platform() = default;

std::unique_ptr<Platform> Platform::Create(const PlatformInitArgs& args) {
  if (!GetDefaultLogger()) {
    EnsureDefaultLogger();
  }
  spdlog::set_level(ToSpdlog(args.logLevel));
  return std::make_unique<SystemPlatform>();
}

void Platform::OnLibraryLoad() { EnsureDefaultLogger(); }

void Platform::OnLibraryUnload() {
  auto& reference = ModuleLoggerReference();
  if (!reference) {
    return;
  }
  reference.reset();
  // Holders of the last logger: the default slot, the registry and `current`.
  const auto current = spdlog::default_logger();
  if (!current || current.use_count() <= 3) {
    spdlog::set_default_logger(nullptr);
    spdlog::shutdown();
  }
}

void EnsureDefaultLogger() {
  // An adopted logger is not configured again and prints no second banner.
  if (auto current = GetDefaultLogger()) {
    ModuleLoggerReference() = std::move(current);
    return;
  }
  CreateDefaultLogger();
  ModuleLoggerReference() = GetDefaultLogger();
  const char* levels = std::getenv("SPDLOG_LEVEL");
  if (levels != nullptr && levels[0] != '\0') {
    spdlog::cfg::helpers::load_levels(levels);
  }
  const ModuleIdentity identity = GetModuleIdentity();
  log::Info("version: {} ({} - {})", identity.version != nullptr ? identity.version : "UNSPECIFIED",
            GetBuildReference(), GetBuildRevision());
}

void CreateDefaultLogger() {
  const ModuleIdentity identity = GetModuleIdentity();
  if (identity.loggerFactory) {
    // A factory replaces the built-in setup and must install the default logger itself; if it
    // installs none, this module holds no reference.
    identity.loggerFactory();
    return;
  }
  const std::string name = ModuleName(identity);
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  console->set_pattern("[%H:%M:%S.%e] [%n] [%^%l%$] %v");
  std::vector<spdlog::sink_ptr> sinks{console};
  // The folder beside the module may be read-only (an installed library): a
  // host that embeds us must not fail for want of a log file.
  std::string fileProblem;
  try {
    const auto file = GetDefaultLogsDirectory() / fmt::format("{}.txt", name);
    // Truncating: each new logger starts its file empty.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true));
  } catch (const std::exception& e) {
    fileProblem = e.what();
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  spdlog::set_default_logger(logger);
  if (!fileProblem.empty()) {
    logger->warn("Logging to the console only: {}", fileProblem);
  }
}

std::shared_ptr<spdlog::logger> GetDefaultLogger() { return log::Default(); }

void stringReplace(std::string& subject, const std::string& search, const std::string& replace) {
  // An empty search would match at every position and never end.
  if (subject.empty() || search.empty()) {
    return;
  }
  size_t position = 0;
  while ((position = subject.find(search, position)) != std::string::npos) {
    subject.replace(position, search.size(), replace);
    // Moving past the replacement keeps it from being searched again, so replacing "a" with "aa"
    // in "a" gives "aa".
    position += replace.size();
  }
}

}  // namespace tarsin

const char* tarsin_log_level_to_string(unsigned int logLevel) {
  static constexpr const char* kNames[] = {"Default", "Trace", "Debug", "Info", "Warn", "Error", "Critical", "Off"};
  if (logLevel < std::size(kNames)) {
    return kNames[logLevel];
  }
  return "Unknown";
}
