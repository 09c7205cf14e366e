// Loading and unloading the real plug-in, each case in a process of its own
// (a forked child) where it matters what the process had before: the
// default logger, the log folder, the library still loaded.

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compat/zld/frame_tag.h"
#include "headTracking/plugin/pluginHost.h"
#include "headTracking/plugin/testFrame.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FolderAssets;
using testing::Intrinsics640;
using testing::LoadedPlugin;
using testing::ReadFile;
using testing::TestFrame;

// Create, one frame through the library, delete.
// A tagged frame shows the scripted scene's first frame (when ZLD_SCRIPT is set), so
// the single-face detector starts tracking its face.
void UseOnce(LoadedPlugin& plugin, AssetManager* assets, const std::string& logPath = {}, bool tagged = false) {
  auto detector = plugin.Create(1, assets, logPath);
  if (detector == nullptr) {
    std::fprintf(stderr, "no detector\n");
    std::exit(10);
  }
  detector->CameraDidChange(Intrinsics640());
  std::vector<uint8_t> pixels(640 * 480, 90);
  if (tagged) {
    zld::tag::write(pixels.data(), 640, 1, 0);
  }
  TestFrame frame;
  frame.images = {ImageDesc{640, 480, 0, pixels.data()}};
  detector->DetectFaces(frame);
}

TEST(PluginLifecycle, AHostWithoutLoggerGetsThePluginsOwn) {
  tarsin::testing::TempDir dir("plugin-log");
  const auto file = testing::LinkPluginInto(dir);
  EXPECT_EXIT(
      {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
          std::exit(2);
        }
        {
          const auto logger = spdlog::default_logger();
          if (!logger || logger->name() != "Zolvex-cpu" || logger->sinks().size() != 2) {
            std::exit(3);
          }
          logger->flush();
        }
        dlclose(handle);
        // The logger it made goes with it: its code is unloaded.
        std::exit(spdlog::default_logger() ? 4 : 0);
      },
      ExitedWithCode(0), "");
  EXPECT_THAT(ReadFile(dir / "TarsinLogs" / "Zolvex-cpu.txt"), HasSubstr("] [Zolvex-cpu] [info] version: unknown ("));
}

TEST(PluginLifecycle, AnUnwritableLogFolderLeavesTheConsole) {
  tarsin::testing::TempDir dir("plugin-log");
  const auto file = testing::LinkPluginInto(dir);
  dir.Write("TarsinLogs", "a file where the folder should be");
  EXPECT_EXIT(
      {
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
          std::exit(2);
        }
        const auto logger = spdlog::default_logger();
        if (!logger || logger->name() != "Zolvex-cpu" || logger->sinks().size() != 1) {
          std::exit(3);
        }
        LoadedPlugin plugin(file);
        FolderAssets assets(testing::kResourcesDir.parent_path());
        UseOnce(plugin, &assets, (dir / "zolvexLog.txt").string());
        std::exit(0);
      },
      ExitedWithCode(0), "");
}

