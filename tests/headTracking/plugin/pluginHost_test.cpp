// The real plug-in as the engine sees it: loaded with dlopen, created and
// deleted through its two exports, fed frames.

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headTracking/plugin/pluginHost.h"
#include "headTracking/plugin/scene.h"
#include "headTracking/plugin/testFrame.h"
#include "support/faceNetworks.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FolderAssets;
using testing::Intrinsics640;
using testing::LoadedPlugin;
using testing::ReadFile;
using testing::TestFrame;

class PluginHostTest : public ::testing::Test {
 protected:
  // Members are built in the order written and destroyed in reverse, so the log capture exists
  // before the plug-in is loaded and outlives it, and the plug-in is unloaded before the temporary
  // folder is removed.
  tarsin::testing::ScopedLogCapture capture_{"host"};
  // The host keeps its logger, as the service does.
  std::shared_ptr<spdlog::logger> hostLogger_ = spdlog::default_logger();
  tarsin::testing::TempDir dir_{"plugin"};
  LoadedPlugin plugin_;
  // The folder above the built resources: the plug-in looks for zolvex_resources inside the folder
  // its asset manager names, as the error paths checked below show.
  FolderAssets builtAssets_{testing::kResourcesDir.parent_path()};
};

// Passes only if the export returns when handed a null detector.
TEST_F(PluginHostTest, DeleteOfNullDoesNothing) { plugin_.destroy(nullptr); }

// Each pass removes one required file from a fresh copy of the resources and expects creation to
// fail; the copy is then removed so the next pass copies into an empty place and lacks only its
// own file.
TEST_F(PluginHostTest, CreateWithoutAllResourceFilesGivesNull) {
  for (const char* missing : {"face_model_a", "morvane_config", "blink_detector_model"}) {
    const auto copy = testing::CopyResources(dir_);
    std::filesystem::remove(copy / missing);
    FolderAssets assets(dir_.path());
    EXPECT_EQ(plugin_.Create(1, &assets), nullptr) << "without " << missing;
    std::filesystem::remove_all(copy);
  }
  // A folder that does not exist at all makes the fourth failure.
  FolderAssets nowhere(dir_ / "absent");
  EXPECT_EQ(plugin_.Create(1, &nowhere), nullptr);
  // The export returns a bare null and the engine only says it has no
  // detector: one error line of the plug-in's names the folder.
  const auto errors = capture_.sink().Texts(spdlog::level::err);
  // Three missing files plus the absent folder give four errors, one per failed creation;
  // errors[0] comes from the first pass and errors[3] from the absent folder.
  ASSERT_EQ(errors.size(), 4u);
  for (const std::string& error : errors) {
    EXPECT_THAT(error, HasSubstr("[ZolvexDetector] failed to setup zolvex resources: the valid files are not found in"));
  }
  EXPECT_THAT(errors[0], HasSubstr((dir_ / "zolvex_resources").string()));
  EXPECT_THAT(errors[3], HasSubstr((dir_ / "absent" / "zolvex_resources").string()));
  // Nothing else is logged at warning level or above: the four errors are all there is.
  EXPECT_EQ(capture_.sink().AtLeast(spdlog::level::warn).size(), 4u);
}

// Values of 0, 5 and -1 fall outside one to three and become 3, while 1 and 2 are kept; the limit
// reads 3 whatever was asked.
TEST_F(PluginHostTest, MaxNumOfFacesOutsideOneToThreeBecomesThree) {
  const struct {
    int32_t requested;
    int32_t expected;
  } cases[] = {{0, 3}, {5, 3}, {-1, 3}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    // Each detector is deleted at the end of its pass, so the cases do not share one.
    auto detector = plugin_.Create(c.requested, &builtAssets_);
    ASSERT_NE(detector, nullptr);
    EXPECT_EQ(detector->GetMaxNumOfFaces(), c.expected) << "requested " << c.requested;
    EXPECT_EQ(detector->GetMaxNumOfFacesLimit(), 3);
    EXPECT_EQ(detector->GetBackend(), kTarsinFaceDetectorBackendCPU);
  }
}

