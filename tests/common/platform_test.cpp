/*
 * Tests how modules share one default spdlog logger. SetModuleIdentity names the module,
 * Platform::OnLibraryLoad takes a reference to the logger and makes it if none exists, and
 * OnLibraryUnload gives the reference back. Platform::Create sets the logger's level. The
 * PlatformLogging fixture clears the logger, the environment and the identity around each case, so
 * every case sets an identity before it loads. ProbeModule is a second module with its own copy of
 * the code, which shows that the first module to load owns the logger and the last one to unload
 * shuts it down.
 */
#include "common/platform.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/paths.h"
#include "probeModule.h"
#include "support/logCapture.h"

namespace tarsin {
namespace {

namespace fs = std::filesystem;
using testing::ProbeModule;
using testing::ScopedLogCapture;

// Reads the file byte for byte into one string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Overlapping matches count too, because each search starts one past the previous match: "aaa"
// holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// This is the line each newly made logger is expected to write exactly once, with the given
// version and the build reference and revision.
std::string Banner(const char* version) {
  return fmt::format("version: {} ({} - {})", version, GetBuildReference(), GetBuildRevision());
}

// Every case starts and ends with no default logger and no module reference,
// also when the whole executable runs in one process.
class PlatformLogging : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Runs before and after each case, and at the start of each step in the level test, so no logger
  // reference, SPDLOG_LEVEL value or identity carries over.
  static void Reset() {
    Platform::OnLibraryUnload();
    spdlog::shutdown();
    unsetenv("SPDLOG_LEVEL");
    SetModuleIdentity({});
  }
};

TEST_F(PlatformLogging, DefaultLoggerWritesItsFileBesideTheModuleWithOneBanner) {
  // The file is expected in TarsinLogs beside the executable, named after the module. A stale line
  // is written first so the test can prove the file is truncated.
  const fs::path file = ParentFolder(GetExecutablePath()) / "TarsinLogs" / "PlatformBannerTest.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "left over from an earlier run\n";

  // The fields are name, version and logger factory. A null version gives the UNSPECIFIED banner,
  // and an empty factory leaves the platform to make a file logger.
  SetModuleIdentity({"PlatformBannerTest", nullptr, {}});
  Platform::OnLibraryLoad();
  // A raw pointer: a reference of our own would keep logging alive.
  spdlog::logger* const logger = GetDefaultLogger().get();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->name(), "PlatformBannerTest");
  EXPECT_EQ(GetDefaultLogsDirectory(), file.parent_path());

  Platform::OnLibraryLoad();  // a second load finds the logger
  EXPECT_EQ(GetDefaultLogger().get(), logger);
  log::Info("after the second load");
  Platform::OnLibraryUnload();  // the only holder: logging ends and files are flushed

  // The file is read only after the last unload, which the test expects to flush and close it.
  const std::string text = ReadFile(file);
  EXPECT_EQ(Count(text, Banner("UNSPECIFIED")), 1u) << text;
  EXPECT_EQ(Count(text, "after the second load"), 1u) << text;
  EXPECT_EQ(text.find("left over"), std::string::npos) << "the file is truncated when opened";
  EXPECT_EQ(std::string(GetBuildRevision()).size(), 40u);
}

// The factory's logger replaces the file logger, so the banner with the given version goes to the
// capture sink and no log file is made.
TEST_F(PlatformLogging, FactoryInstallsTheLoggerAndNoFileIsMade) {
  const fs::path file = GetDefaultLogsDirectory() / "PlatformFactoryTest.txt";
  fs::remove(file);
  auto capture = std::make_shared<testing::CapturingSink>();
  SetModuleIdentity({"PlatformFactoryTest", "9.9.1", [capture] {
                       spdlog::set_default_logger(std::make_shared<spdlog::logger>("fromFactory", capture));
                     }});
  Platform::OnLibraryLoad();
  ASSERT_TRUE(GetDefaultLogger());
  EXPECT_EQ(GetDefaultLogger()->name(), "fromFactory");
  EXPECT_EQ(capture->Texts(spdlog::level::info), std::vector<std::string>{Banner("9.9.1")});
  EXPECT_FALSE(fs::exists(file));
}

