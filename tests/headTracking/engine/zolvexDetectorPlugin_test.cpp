#include "headTracking/engine/zolvexDetectorPlugin.h"

#include <link.h>
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assetManager.h"
#include "common/exception.h"
#include "headTracking/engine/faceDetector.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "support/fakeFaceDetector/fakeDetector.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

namespace fs = std::filesystem;
using testing::FakeDetectorStatsOf;
using testing::IsLibraryLoaded;
using testing::ScopedLogCapture;
using testing::TempDir;

const fs::path kTestDir = TARSIN_TEST_DIR;
const fs::path kPlugins = kTestDir / "plugins";
const std::string kCpuFile = "tarsinHeadTrackingZolvexDetectorcpu.so";
const std::string kCpuName = "tarsinHeadTrackingZolvexDetectorcpu";

struct Request {
  FaceDetectorConfiguration faceDetector;
  ZolvexDetectorConfiguration configuration;

  explicit Request(int32_t backend, int32_t maxFaces = 0)
      : faceDetector{maxFaces, static_cast<tarsin_face_detector_backend_e>(backend)},
        configuration{&faceDetector, ""} {}
};

std::vector<std::string> Above(ScopedLogCapture& capture, spdlog::level::level_enum level) {
  std::vector<std::string> texts;
  for (const auto& line : capture.sink().AtLeast(level)) {
    texts.push_back(line.text);
  }
  return texts;
}

TEST(PluginLoading, FromTheEngineFolderNothingIsLoggedAboveDebug) {
  ScopedLogCapture capture;
  EXPECT_TRUE(IsZolvexDetectorBackendSupported(kTarsinFaceDetectorBackendCPU));
  EXPECT_EQ(GetSupportedFaceDetectorBackends(), 3u);
  EXPECT_TRUE(Above(capture, spdlog::level::info).empty()) << Above(capture, spdlog::level::info)[0];
  EXPECT_FALSE(IsLibraryLoaded(kTestDir / kCpuFile)) << "probing unloads again";
}

TEST(PluginLoading, SupportedBackendMaskFollowsThePluginsPresent) {
  TempDir empty("no-plugins");
  const std::pair<fs::path, uint32_t> cases[] = {
      {empty.path(), 0u},
      {kPlugins / "cpu", 1u},
      {kTestDir, 3u},
  };
  for (const auto& [folder, mask] : cases) {
    EXPECT_EQ(detail::ProbeSupportedFaceDetectorBackends(folder), mask) << folder;
  }
}

TEST(PluginLoading, MissingPluginGivesAnEmptyDetectorAfterOneErrorLine) {
  TempDir empty("no-plugins");
  ScopedLogCapture capture;
  Request request(kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(detail::CreateZolvexDetector(request.configuration, nullptr, empty.path()), nullptr);

  const auto warnings = capture.sink().Texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[Plugin] Failed to load library at path \"" + (empty.path() / kCpuFile).string() +
                             "\". Looking in PATH.");
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[ZolvexDetectorLoader] Failed to load: failed to load library \"" + kCpuName + "\": ", 0),
            0u)
      << errors[0];
}

TEST(PluginLoading, MissingDeleteExportNamesTheSymbolAndUnloads) {
  const fs::path folder = kPlugins / "noDelete";
  ScopedLogCapture capture;
  Request request(kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(detail::CreateZolvexDetector(request.configuration, nullptr, folder), nullptr);
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("failed to load symbol \"Plugin_DeleteZolvexDetector\": "), std::string::npos) << errors[0];
  EXPECT_FALSE(IsLibraryLoaded(folder / kCpuFile));

  EXPECT_FALSE(detail::IsZolvexDetectorBackendSupported(kTarsinFaceDetectorBackendCPU, folder));
  try {
    ZolvexDetectorPlugin plugin(kTarsinFaceDetectorBackendCPU, folder);
    ADD_FAILURE() << "loaded without a delete export";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to load symbol \"Plugin_DeleteZolvexDetector\": ", 0), 0u);
  }
}

TEST(PluginLoading, CreateThatFailsGivesAnEmptyDetectorAndUnloads) {
  struct Case {
    const char* folder;
    size_t errorLines;  // a null result is the plug-in's to report
  } cases[] = {{"nullCreate", 0}, {"createThrows", 1}};
  for (const auto& c : cases) {
    ScopedLogCapture capture;
    Request request(kTarsinFaceDetectorBackendCPU);
    EXPECT_EQ(detail::CreateZolvexDetector(request.configuration, nullptr, kPlugins / c.folder), nullptr) << c.folder;
    EXPECT_EQ(capture.sink().Texts(spdlog::level::err).size(), c.errorLines) << c.folder;
    EXPECT_FALSE(IsLibraryLoaded(kPlugins / c.folder / kCpuFile)) << c.folder;
  }
}