// The inner scope deletes the detector before the log is read, so the deleting line is already
// there.
TEST_F(PluginHostTest, CreateAndDeleteLogTheirVersion) {
  {
    auto detector = plugin_.Create(1, &builtAssets_);
    ASSERT_NE(detector, nullptr);
  }
  const auto info = capture_.sink().Texts(spdlog::level::info);
  EXPECT_THAT(info, Contains("[ZolvexDetector] initializing version: unknown (cpu)"));
  EXPECT_THAT(info, Contains("[ZolvexDetector] deleting version: unknown (cpu)"));
}

// CameraDidChange is never called, so even a frame with pixels yields no faces.
TEST_F(PluginHostTest, NoFacesBeforeTheCameraIsKnown) {
  auto detector = plugin_.Create(1, &builtAssets_);
  ASSERT_NE(detector, nullptr);
  // One byte per pixel, all mid-grey.
  std::vector<uint8_t> pixels(640 * 480, 128);
  TestFrame frame;
  frame.images = {ImageDesc{640, 480, 0, pixels.data()}};
  EXPECT_THAT(detector->DetectFaces(frame), IsEmpty());
}

// One warning for the frame with no image and one for the image with null pixels.
TEST_F(PluginHostTest, FrameWithoutUsableImageGivesNoFacesAndAWarning) {
  auto detector = plugin_.Create(1, &builtAssets_);
  ASSERT_NE(detector, nullptr);
  detector->CameraDidChange(Intrinsics640());
  TestFrame noImage;
  EXPECT_THAT(detector->DetectFaces(noImage), IsEmpty());
  TestFrame noPixels;
  noPixels.images = {ImageDesc{640, 480, 0, nullptr}};
  EXPECT_THAT(detector->DetectFaces(noPixels), IsEmpty());
  EXPECT_EQ(capture_.sink().Texts(spdlog::level::warn).size(), 2u);
}

// The detector is built from a copy of the resources, which is then deleted; asking for a new
// maximum rebuilds the library detector, which fails, yet the new maximum is still reported and
// later frames find nothing without logging again.
TEST_F(PluginHostTest, AFailedRebuildLeavesADetectorThatFindsNothing) {
  if (const std::string missing = tarsin::testing::MissingFaceNetwork(testing::kBinDir / "assets" / "zld"); !missing.empty())
    GTEST_SKIP() << missing;  // the plug-in cannot start its landmark back end
  const auto copy = testing::CopyResources(dir_);
  FolderAssets assets(dir_.path());
  auto detector = plugin_.Create(1, &assets);
  ASSERT_NE(detector, nullptr);
  detector->CameraDidChange(Intrinsics640());
  std::filesystem::remove_all(copy);
  detector->SetMaxNumOfFaces(2);
  EXPECT_EQ(detector->GetMaxNumOfFaces(), 2);
  const auto errors = capture_.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_THAT(errors[0], HasSubstr("[ZolvexWrapper] zolvex exception in zolvex::FaceDetector constructor: "));
  std::vector<uint8_t> pixels(640 * 480, 128);
  TestFrame frame;
  frame.images = {ImageDesc{640, 480, 0, pixels.data()}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(detector->DetectFaces(frame), IsEmpty());
  }
  EXPECT_EQ(capture_.sink().Texts(spdlog::level::err).size(), 1u) << "the failure is logged once";
}

// The scripted landmark detector plays a generated scene, so every field of
// a detected face has a known answer.
class PluginSceneTest : public PluginHostTest {
 protected:
  // Every scene test plays one_face unless a derived fixture picks another.
  void SetUp() override { Use("one_face"); }

  // Skips the test when the scene is empty; the environment variables are set here, before any
  // test body creates a detector.
  void Use(const std::string& name) {
    scene_ = testing::Scene::Load(std::filesystem::path(TARSIN_TEST_DIR) / "scenes" / name);
    if (scene_.frames.empty()) {
      GTEST_SKIP() << "scene " << name << " was not generated";
    }
    setenv("ZLD_SCRIPT", scene_.script().c_str(), 1);
    setenv("ZLD_CALL_LOG", callLog_.c_str(), 1);
  }
  // Unset so that tests run later in the same process see neither the script nor the call log.
  void TearDown() override {
    unsetenv("ZLD_SCRIPT");
    unsetenv("ZLD_CALL_LOG");
  }