// An unset or empty SPDLOG_LEVEL keeps info, and an entry naming this logger overrides the global
// off. Create with code 5 then sets the level to err.
TEST_F(PlatformLogging, SpdlogLevelAppliesAfterCreationAndPlatformCreateOverridesIt) {
  struct Case {
    const char* variable;  // null: unset
    spdlog::level::level_enum expected;
  } cases[] = {
      {nullptr, spdlog::level::info},
      {"", spdlog::level::info},
      {"debug", spdlog::level::debug},
      {"err", spdlog::level::err},
      {"off,PlatformLevelTest=trace", spdlog::level::trace},
  };
  for (const auto& c : cases) {
    // Each step gets a newly made logger, so each variable is read again.
    Reset();
    if (c.variable != nullptr) {
      setenv("SPDLOG_LEVEL", c.variable, 1);
    }
    SetModuleIdentity({"PlatformLevelTest", nullptr, {}});
    Platform::OnLibraryLoad();
    ASSERT_TRUE(GetDefaultLogger());
    EXPECT_EQ(GetDefaultLogger()->level(), c.expected) << (c.variable ? c.variable : "(unset)");
  }
  auto platform = Platform::Create({5});
  ASSERT_TRUE(platform);
  EXPECT_EQ(GetDefaultLogger()->level(), spdlog::level::err);
}

// If a logger already exists, Create keeps it, sets its level (code 2 is debug) and writes no
// banner. Once the capture is gone, Create makes the module's own logger at info for code 0.
TEST_F(PlatformLogging, CreateMakesTheLoggerOnlyWhenThereIsNone) {
  SetModuleIdentity({"PlatformCreateTest", nullptr, {}});
  {
    ScopedLogCapture capture;
    auto platform = Platform::Create({2});
    EXPECT_EQ(GetDefaultLogger()->name(), "capture");
    EXPECT_EQ(GetDefaultLogger()->level(), spdlog::level::debug);
    EXPECT_TRUE(capture.sink().Lines().empty()) << "no banner when a logger exists";
  }
  auto platform = Platform::Create({0});
  ASSERT_TRUE(GetDefaultLogger());
  EXPECT_EQ(GetDefaultLogger()->name(), "PlatformCreateTest");
  EXPECT_EQ(GetDefaultLogger()->level(), spdlog::level::info);
}

// The module name has a folder part, and that folder is a plain file. Loading must not throw: it
// reports the problem on stdout and logs through a single console sink.
TEST_F(PlatformLogging, UnwritableLogFolderFallsBackToTheConsole) {
  // A file where a folder should be stops even root.
  const fs::path blocker = GetDefaultLogsDirectory() / "notAFolder";
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "x";
  SetModuleIdentity({"notAFolder/PlatformConsoleTest", nullptr, {}});
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Platform::OnLibraryLoad());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(GetDefaultLogger());
  EXPECT_EQ(GetDefaultLogger()->sinks().size(), 1u);
  EXPECT_NE(out.find("Logging to the console only"), std::string::npos) << out;
  EXPECT_NE(out.find(Banner("UNSPECIFIED")), std::string::npos) << out;
}

// Each load adds a reference and each unload removes one. The probe's second unload finds none
// left to remove. After the host unloads, no default logger remains, and lines from either copy of
// the code are dropped.
TEST_F(PlatformLogging, LastModuleToUnloadShutsLoggingDownAndLaterLinesAreDropped) {
  ProbeModule probe;
  SetModuleIdentity({"PlatformHostTest", nullptr, {}});
  Platform::OnLibraryLoad();
  probe.load("PlatformProbeTest");
  EXPECT_EQ(GetDefaultLogger()->name(), "PlatformHostTest") << "the first module's logger is shared";

  probe.unload();
  ASSERT_TRUE(GetDefaultLogger()) << "another module still holds the logger";
  probe.unload();  // no reference left: nothing happens
  ASSERT_TRUE(GetDefaultLogger());

  Platform::OnLibraryUnload();
  EXPECT_FALSE(spdlog::default_logger());
  log::Info("dropped");
  probe.log("dropped too");
}

