// The engine with the real plug-in on a scene where a face id is handed to a
// second person after the first left: the engine follows faces by where they
// are, so the newcomer starts a track of its own and the face that stayed
// keeps its track.

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "headTracking/engine/engine.h"
#include "headTracking/plugin/scene.h"

namespace tarsin::head {
namespace {

// The engine deprojects whole pixels: up to 1.3 mm at these distances.
constexpr double kPixelMm = 1.5;

// World = camera with x and y negated (camera at the origin, not turned).
glm::vec3 World(const testing::OracleFace& face) {
  const glm::dvec3 mid = (face.eyeMm[0] + face.eyeMm[1]) * 0.5;
  return {static_cast<float>(-mid.x), static_cast<float>(-mid.y), static_cast<float>(mid.z)};
}

TEST(PluginIds, ANewcomerUnderAFreedIdStartsItsOwnTrack) {
  const testing::Scene scene =
      testing::Scene::Load(std::filesystem::path(TARSIN_TEST_DIR) / "scenes" / "reused_id");
  if (scene.frames.empty()) {
    GTEST_SKIP() << "scene reused_id was not generated";
  }
  setenv("THT_FACE_DETECTOR_DIR", TARSIN_BIN_DIR, 1);
  setenv("ZLD_SCRIPT", scene.script().c_str(), 1);
  const std::unique_ptr<Platform> platform = Platform::Create({});
  FrameAdapter adapter{nullptr, true};
  SharedCameraSink sink;
  EngineInitArgs args;
  args.platform = platform.get();
  args.frameAdapter = &adapter;
  args.sharedCameraSink = &sink;
  args.configuration.faceDetector.maxNumOfFaces = 2;
  Engine engine(args);
  ASSERT_TRUE(engine.StartTracking());
  sink.onIntrinsics(scene.intrinsics);

  const glm::vec3 firstPerson = World(scene.frames[3].faces.at(0));
  for (size_t i = 0; i < scene.frames.size(); ++i) {
    const std::vector<uint8_t> pixels = scene.Pixels(i);
    const ImageDesc image{scene.intrinsics.width, scene.intrinsics.height, 0, pixels.data()};
    sink.onFrame(image, Timestamp{Timestamp::Space::System, 1000.0 + 33.0 * static_cast<double>(i)});
    if (i < 5) {
      continue;
    }
    const BufferedFrame latest = adapter.GetFrame();
    const std::string where = "frame " + std::to_string(i);
    const auto& oracle = scene.frames[i].faces;
    ASSERT_EQ(oracle.size(), 2u);
    ASSERT_EQ(oracle[0].id, 0u);
    const glm::vec3 newcomer = World(oracle[0]);
    const glm::vec3 stayed = World(oracle[1]);
    bool newcomerSeen = false;
    bool stayedSeen = false;
    for (const auto& face : latest.data.faces) {
      const glm::vec3 p = face.point.position;
      // A track carried over from the first person would start between the two.
      const bool atNewcomer = glm::distance(p, newcomer) < (i == 5 ? kPixelMm : 15.0);
      const bool atStayed = glm::distance(p, stayed) < 15.0;
      const bool heldFirst = glm::distance(p, firstPerson) < 100.0;
      EXPECT_TRUE(atNewcomer || atStayed || heldFirst)
          << where << ": a face at " << p.x << ", " << p.y << ", " << p.z << " belongs to nobody";
      newcomerSeen = newcomerSeen || atNewcomer;
      stayedSeen = stayedSeen || atStayed;
    }
    EXPECT_TRUE(newcomerSeen) << where;
    EXPECT_TRUE(stayedSeen) << where;
  }
  engine.StopTracking();
}

}  // namespace
}  // namespace tarsin::head