TEST(PluginLifecycle, AHostLoggerStaysAndTheLibraryLogsToItsOwnFile) {
  tarsin::testing::TempDir dir("plugin-log");
  const auto file = testing::LinkPluginInto(dir);
  dir.Write("registry/SOFTWARE/Zolvex/log_level/ACTIVE_LOG", "TRACE");
  EXPECT_EXIT(
      {
        setenv("ZOLVEX_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
        tarsin::testing::ScopedLogCapture capture("THT-Service");
        const auto host = spdlog::default_logger();
        {
          LoadedPlugin plugin(file);
          UseOnce(plugin, nullptr, {}, /*tagged=*/true);  // needs no face networks
          if (spdlog::default_logger() != host) {
            std::exit(2);
          }
        }
        if (spdlog::default_logger() != host) {
          std::exit(3);
        }
        for (const auto& line : capture.sink().Lines()) {
          if (line.text.find("FaceDetector::estimate") != std::string::npos) {
            std::exit(4);  // a library line reached the host
          }
        }
        bool pluginLine = false;
        for (const auto& text : capture.sink().Texts(spdlog::level::info)) {
          pluginLine |= text == "[ZolvexDetector] deleting version: unknown (cpu)";
        }
        std::exit(pluginLine ? 0 : 5);
      },
      ExitedWithCode(0), "");
  // The default log path: beside the plug-in.
  const std::string library = ReadFile(dir / "TarsinLogs" / "zolvexLog.txt");
  EXPECT_THAT(library, HasSubstr("FaceDetector::estimate"));
  EXPECT_THAT(library, Not(HasSubstr("[ZolvexDetector]")));
  EXPECT_FALSE(std::filesystem::exists(dir / "TarsinLogs" / "Zolvex-cpu.txt")) << "the host had a logger";
}

// Every engine of a process makes its own detector, and a restart or a
// back-end switch makes another: the library's one log file stays, quietly.
TEST(PluginLifecycle, LaterDetectorsKeepTheLibrarysLogFile) {
  tarsin::testing::TempDir dir("plugin-log");
  const auto first = (dir / "first.txt").string();
  const auto second = (dir / "second.txt").string();
  EXPECT_EXIT(
      {
        tarsin::testing::ScopedLogCapture capture("host");
        LoadedPlugin plugin;
        FolderAssets assets(testing::kResourcesDir.parent_path());
        auto a = plugin.Create(1, &assets, first);
        auto b = plugin.Create(1, &assets, first);
        auto c = plugin.Create(1, &assets, second);
        if (a == nullptr || b == nullptr || c == nullptr) {
          std::exit(2);
        }
        if (!capture.sink().AtLeast(spdlog::level::err).empty()) {
          std::exit(3);
        }
        const auto warnings = capture.sink().Texts(spdlog::level::warn);
        const std::string expected =
            "[ZolvexWrapper] the eye-tracking library keeps logging to " + first + ", not to " + second;
        std::exit(std::count(warnings.begin(), warnings.end(), expected) == 1 ? 0 : 4);
      },
      ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
}

// The resources are looked for beside the library, wherever the plug-in is:
// here the library was loaded first from a folder of its own.
TEST(PluginLifecycle, ResourcesComeFromBesideTheLibrary) {
  tarsin::testing::TempDir dir("plugin-resources");
  const auto library = dir / "lib" / "libzolvex.so.0";
  std::filesystem::create_directories(dir / "lib" / "assets");
  std::filesystem::create_symlink(testing::kBinDir / "libzolvex.so.0", library);
  testing::CopyResources(dir);
  std::filesystem::rename(dir / "zolvex_resources", dir / "lib" / "assets" / "zolvex_resources");
  const std::string expected = "[ZolvexDetector] resourcesPath=" + (dir / "lib" / "assets" / "zolvex_resources").string();
  EXPECT_EXIT(
      {
        tarsin::testing::ScopedLogCapture capture("host");
        const auto host = spdlog::default_logger();
        if (dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
          std::exit(2);
        }
        LoadedPlugin plugin;
        auto assets = AssetManager::Create(nullptr);
        if (plugin.Create(1, assets.get(), (dir / "zolvexLog.txt").string()) == nullptr) {
          std::exit(3);
        }
        const auto lines = capture.sink().Texts(spdlog::level::debug);
        std::exit(std::find(lines.begin(), lines.end(), expected) != lines.end() ? 0 : 4);
      },
      ExitedWithCode(0), "");
}

// The engine's backend probe loads and unloads the plug-in each time.
TEST(PluginLifecycle, LoadsAndUnloadsAgainAndAgain) {
  tarsin::testing::TempDir dir("plugin-cycles");
  // The scripted landmark detector spares each cycle loading dlib's model.
  const auto script = std::filesystem::path(TARSIN_TEST_DIR) / "scenes" / "one_face" / "script.json";
  if (std::filesystem::exists(script)) {
    setenv("ZLD_SCRIPT", script.c_str(), 1);
  }
  FolderAssets assets(testing::kResourcesDir.parent_path());
  for (int i = 0; i < 20; ++i) {
    LoadedPlugin plugin;
    // Tracking commands run the library's notification code on this thread.
    UseOnce(plugin, &assets, (dir / "zolvexLog.txt").string(), /*tagged=*/true);
  }
  EXPECT_EQ(dlopen(testing::kPluginFile.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plug-in stayed loaded";
  EXPECT_EQ(dlopen((testing::kBinDir / "libzolvex.so.0").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded";
  unsetenv("ZLD_SCRIPT");
}

}  // namespace
}  // namespace tarsin::head
