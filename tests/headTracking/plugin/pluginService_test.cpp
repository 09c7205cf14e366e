// The whole road: the service program in the console on the playback camera
// with the real plug-in, and the reference Python client finding it over
// mDNS and printing the frames it receives. Runs in a private network
// namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headTracking/plugin/pluginServiceFixture.h"

namespace tarsin::head {
namespace {

TEST_F(PluginServiceTest, ClientSeesTheGeneratedFaceTracked) {
  const fs::path scene = fs::path(TARSIN_TEST_DIR) / "scenes" / "one_face_848";
  if (!fs::exists(scene / "script.json")) {
    GTEST_SKIP() << "scene one_face_848 was not generated";
  }
  StartServer(scene / "frames", {"ZLD_SCRIPT=" + (scene / "script.json").string()});
  const auto faces = RunClient(40);
  EXPECT_GE(faces.size(), 20u) << clientOutput_ << "\nserver log:\n" << ReadAll(log_);
  for (const auto& face : faces) {
    // The scene's head stays between 560 and 640 mm from the camera.
    EXPECT_GT(face.z, 500.0);
    EXPECT_LT(face.z, 700.0);
  }
  EXPECT_EQ(Interrupt(), 0) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), ::testing::HasSubstr("[ZolvexDetector] initializing version: unknown (cpu)"));
}

TEST_F(PluginServiceTest, ClientSeesTheFaceOfThePhotographTracked) {
  // Made at the service camera's 848x480, so nothing is stretched.
  const fs::path sequence = fs::path(TARSIN_BIN_DIR) / "assets" / "demo" / "photo_sequence";
  if (!fs::exists(sequence / "frames")) {
    GTEST_SKIP() << "the photo sequence was not generated";
  }
  StartServer(sequence / "frames", {});
  const auto faces = RunClient(60);
  EXPECT_GE(faces.size(), 20u) << clientOutput_ << "\nserver log:\n" << ReadAll(log_);
  for (const auto& face : faces) {
    // The photograph moves over a plane 600 mm away.
    EXPECT_NEAR(face.z, 600.0, 60.0);
  }
  EXPECT_EQ(Interrupt(), 0) << ReadAll(log_);
}

}  // namespace
}  // namespace tarsin::head