  // The plug-in log goes into the temporary folder, and the camera is given at once because
  // without it DetectFaces finds nothing.
  LoadedPlugin::Detector Create(int32_t maxNumOfFaces) {
    auto detector = plugin_.Create(maxNumOfFaces, &builtAssets_, (dir_ / "zolvexLog.txt").string());
    if (detector != nullptr) {
      detector->CameraDidChange(scene_.intrinsics);
    }
    return detector;
  }

  // Frame `index` of the scene, as the only image of a frame.
  TestFrame& Frame(size_t index, int32_t rotation = 0) {
    // The pixels live in a member so the image's pointer stays valid while frame_ is used; each
    // call rebuilds frame_, so a reference from an earlier call then sees the new frame.
    pixels_ = scene_.Pixels(index);
    frame_ = TestFrame{};
    frame_.images = {ImageDesc{scene_.intrinsics.width, scene_.intrinsics.height, rotation, pixels_.data()}};
    // Frames are 33 ms apart from 1000 ms: index 2 is stamped 1066 ms.
    frame_.time.ms = 1000.0 + 33.0 * static_cast<double>(index);
    return frame_;
  }

  // The landmark detector's calls since the last look, without handles:
  // "create", "start_tracking <id>", "reset_tracking".
  std::vector<std::string> NewCalls() {
    // The whole log is read each time; each line is a handle, then the call, whose leading spaces
    // are stripped.
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(callLog_));
    std::string handle, call;
    size_t seen = 0;
    while (lines >> handle && std::getline(lines, call)) {
      call.erase(0, call.find_first_not_of(' '));
      // Only these three kinds are counted; seen numbers every such call in the log, and only
      // those beyond callsSeen_ are returned. With create and start_tracking 7 logged and
      // callsSeen_ at 1, the result is start_tracking 7 and callsSeen_ becomes 2.
      if (call.rfind("start_tracking", 0) == 0 || call == "reset_tracking" || call == "create") {
        if (seen++ >= callsSeen_) {
          calls.push_back(call);
        }
      }
    }
    callsSeen_ = seen;
    return calls;
  }

  // The calls that each frame of the scene caused, frame by frame.
  std::vector<std::vector<std::string>> CallsPerFrame(FaceDetector& detector, const std::vector<size_t>& frames) {
    // Discards calls made before the first frame, such as the detector's create.
    NewCalls();
    std::vector<std::vector<std::string>> calls;
    for (const size_t i : frames) {
      detector.DetectFaces(Frame(i));
      calls.push_back(NewCalls());
    }
    return calls;
  }

  testing::Scene scene_;
  // The base fixture's dir_ is built before this member, so the path can be joined from it.
  std::filesystem::path callLog_ = dir_ / "calls.txt";
  std::vector<uint8_t> pixels_;
  TestFrame frame_;
  size_t callsSeen_ = 0;
};

constexpr double kPixelTolerance = 1e-3;
// Positions are checked at ten times this, 0.1 mm; angles at 0.01.
constexpr float kPoseTolerance = 1e-2f;  // mm and radians after the perspective-n-point fit

// Compares both eyes' pixels, the pose translation in millimetres and the rotation vector with the
// scene's answer.
void ExpectFaceMatches(const DetectedFace& face, const testing::OracleFace& oracle, const std::string& where) {
  for (int e = 0; e < 2; ++e) {
    EXPECT_NEAR(face.eyes[e].imageCoord.x, oracle.eyePx[e].x, kPixelTolerance) << where << " eye " << e;
    EXPECT_NEAR(face.eyes[e].imageCoord.y, oracle.eyePx[e].y, kPixelTolerance) << where << " eye " << e;
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(face.posePosition[k], oracle.tMm[k], kPoseTolerance * 10) << where << " position " << k;
    EXPECT_NEAR(face.poseAngle[k], oracle.rvec[k], kPoseTolerance) << where << " angle " << k;
  }
}