TEST(PluginLoading, UnsupportedBackendFallsBackToCpuAfterOneErrorLine) {
  for (int32_t backend : {0, 5, -1}) {
    ScopedLogCapture capture;
    Request request(backend);
    auto detector = detail::CreateZolvexDetector(request.configuration, nullptr, kTestDir);
    ASSERT_NE(detector, nullptr) << backend;
    EXPECT_EQ(detector->GetBackend(), kTarsinFaceDetectorBackendCPU);
    EXPECT_EQ(capture.sink().Texts(spdlog::level::err),
              std::vector<std::string>{"[ZolvexDetectorLoader] unsupported backend: " + std::to_string(backend) +
                                       ". Falling back to CPU."});
  }
  ScopedLogCapture capture;
  EXPECT_TRUE(detail::IsZolvexDetectorBackendSupported(static_cast<tarsin_face_detector_backend_e>(5), kTestDir));
  EXPECT_EQ(capture.sink().Texts(spdlog::level::err).size(), 1u);
}

TEST(PluginLoading, LibraryStaysLoadedUntilItsLastDetectorIsDeleted) {
  const fs::path file = kTestDir / kCpuFile;
  ScopedLogCapture capture;
  auto assets = AssetManager::Create(nullptr);
  Request request(kTarsinFaceDetectorBackendCPU, 2);
  auto first = CreateZolvexDetector(request.configuration, assets.get());
  auto second = CreateZolvexDetector(request.configuration, assets.get());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetMaxNumOfFaces(), 2);

  auto* stats = FakeDetectorStatsOf(file);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->lastAssets.load(), assets.get());
  EXPECT_EQ(stats->lastRequestedBackend.load(), kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(stats->liveInstances.load(), 2);

  first.reset();
  ASSERT_TRUE(IsLibraryLoaded(file));
  EXPECT_EQ(stats->deletes.load(), 1);
  EXPECT_EQ(stats->lastDeleteThread.load(), pthread_self());

  const std::weak_ptr<FaceDetector> watcher = second;
  second.reset();
  EXPECT_FALSE(IsLibraryLoaded(file)) << "a weak_ptr must not pin the library";
  EXPECT_EQ(capture.sink().Texts(spdlog::level::info),
            std::vector<std::string>(2, "[ZolvexDetector] deleting version: fake (tests)"));
}

// Tests and demos point a build that holds the real plug-in at a test one.
TEST(PluginLoading, FaceDetectorDirReplacesTheEngineFolder) {
  const fs::path folder = kPlugins / "cpu";
  setenv("THT_FACE_DETECTOR_DIR", folder.c_str(), 1);
  auto assets = AssetManager::Create(nullptr);
  Request request(kTarsinFaceDetectorBackendCPU, 1);
  auto detector = CreateZolvexDetector(request.configuration, assets.get());
  const bool gpu = IsZolvexDetectorBackendSupported(kTarsinFaceDetectorBackendGPU);
  unsetenv("THT_FACE_DETECTOR_DIR");
  ASSERT_TRUE(detector);
  EXPECT_TRUE(IsLibraryLoaded(folder / kCpuFile));
  EXPECT_FALSE(IsLibraryLoaded(kTestDir / kCpuFile));
  EXPECT_FALSE(gpu) << "that folder has no GPU plug-in";
}

int AddObjectName(dl_phdr_info* info, size_t, void* names) {
  static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
  return 0;
}

// A relative folder is resolved once, against the working directory of the
// moment: the loader keeps the absolute name of what it loaded.
TEST(PluginLoading, RelativeFaceDetectorDirIsMadeAbsolute) {
  const fs::path before = fs::current_path();
  fs::current_path(kTestDir);
  setenv("THT_FACE_DETECTOR_DIR", "plugins/../plugins/cpu", 1);
  auto assets = AssetManager::Create(nullptr);
  Request request(kTarsinFaceDetectorBackendCPU, 1);
  auto detector = CreateZolvexDetector(request.configuration, assets.get());
  unsetenv("THT_FACE_DETECTOR_DIR");
  fs::current_path(before);
  ASSERT_TRUE(detector);

  std::vector<std::string> names;
  dl_iterate_phdr(AddObjectName, &names);
  const fs::path expected = kPlugins / "cpu" / kCpuFile;
  bool found = false;
  for (const std::string& name : names) {
    if (name.find(kCpuFile) != std::string::npos) {
      EXPECT_TRUE(fs::path(name).is_absolute()) << name;
      EXPECT_EQ(name.find(".."), std::string::npos) << name;
      std::error_code error;
      found = found || fs::equivalent(name, expected, error);
    }
  }
  EXPECT_TRUE(found) << "not loaded from " << expected;
}

