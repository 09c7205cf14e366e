#include "headTracking/engine/sharedCamera.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarsin::head {
namespace {

struct SeenFrame {
  Timestamp timestamp;
  std::vector<ImageDesc> images;
  bool depth = true;
  bool deproject = true;
  bool project = true;
  bool outputsUntouched = false;
};

class RecordingListener : public Camera::Listener {
 public:
  void OnCameraFrameAvailable(Camera* camera, const CameraFrame& frame) override {
    EXPECT_EQ(camera, expectedCamera);
    SeenFrame seen;
    seen.timestamp = frame.timestamp();
    for (const ImageDesc& image : frame.imageDescs()) {
      seen.images.push_back(image);
    }
    float depth = -7.0f;
    glm::vec3 point(-7.0f);
    glm::dvec2 pixel(-7.0);
    float projectedDepth = -7.0f;
    seen.depth = frame.GetDepth({1, 1}, &depth);
    seen.deproject = frame.DeprojectPixelToPoint({1, 1}, 1.0f, &point);
    seen.project = frame.ProjectPointToPixel({0, 0, 1}, &pixel, &projectedDepth);
    seen.outputsUntouched =
        depth == -7.0f && point == glm::vec3(-7.0f) && pixel == glm::dvec2(-7.0) && projectedDepth == -7.0f;
    frames.push_back(seen);
    if (throwOnFrame) {
      throw std::runtime_error("listener failed");
    }
  }
  void OnCameraIntrinsicsChange(Camera* camera, const CameraIntrinsics& value) override {
    EXPECT_EQ(camera, expectedCamera);
    intrinsics.push_back(value);
  }

  Camera* expectedCamera = nullptr;
  bool throwOnFrame = false;
  std::vector<SeenFrame> frames;
  std::vector<CameraIntrinsics> intrinsics;
};

const uint8_t kPixels[4 * 3] = {};

ImageDesc Plane(int32_t width = 4, int32_t height = 3, int32_t rotation = 90) {
  return ImageDesc{width, height, rotation, kPixels};
}

class SharedCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera = std::make_unique<SharedCamera>(&listener, &sink);
    listener.expectedCamera = camera.get();
  }

  RecordingListener listener;
  SharedCameraSink sink;
  std::unique_ptr<SharedCamera> camera;
};

TEST_F(SharedCameraTest, PushedFrameReachesTheListenerUnchangedAndWithoutDepth) {
  const Timestamp time{Timestamp::Space::Unknown, 1234.5};
  sink.onFrame(Plane(), time);

  ASSERT_EQ(listener.frames.size(), 1u);
  const SeenFrame& seen = listener.frames[0];
  EXPECT_EQ(seen.timestamp, time);
  ASSERT_EQ(seen.images.size(), 1u);
  EXPECT_EQ(seen.images[0], Plane());
  EXPECT_FALSE(seen.depth);
  EXPECT_FALSE(seen.deproject);
  EXPECT_FALSE(seen.project);
  EXPECT_TRUE(seen.outputsUntouched);
}

TEST_F(SharedCameraTest, IntrinsicsReachTheListener) {
  CameraIntrinsics intrinsics{640, 480, 320.5f, 240.25f, 600.0f, 601.0f, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, true};
  sink.onIntrinsics(intrinsics);
  ASSERT_EQ(listener.intrinsics.size(), 1u);
  EXPECT_EQ(listener.intrinsics[0], intrinsics);
}

TEST_F(SharedCameraTest, HasNoFrameRateOfItsOwn) {
  EXPECT_TRUE(camera->GetSupportedFps().empty());
  EXPECT_EQ(camera->GetSupportedFps().data, nullptr);
  EXPECT_FALSE(camera->SetFps(30));
  EXPECT_EQ(camera->GetFps(), 0);
  camera->StartCapture();
  camera->StopCapture();
  EXPECT_TRUE(listener.frames.empty());
}

TEST_F(SharedCameraTest, ListenerExceptionReachesTheHostAndLaterFramesStillFlow) {
  listener.throwOnFrame = true;
  EXPECT_THROW(sink.onFrame(Plane(), {}), std::runtime_error);
  listener.throwOnFrame = false;
  sink.onFrame(Plane(), {Timestamp::Space::System, 5.0});
  EXPECT_EQ(listener.frames.size(), 2u);
}

TEST_F(SharedCameraTest, UnusableFramesAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ImageDesc image;
    double ms;
  } cases[] = {
      {"null plane", ImageDesc{4, 3, 0, nullptr}, 1.0},
      {"zero width", Plane(0, 3), 1.0},
      {"negative height", Plane(4, -1), 1.0},
      {"rotation 45", Plane(4, 3, 45), 1.0},
      {"rotation -90", Plane(4, 3, -90), 1.0},
      {"rotation 360", Plane(4, 3, 360), 1.0},
      {"NaN time", Plane(), nan},
      {"infinite time", Plane(), inf},
      {"negative time", Plane(), -1.0},
  };
  for (const Case& c : cases) {
    sink.onFrame(c.image, {Timestamp::Space::System, c.ms});
    EXPECT_TRUE(listener.frames.empty()) << c.what;
  }
  for (int rotation : {0, 90, 180, 270}) {
    sink.onFrame(Plane(1, 1, rotation), {Timestamp::Space::System, 0.0});
  }
  EXPECT_EQ(listener.frames.size(), 4u);
}

TEST(SharedCamera, TakesOverTheSinkAndEmptiesItWhenGone) {
  RecordingListener listener;
  SharedCameraSink sink;
  int oldCalls = 0;
  sink.onFrame = [&](const ImageDesc&, Timestamp) { ++oldCalls; };
  sink.onIntrinsics = [&](const CameraIntrinsics&) { ++oldCalls; };
  {
    SharedCamera camera(&listener, &sink);
    listener.expectedCamera = &camera;
    sink.onFrame(Plane(), {});
    sink.onIntrinsics({});
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(listener.frames.size(), 1u);
    EXPECT_EQ(listener.intrinsics.size(), 1u);
  }
  EXPECT_FALSE(sink.onFrame);
  EXPECT_FALSE(sink.onIntrinsics);
}

TEST(CameraLogForm, RecordsPrintTheirFieldsInBraces) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {fmt::format("{}", Timestamp{Timestamp::Space::System, 12.5}), "{.space=System, .ms=12.5}"},
      {fmt::format("{}", Timestamp{Timestamp::Space::Unknown, 0.0}), "{.space=Unknown, .ms=0}"},
      {fmt::format("{}", Timestamp{static_cast<Timestamp::Space>(7), 1.0}), "{.space=Unknown, .ms=1}"},
      {fmt::format("{}", Plane(640, 480, 180)), "{.width=640, .height=480, .rotation=180}"},
      {fmt::format("{}", CameraIntrinsics{640, 480, 320.5f, 240.0f, 600.0f, 601.25f, {1, 2, 3, 4, 5}, true}),
       "{.width=640, .height=480, .ppx=320.5, .ppy=240, .fx=600, .fy=601.25, .isMirrored=true}"},
      {fmt::format("{}", CameraDesc{848, 480, 30, 2}), "{.width=848, .height=480, .fps=30, .binningFactor=2}"},
      {fmt::format("{}", glm::vec3(1.5f, -2.0f, 1e-7f)), "{1.5, -2, 1e-07}"},
      {fmt::format("{}", glm::mat3(1, 2, 3, 4, 5, 6, 7, 8, 9)), "{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace tarsin::head