// The frame offers no depth, so each eye takes the head pose's z divided by 1000; two depth
// queries show both eyes were asked for first. No warning is logged in the whole scene.
TEST_F(PluginSceneTest, EveryFrameGivesTheOraclesFacesWithTheHeadDepthWhenTheFrameHasNone) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  for (size_t i = 0; i < scene_.frames.size(); ++i) {
    const auto& expected = scene_.frames[i].faces;
    const auto& found = detector->DetectFaces(Frame(i));
    ASSERT_EQ(found.size(), expected.size()) << "frame " << i;
    if (found.empty()) {
      continue;
    }
    ExpectFaceMatches(found[0], expected[0], "frame " + std::to_string(i));
    EXPECT_FLOAT_EQ(found[0].eyes[0].depth, found[0].posePosition.z / 1000.0f);
    EXPECT_FLOAT_EQ(found[0].eyes[1].depth, found[0].posePosition.z / 1000.0f);
    EXPECT_EQ(frame_.depthQueries.size(), 2u);
  }
  EXPECT_THAT(capture_.sink().AtLeast(spdlog::level::warn), IsEmpty());
}

// A plane of 0.8 gives both eyes 0.8; then depth is refused within a pixel of eye 1 only, and both
// eyes fall back to the head's z divided by 1000, though eye 0 still had 0.8.
TEST_F(PluginSceneTest, DepthComesFromTheFrameUnlessAnEyeHasNone) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  const auto& oracle = scene_.frames[0].faces.at(0);
  TestFrame& frame = Frame(0);
  frame.depth = testing::Plane(0.8f);
  auto found = detector->DetectFaces(frame);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].eyes[0].depth, 0.8f);
  EXPECT_EQ(found[0].eyes[1].depth, 0.8f);

  // No depth at eye 1 only: both eyes take the head's.
  const double eye1x = oracle.eyePx[1].x;
  // Frame(0) rebuilds frame_, so the plane set above is gone and only this function gives depth.
  Frame(0).depth = [eye1x](const glm::dvec2& p, float* out) {
    *out = 0.8f;
    return std::abs(p.x - eye1x) > 1.0;
  };
  found = detector->DetectFaces(frame_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FLOAT_EQ(found[0].eyes[0].depth, oracle.tMm.z / 1000.0f);
  EXPECT_FLOAT_EQ(found[0].eyes[1].depth, found[0].eyes[0].depth);
}

// With the image rotated 180 degrees an eye maps to width minus x and height minus y: on a
// 640-wide image x 300 becomes 340. Depth is asked for at the turned coordinates.
TEST_F(PluginSceneTest, EyesAreTurnedIntoTheFramesOrientation) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  const auto& oracle = scene_.frames[0].faces.at(0);
  const double w = scene_.intrinsics.width;
  const double h = scene_.intrinsics.height;
  const auto& found = detector->DetectFaces(Frame(0, 180));
  ASSERT_EQ(found.size(), 1u);
  for (int e = 0; e < 2; ++e) {
    EXPECT_NEAR(found[0].eyes[e].imageCoord.x, w - oracle.eyePx[e].x, kPixelTolerance);
    EXPECT_NEAR(found[0].eyes[e].imageCoord.y, h - oracle.eyePx[e].y, kPixelTolerance);
  }
  ASSERT_EQ(frame_.depthQueries.size(), 2u);
  EXPECT_EQ(frame_.depthQueries[0], found[0].eyes[0].imageCoord);
  EXPECT_EQ(frame_.depthQueries[1], found[0].eyes[1].imageCoord);
}

// A blank second image is appended; the face still matches the first image, and a warning says
// only the first is used.
TEST_F(PluginSceneTest, AStereoFrameUsesItsFirstImage) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  TestFrame& frame = Frame(0);
  std::vector<uint8_t> blank(pixels_.size(), 0);
  frame.images.push_back(ImageDesc{scene_.intrinsics.width, scene_.intrinsics.height, 0, blank.data()});
  const auto& found = detector->DetectFaces(frame);
  ASSERT_EQ(found.size(), 1u);
  ExpectFaceMatches(found[0], scene_.frames[0].faces.at(0), "stereo");
  EXPECT_THAT(capture_.sink().Texts(spdlog::level::warn),
              Contains("[ZolvexDetector] stereo camera not supported: first image is used"));
}

