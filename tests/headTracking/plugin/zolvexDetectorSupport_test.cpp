// The detector's own arithmetic: the face limit, the resource check and the
// turn of eye centres into the frame's orientation with their depth.

#include "headTracking/engine/zolvex/zolvexDetectorSupport.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headTracking/plugin/testFrame.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

using testing::Plane;
using testing::TestFrame;

// Every case outside 1 to 3 maps to 3, including the int32 extremes; 1, 2 and 3 pass unchanged.
TEST(ZolvexDetectorSupport, MaxNumOfFacesOutsideOneToThreeBecomesThree) {
  const struct {
    int32_t requested;
    int32_t expected;
  } cases[] = {{0, 3}, {5, 3}, {-1, 3}, {1, 1}, {2, 2}, {3, 3}, {INT32_MIN, 3}, {INT32_MAX, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClampMaxNumOfFaces(c.requested), c.expected) << "requested " << c.requested;
  }
}

// Only all three of blink_detector_model, morvane_config and face_model_a together make the folder
// count. The files are added one at a time, so the result flips only with the last one.
TEST(ZolvexDetectorSupport, ResourceFolderNeedsAllThreeFiles) {
  tarsin::testing::TempDir folder("resources");
  EXPECT_FALSE(HasZolvexResourceFiles(folder / "missing"));
  EXPECT_FALSE(HasZolvexResourceFiles(folder.path()));
  folder.Write("blink_detector_model", "b");
  folder.Write("morvane_config", "m");
  EXPECT_FALSE(HasZolvexResourceFiles(folder.path())) << "no face_model_a";
  folder.Write("face_model_a", "f");
  EXPECT_TRUE(HasZolvexResourceFiles(folder.path()));
  // A file where the folder should be, or a path through a file: not found.
  EXPECT_FALSE(HasZolvexResourceFiles(folder / "face_model_a"));
  EXPECT_FALSE(HasZolvexResourceFiles(folder / "face_model_a" / "below"));
}

TEST(ZolvexDetectorSupport, EyeCentreTurnsWithTheFrameAndTakesItsDepthThere) {
  const struct {
    int32_t rotation;
    glm::dvec2 expected;
  } cases[] = {{0, {100, 50}}, {90, {50, 380}}, {180, {540, 430}}, {270, {590, 100}}, {45, {100, 50}}};
  const uint8_t pixels[1] = {};
  for (const auto& c : cases) {
    TestFrame frame;
    frame.images = {ImageDesc{640, 480, c.rotation, pixels}};
    // The depth x + y/1000, such as 50.38 for (50, 380), encodes the queried pixel, so eye.depth
    // shows that the lookup used the turned point.
    frame.depth = [](const glm::dvec2& p, float* out) {
      *out = static_cast<float>(p.x + p.y / 1000.0);  // tells where it was asked
      return true;
    };
    const double centre[2] = {100, 50};
    DetectedFace::Eye eye;
    RotateEyeToFrame(frame, centre, &eye);
    EXPECT_EQ(eye.imageCoord, c.expected) << "rotation " << c.rotation;
    ASSERT_EQ(frame.depthQueries.size(), 1u) << "rotation " << c.rotation;
    EXPECT_EQ(frame.depthQueries[0], c.expected);
    EXPECT_FLOAT_EQ(eye.depth, static_cast<float>(c.expected.x + c.expected.y / 1000.0));
  }
}

TEST(ZolvexDetectorSupport, DepthIsZeroWhereTheFrameHasNone) {
  const uint8_t pixels[1] = {};
  TestFrame frame;
  frame.images = {ImageDesc{640, 480, 0, pixels}};
  const double centre[2] = {320, 240};
  DetectedFace::Eye eye;
  // A nonzero start shows that RotateEyeToFrame writes 0 when GetDepth fails rather than leaving
  // the field alone; the single query shows the lookup is still made.
  eye.depth = 7.0f;
  RotateEyeToFrame(frame, centre, &eye);
  EXPECT_EQ(eye.depth, 0.0f);
  EXPECT_EQ(frame.depthQueries.size(), 1u);
}

// On a wide image a quarter turn can leave the image: the frame is not
// asked about pixels it does not have.
TEST(ZolvexDetectorSupport, TurnedCentreOutsideTheImageIsNeverLookedUp) {
  const uint8_t pixels[1] = {};
  const struct {
    int32_t rotation;
    double x, y;
    glm::dvec2 expected;
  } cases[] = {{90, 600, 50, {50, -120}},
               {270, 100, 700, {-60, 100}},
               {0, -1, 10, {-1, 10}},
               {0, 640, 10, {640, 10}},
               {0, 10, 480, {10, 480}},
               {0, NAN, 10, {NAN, 10}}};
  // At 90, (600, 50) turns to (50, 480 - 600) = (50, -120). At 270, (100, 700) turns to (640 -
  // 700, 100) = (-60, 100). The unturned x = 640 and y = 480 are one past the last pixel, and NaN
  // fails every bound, so none is queried.
  for (const auto& c : cases) {
    TestFrame frame;
    frame.images = {ImageDesc{640, 480, c.rotation, pixels}};
    frame.depth = Plane(0.6f);
    const double centre[2] = {c.x, c.y};
    DetectedFace::Eye eye;
    RotateEyeToFrame(frame, centre, &eye);
    // A NaN coordinate never compares equal, so for it only the zero depth and the absent query
    // are checked.
    if (!std::isnan(c.expected.x)) {
      EXPECT_EQ(eye.imageCoord, c.expected);
    }
    EXPECT_EQ(eye.depth, 0.0f);
    EXPECT_TRUE(frame.depthQueries.empty()) << "rotation " << c.rotation << " at " << c.x << ", " << c.y;
  }
}

}  // namespace
}  // namespace tarsin::head