TEST(PluginLoading, DeleteExportAcceptsNull) {
  ZolvexDetectorPlugin plugin(kTarsinFaceDetectorBackendCPU, kPlugins / "cpu");
  auto* stats = FakeDetectorStatsOf(kPlugins / "cpu" / kCpuFile);
  ASSERT_NE(stats, nullptr);
  const int before = stats->deletes;
  plugin.destroy(nullptr);
  EXPECT_EQ(stats->deletes.load(), before);
}

// A frame whose plane carries scripted faces, with depth where asked.
class ScriptedFrame final : public CameraFrame {
 public:
  ScriptedFrame(const std::vector<testing::fakeface::Face>& faces, int planes = 1) : pixels_(64 * 64) {
    testing::fakeface::Encode(faces, pixels_.data(), pixels_.size());
    descs_.assign(static_cast<size_t>(planes), ImageDesc{64, 64, 0, pixels_.data()});
  }
  float depth = 0.0f;  // 0: no depth

  Timestamp timestamp() const override { return {}; }
  Slice<const ImageDesc> imageDescs() const override { return MakeSlice(descs_); }
  bool GetDepth(const glm::dvec2&, float* out) const override {
    if (depth == 0.0f) {
      return false;
    }
    *out = depth;
    return true;
  }
  bool DeprojectPixelToPoint(const glm::dvec2&, float, glm::vec3*) const override { return false; }
  bool ProjectPointToPixel(const glm::vec3&, glm::dvec2*, float*) const override { return false; }

 private:
  std::vector<uint8_t> pixels_;
  std::vector<ImageDesc> descs_;
};

testing::fakeface::Face ScriptedFace(double x, float depth, float headZ) {
  testing::fakeface::Face face;
  face.eyes[0] = {{x, 20.0}, depth};
  face.eyes[1] = {{x + 10.0, 20.0}, depth};
  face.posePosition = {0.0f, 0.0f, headZ};
  face.poseAngle = {0.0f, 0.25f, 0.0f};
  return face;
}

TEST(FakeDetector, ReportsTheScriptedFacesOfTheFrame) {
  Request request(kTarsinFaceDetectorBackendCPU, 2);
  auto detector = detail::CreateZolvexDetector(request.configuration, nullptr, kPlugins / "cpu");
  ASSERT_TRUE(detector);
  const ScriptedFrame frame({ScriptedFace(5, 0.6f, 600), ScriptedFace(30, 0.0f, 700), ScriptedFace(50, 1, 1)});

  const FaceDetector::Output& output = detector->DetectFaces(frame);
  ASSERT_EQ(output.size(), 2u) << "capped at the maximum";
  EXPECT_EQ(output[0].eyes[0].imageCoord, glm::dvec2(5, 20));
  EXPECT_EQ(output[0].eyes[1].imageCoord, glm::dvec2(15, 20));
  EXPECT_FLOAT_EQ(output[0].eyes[0].depth, 0.6f);
  EXPECT_FLOAT_EQ(output[1].eyes[0].depth, 0.7f) << "depth 0 reads the head's distance";
  EXPECT_FLOAT_EQ(output[1].poseAngle.y, 0.25f);

  ScriptedFrame withDepth({ScriptedFace(5, 0.6f, 600)});
  withDepth.depth = 0.45f;
  EXPECT_EQ(&detector->DetectFaces(withDepth), &output) << "one output, owned by the detector";
  ASSERT_EQ(output.size(), 1u);
  EXPECT_FLOAT_EQ(output[0].eyes[1].depth, 0.45f) << "the frame's depth wins";

  EXPECT_TRUE(detector->DetectFaces(ScriptedFrame({}, 0)).empty());
  ScriptedFrame unscripted({});
  EXPECT_TRUE(detector->DetectFaces(unscripted).empty());

  ScopedLogCapture capture;
  EXPECT_EQ(detector->DetectFaces(ScriptedFrame({ScriptedFace(5, 1, 1)}, 2)).size(), 1u);
  EXPECT_EQ(capture.sink().Texts(spdlog::level::warn),
            std::vector<std::string>{"[ZolvexDetector] stereo camera not supported: first image is used"});
}

TEST(FakeDetector, MaximumOfFacesIsOneToThree) {
  for (const auto& [requested, effective] : std::vector<std::pair<int, int>>{{0, 3}, {-2, 3}, {4, 3}, {1, 1}, {3, 3}}) {
    Request request(kTarsinFaceDetectorBackendGPU, requested);
    auto detector = detail::CreateZolvexDetector(request.configuration, nullptr, kTestDir);
    ASSERT_TRUE(detector);
    EXPECT_EQ(detector->GetBackend(), kTarsinFaceDetectorBackendGPU);
    EXPECT_EQ(detector->GetMaxNumOfFaces(), effective) << requested;
    EXPECT_EQ(detector->GetMaxNumOfFacesLimit(), 3);
  }
}

}  // namespace
}  // namespace tarsin::head