// An all-zero image finds no face, and no line at any level comes from the wrapper.
TEST_F(PluginSceneTest, ABlankFrameFindsNothingWithoutAWrapperError) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  std::vector<uint8_t> blank(static_cast<size_t>(scene_.intrinsics.width * scene_.intrinsics.height), 0);
  TestFrame frame;
  frame.images = {ImageDesc{scene_.intrinsics.width, scene_.intrinsics.height, 0, blank.data()}};
  EXPECT_THAT(detector->DetectFaces(frame), IsEmpty());
  for (const auto& line : capture_.sink().Lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("[ZolvexWrapper]")));
  }
}

// The library resets the landmark detector's tracking by itself on every
// frame without a face; the plug-in's own commands come on top.
TEST_F(PluginSceneTest, WithOneFaceTheDetectorTracksItAndResetsOnceWhenItIsGone) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  // Frames 13 and 14 have no face.
  const auto calls = CallsPerFrame(*detector, {0, 1, 13, 14, 15, 16});
  const std::vector<std::string> none;
  EXPECT_EQ(calls[0], std::vector<std::string>{"start_tracking 7"});
  EXPECT_EQ(calls[1], none);
  EXPECT_EQ(std::count(calls[2].begin(), calls[2].end(), "reset_tracking"), 2) << "the library's and ours";
  EXPECT_EQ(calls[3], std::vector<std::string>{"reset_tracking"}) << "the library's alone";
  EXPECT_EQ(calls[4], std::vector<std::string>{"start_tracking 7"});
  EXPECT_EQ(calls[5], none);
}

// With two faces allowed the plug-in starts no tracking, and each frame logs at most one call.
TEST_F(PluginSceneTest, WithMoreFacesAllowedNothingIsTracked) {
  auto detector = Create(2);
  ASSERT_NE(detector, nullptr);
  const auto calls = CallsPerFrame(*detector, {0, 1, 13, 14, 15});
  for (size_t f = 0; f < calls.size(); ++f) {
    for (const auto& call : calls[f]) {
      EXPECT_EQ(call.rfind("start_tracking", 0), std::string::npos) << "frame " << f;
    }
    EXPECT_LE(calls[f].size(), 1u) << "at most the library's own reset";
  }
}

// Setting the same maximum keeps the detector; going to 2 and back to 1 rebuilds it twice, and the
// rebuilt one starts tracking afresh.
TEST_F(PluginSceneTest, OnlyANewMaximumRebuildsTheLibraryDetector) {
  auto detector = Create(1);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"create"});
  EXPECT_EQ(CallsPerFrame(*detector, {0})[0], std::vector<std::string>{"start_tracking 7"});
  detector->SetMaxNumOfFaces(1);
  EXPECT_EQ(CallsPerFrame(*detector, {1})[0], std::vector<std::string>{}) << "same value: same detector";
  detector->SetMaxNumOfFaces(2);
  EXPECT_EQ(detector->GetMaxNumOfFaces(), 2);
  detector->SetMaxNumOfFaces(1);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"create", "create"}));
  // A rebuilt detector tracks nothing yet: the face is taken up again.
  EXPECT_EQ(CallsPerFrame(*detector, {1})[0], std::vector<std::string>{"start_tracking 7"});
}

class PluginTwoFacesTest : public PluginSceneTest {
 protected:
  void SetUp() override { Use("two_faces"); }
};

// Runs with a maximum of 3 and then of 1; the count is the smaller of the scene's faces and the
// maximum, so two faces under a maximum of 1 give one. Only the maximum of 3 checks each face
// against the scene.
TEST_F(PluginTwoFacesTest, FindsAsManyFacesAsAllowed) {
  for (const int32_t max : {3, 1}) {
    auto detector = Create(max);
    ASSERT_NE(detector, nullptr);
    for (size_t i = 0; i < scene_.frames.size(); ++i) {
      const auto& expected = scene_.frames[i].faces;
      const auto& found = detector->DetectFaces(Frame(i));
      ASSERT_EQ(found.size(), std::min(expected.size(), static_cast<size_t>(max))) << "frame " << i;
      if (max == 3) {
        for (size_t f = 0; f < found.size(); ++f) {
          // Faces come in ascending id order, as the scene lists them.
          ExpectFaceMatches(found[f], expected[f], "frame " + std::to_string(i) + " face " + std::to_string(f));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarsin::head