// The probe loads first, so its logger, writing in the probe's own TarsinLogs folder, is the one
// the host joins. The probe is the last holder, so the host's line still reaches that file.
TEST_F(PlatformLogging, AModuleThatLoadsFirstLogsBesideItsOwnFile) {
  ProbeModule probe;
  const fs::path probeLogs = fs::path(PROBE_MODULE_PATH).parent_path() / "TarsinLogs";
  EXPECT_EQ(fs::path(probe.logsDirectory()), probeLogs);
  fs::remove(probeLogs / "PlatformProbeFirst.txt");

  probe.load("PlatformProbeFirst");
  SetModuleIdentity({"PlatformHostSecond", nullptr, {}});
  Platform::OnLibraryLoad();
  EXPECT_EQ(GetDefaultLogger()->name(), "PlatformProbeFirst");
  Platform::OnLibraryUnload();
  ASSERT_TRUE(GetDefaultLogger());
  log::Info("from the host");
  probe.unload();
  EXPECT_FALSE(spdlog::default_logger());

  const std::string text = ReadFile(probeLogs / "PlatformProbeFirst.txt");
  EXPECT_EQ(Count(text, Banner("probe-1")), 1u) << text;
  EXPECT_EQ(Count(text, "from the host"), 1u) << text;
}

// Codes 1 to 7 map in order from trace to off and back again. Codes 0, -1 and 8 fall back to info.
// Names cover 0 to 8, and any code past 7 reads Unknown.
TEST(LogLevels, CodesMapToTheLoggingLibrary) {
  using L = spdlog::level::level_enum;
  const std::pair<int, L> toSpdlog[] = {
      {-1, L::info}, {0, L::info},     {1, L::trace},    {2, L::debug}, {3, L::info},
      {4, L::warn},  {5, L::err},      {6, L::critical}, {7, L::off},   {8, L::info},
  };
  for (const auto& [code, level] : toSpdlog) {
    EXPECT_EQ(ToSpdlog(code), level) << code;
  }
  for (int code = 1; code <= 7; ++code) {
    EXPECT_EQ(FromSpdlog(ToSpdlog(code)), code);
  }
  const char* names[] = {"Default", "Trace", "Debug", "Info", "Warn", "Error", "Critical", "Off", "Unknown"};
  for (unsigned code = 0; code <= 8; ++code) {
    EXPECT_STREQ(tarsin_log_level_to_string(code), names[code]) << code;
  }
  EXPECT_STREQ(tarsin_log_level_to_string(0xFFFFFFFFu), "Unknown");
}

// Scanning resumes after the inserted text: "aaaa" with "aa"→"a" gives "aa", and "a"→"aa" does not
// grow forever. An empty search string changes nothing.
TEST(StringReplace, ReplacesLeftToRightWithoutRescanningInsertions) {
  struct Case {
    std::string subject, search, replace, expected;
  } cases[] = {
      {"aaaa", "aa", "a", "aa"},
      {"a", "a", "aa", "aa"},
      {"abcabc", "bc", "", "aa"},
      {"path\\to\\x", "\\", "/", "path/to/x"},
      {"", "a", "b", ""},
      {"unchanged", "", "x", "unchanged"},
      {"none here", "zz", "y", "none here"},
  };
  for (auto c : cases) {
    stringReplace(c.subject, c.search, c.replace);
    EXPECT_EQ(c.subject, c.expected) << c.search << " -> " << c.replace;
  }
}

// Inside the test executable the library path is the executable itself. An address inside the
// probe must give the probe's file instead.
TEST(Paths, ModulePathsAreAbsoluteAndNameTheirOwnModule) {
  const fs::path exe = GetExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "common_platform_test");
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(GetLibraryPath(), exe) << "the engine's code is linked into the test";

  ProbeModule probe;
  // The path is made canonical so that symlinks or relative parts in the build path cannot cause a
  // mismatch.
  const fs::path probeFile = fs::canonical(PROBE_MODULE_PATH);
  EXPECT_EQ(GetLibraryPath(probe.Symbol("ProbeModule_Load")), probeFile);
  EXPECT_EQ(fs::path(probe.libraryPath()), probeFile) << "the probe's own copy must not bind to ours";

  // Absolute even after the working directory moves.
  const fs::path before = fs::current_path();
  // Moving the working directory shows the path is not resolved against it. The directory is
  // restored before the assertion, so a failure cannot leave it moved.
  fs::current_path(fs::temp_directory_path());
  const fs::path fromElsewhere = GetLibraryPath(reinterpret_cast<const void*>(&GetExecutablePath));
  fs::current_path(before);
  EXPECT_EQ(fromElsewhere, exe);
}

