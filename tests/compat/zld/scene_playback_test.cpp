// Generated scenes played by the camera layer's playback driver: every frame
// keeps its tag, its depth plane and the scene's intrinsics.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "compat/realsense/playbackDriver.h"
#include "compat/zld/frame_tag.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each parameter names one scene directory under TARSIN_SCENES_DIR; the scene's oracle.json holds
// the expected intrinsics, frame count and per-frame depth.
class ScenePlayback : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenePlayback, FramesKeepTagDepthAndIntrinsics) {
  const fs::path dir = fs::path(TARSIN_SCENES_DIR) / GetParam();
  // A scene whose oracle.json is absent is skipped, not failed, so the suite still passes where
  // scenes were not generated.
  if (!fs::exists(dir / "oracle.json")) GTEST_SKIP() << "scene not generated: " << dir;
  std::ifstream in(dir / "oracle.json");
  const json oracle = json::parse(in);
  const json& k = oracle["intrinsics"];
  const int width = k["width"].get<int>();
  const int height = k["height"].get<int>();
  const uint32_t count = oracle["frame_count"].get<uint32_t>();

  tarsin::rs::PlaybackDriver driver({dir / "frames", 1, /*paced=*/false});
  auto pipeline = driver.CreatePipeline(tarsin::rs::kApiVersion);
  tarsin::rs::Config config;
  config.EnableStream(tarsin::rs::Stream::Depth);
  // Infrared is requested at the scene's own width and height, so the row width checked below
  // matches what the tag reader is given.
  config.EnableStream(tarsin::rs::Stream::Infrared, -1, width, height, tarsin::rs::Format::Y8, 90);
  pipeline->Start(config);
  // Other sizes skip only this check; tags and depth are still compared on every frame.
  if (width == 848 && height == 480) {
    // At its native size the driver's intrinsics are the scene's.
    const tarsin::rs::Intrinsics in = pipeline->InfraredIntrinsics();
    EXPECT_EQ(in.fx, k["fx"].get<float>());
    EXPECT_EQ(in.fy, k["fy"].get<float>());
    EXPECT_EQ(in.ppx, k["cx"].get<float>());
    EXPECT_EQ(in.ppy, k["cy"].get<float>());
  }
  // Reading count + 2 frames runs past the end of the recording: with count = 5, frames 5 and 6
  // must carry tags 0 and 1, so playback has to wrap to the start.
  for (uint32_t i = 0; i < count + 2; ++i) {  // and round again
    const tarsin::rs::Frameset frames = pipeline->WaitForFrames(1000);
    ASSERT_TRUE(frames.infrared && frames.depth);
    ASSERT_EQ(frames.infrared->width(), width);
    const auto tag = zld::tag::read(static_cast<const uint8_t*>(frames.infrared->data()), width, 1);
    ASSERT_TRUE(tag.has_value()) << "frame " << i;
    EXPECT_EQ(*tag, i % count);
    // The oracle entry is picked by the tag read from the image, not by i, so depth is checked
    // against the frame actually delivered.
    const json& frame = oracle["frames"][*tag];
    // The oracle gives millimetres and the comparison divides by 1000; 1250 mm must read as 1.25
    // at the image centre.
    EXPECT_FLOAT_EQ(frames.depth->distance(width / 2, height / 2), frame["depth_mm"].get<float>() / 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, ScenePlayback, ::testing::Values("one_face", "one_face_848"));

}  // namespace