// A stack address lies in no module, so the lookup returns an empty path and logs exactly one
// error line.
TEST(Paths, AnAddressInNoModuleGivesAnEmptyPathAndAnErrorLine) {
  ScopedLogCapture capture;
  int onTheStack = 0;
  EXPECT_TRUE(GetLibraryPath(&onTheStack).empty());
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to query module handle: ec=", 0), 0u) << errors[0];
}

// Separators before the last element go with it: "/a//b.so" gives "/a". A root file gives "/", and
// a bare name gives an empty path.
TEST(Paths, ParentFolderDropsTheLastElementAndTrailingSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.so", "/a/b"}, {"/a//b.so", "/a"}, {"/x.so", "/"}, {"x.so", ""}, {"rel/x", "rel"},
  };
  for (const auto& [file, folder] : cases) {
    EXPECT_EQ(ParentFolder(file), fs::path(folder)) << file;
  }
}

// The folder beside the modules wins when it is writable. Otherwise an absolute XDG_STATE_HOME is
// used, then HOME/.local/state, each followed by tarsin/TarsinLogs. With no usable HOME the folder
// beside is kept.
TEST(Paths, LogsGoToTheUsersStateFolderWhenTheModulesFolderIsReadOnly) {
  const fs::path beside = "/usr/lib/TarsinLogs";
  const struct {
    bool writable;
    const char* stateHome;
    const char* home;
    const char* expected;
  } cases[] = {
      {true, "/state", "/home/u", "/usr/lib/TarsinLogs"},
      {false, "/state", "/home/u", "/state/tarsin/TarsinLogs"},
      {false, nullptr, "/home/u", "/home/u/.local/state/tarsin/TarsinLogs"},
      // A relative or empty XDG_STATE_HOME is to be ignored.
      {false, "rel", "/home/u", "/home/u/.local/state/tarsin/TarsinLogs"},
      {false, "", "/home/u", "/home/u/.local/state/tarsin/TarsinLogs"},
      {false, nullptr, nullptr, "/usr/lib/TarsinLogs"},
      {false, nullptr, "", "/usr/lib/TarsinLogs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLogsDirectory(beside, c.writable, c.stateHome, c.home), fs::path(c.expected))
        << c.writable << " " << (c.stateHome ? c.stateHome : "null") << " " << (c.home ? c.home : "null");
  }
}

// An empty THT_PROGRAMDATA counts as unset, and both give /var/lib.
TEST(Paths, AppDataFolderComesFromTheEnvironment) {
  setenv("THT_PROGRAMDATA", "/srv/data", 1);
  EXPECT_EQ(GetAppDataPath(), fs::path("/srv/data"));
  setenv("THT_PROGRAMDATA", "", 1);
  EXPECT_EQ(GetAppDataPath(), fs::path("/var/lib"));
  unsetenv("THT_PROGRAMDATA");
  EXPECT_EQ(GetAppDataPath(), fs::path("/var/lib"));
}

// The text follows errno, and errno 0 gives an empty string.
TEST(Paths, LastErrorTextIsEmptyWithoutAnError) {
  errno = 0;
  EXPECT_EQ(GetLastErrorAsString(), "");
  errno = ENOENT;
  EXPECT_EQ(GetLastErrorAsString(), "No such file or directory");
}

// Now must be a multiple of 100 ns and lie within ten seconds of system_clock.
TEST(PlatformClock, NowIsWallClockNanosecondsInStepsOf100) {
  auto platform = Platform::Create({});
  const int64_t now = platform->Now();
  const int64_t reference = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  EXPECT_EQ(now % 100, 0);
  EXPECT_LT(std::llabs(reference - now), 10'000'000'000LL);
}

}  // namespace
}  // namespace tarsin
