/*
 * Drives FaceTracker through TrackerHarness steps, each giving the tracker a timestamp and a list
 * of detected faces, and checks the tracked faces, raw faces and configuration it reports. The
 * tests cover the start-up step, the acceptance limits on eye distance, weighted distance and yaw,
 * the ordering and association of tracks, and restarts on long gaps, reset signals, configuration
 * changes and bad time. They also cover the camera pose, the holding of a lost or overtaken main
 * face, pixel deprojection, unusable input and the log text of the configuration.
 */
#include "headTracking/engine/core/faceTracker.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/exception.h"
#include "tools/common/trackerFixtures.h"

namespace tarsin::head {
namespace {

using test::TrackerHarness;
using test::World;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fails to compile if a Configuration member stops it from being trivially copyable.
static_assert(std::is_trivially_copyable_v<FaceTracker::Configuration>);

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, const std::string& what, float tolerance = 1e-3f) {
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " axis " << k;
  }
}

// Checks position, velocity and angle of every face on all three axes, and stops at the first NaN
// or infinity.
bool AllFinite(const std::vector<Face>& faces) {
  for (const Face& f : faces) {
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(f.point.position[k]) || !std::isfinite(f.point.velocity[k]) || !std::isfinite(f.angle[k])) {
        return false;
      }
    }
  }
  return true;
}

// Tracks follow their measurements exactly (gain 1), which keeps expected
// positions simple in the multi-frame scenarios.
FaceTracker::Configuration FollowingConfiguration() {
  FaceTracker::Configuration configuration;
  configuration.filterProperties.kalman.b = glm::vec3(1.0f);
  return configuration;
}

TEST(FaceTracker, FacesStartWithTheSecondFrameAndAgainAfterARotationChange) {
  TrackerHarness h;
  const auto face = h.FaceAt({0, 0, 600});
  // The first frame gives no faces; the tracker only records its time, as lastTimestamp shows.
  h.Step(0, {face});
  EXPECT_TRUE(h.Faces().empty());
  EXPECT_FALSE(h.tracker->trackingStarted());
  EXPECT_EQ(h.tracker->lastTimestamp(), (Timestamp{Timestamp::Space::System, 0.0}));

  h.Step(33, {face});
  ASSERT_EQ(h.Faces().size(), 1u);
  EXPECT_TRUE(h.tracker->trackingStarted());
  // At its first step a track starts at the measurement itself, so the default gain of 0.1 plays
  // no part yet.
  ExpectNear(h.Faces()[0].point.position, World({0, 0, 600}), "position");
  EXPECT_EQ(h.Faces()[0].rawFaceIndex, 0);

  // After a change of h.rotation the tracker again needs two frames before it reports faces.
  h.rotation = 90;
  h.Step(66, {face});
  EXPECT_TRUE(h.Faces().empty());
  EXPECT_TRUE(h.tracker->trackingStarted());  // never returns to false
  h.Step(99, {face});
  EXPECT_EQ(h.Faces().size(), 1u);
  EXPECT_EQ(h.tracker->lastTimestamp().ms, 99.0);
}

TEST(FaceTracker, EyePairsMustBeStrictlyInsideTheInterocularRange) {
  // The pinhole distance is pixel gap x depth, so off-boundary values come
  // from depth, never from sub-pixel positions (pixels are truncated).
  struct Case {
    float pixelGap;
    float depthMetres;
    bool accepted;
  } cases[] = {
      {30, 1.0f, false},          {30, 29.9f / 30, false}, {30, 30.1f / 30, true},
      {80, 79.9f / 80, true},     {80, 1.0f, false},       {80, 80.1f / 80, false},
  };
  // With the default 30 to 80 mm limits, 30 px at 1 m gives 30 and 80 px at 1 m gives 80, both
  // refused because the bounds are exclusive, while 30 px at 30.1/30 m gives 30.1 and is kept.
  for (const Case& c : cases) {
    TrackerHarness h(/*depthCamera=*/false);
    DetectedFace face;
    face.eyes[0] = {{1000.0 - c.pixelGap / 2, 1000.0}, c.depthMetres};
    face.eyes[1] = {{1000.0 + c.pixelGap / 2, 1000.0}, c.depthMetres};
    h.Step(0, {face});
    h.Step(33, {face});
    // Raw faces are counted after the second step, when the tracker first reports them.
    EXPECT_EQ(h.tracker->rawFaces().size(), c.accepted ? 1u : 0u) << c.pixelGap << " px at " << c.depthMetres << " m";
  }
}

TEST(FaceTracker, TrackedPointFollowsTheChosenEyes) {
  struct Case {
    bool right;
    bool left;
    float expectedX;
  } cases[] = {{true, true, 0.0f}, {true, false, -30.0f}, {false, true, 30.0f}};
  // Eye 0, at x = -30, is reported as the right eye: tracking both eyes puts the tracked point at
  // the midpoint 0, the right eye alone at -30 and the left eye alone at +30.
  for (const Case& c : cases) {
    FaceTracker::Configuration configuration;
    configuration.trackRightEye = c.right;
    configuration.trackLeftEye = c.left;
    TrackerHarness h(true, configuration);
    const auto face = h.FaceAt({0, 0, 600});  // eye 0 at x = -30, eye 1 at +30
    h.Step(0, {face});
    h.Step(33, {face});
    ASSERT_EQ(h.tracker->rawFaces().size(), 1u);
    const RawFace raw = h.tracker->rawFaces()[0];
    // Both eye positions are filled whichever eyes are tracked.
    ExpectNear(raw.rightEye, {-30, 0, 600}, "right eye");
    ExpectNear(raw.leftEye, {30, 0, 600}, "left eye");
    ExpectNear(raw.trackedPoint, {c.expectedX, 0, 600}, "tracked point");
    ASSERT_EQ(h.Faces().size(), 1u);
    ExpectNear(h.Faces()[0].point.position, World(raw.trackedPoint), "face");
  }
}

TEST(FaceTracker, InvalidConfigurationsAreRefused) {
  std::vector<std::function<void(FaceTracker::Configuration&)>> breakers = {
      [](auto& c) { c.trackRightEye = c.trackLeftEye = false; },
      [](auto& c) { c.filterProperties.interocularDistanceMin = 0.0f; },
      [](auto& c) { c.filterProperties.interocularDistanceMax = c.filterProperties.interocularDistanceMin; },
  };
  // Each breaker spoils one rule of a default configuration: no eye tracked, a zero interocular
  // minimum, or a maximum equal to the minimum.
  for (size_t i = 0; i < breakers.size(); ++i) {
    FaceTracker::Configuration bad;
    breakers[i](bad);
    EXPECT_FALSE(bad.IsValid()) << i;
    test::FakeDetector detector;
    try {
      FaceTracker tracker(detector, bad);
      ADD_FAILURE() << "constructed with invalid configuration " << i;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("invalid configuration in tarsin::head::FaceTracker::FaceTracker ", 0), 0u)
          << e.what();
    }

    // Later, an invalid configuration changes nothing: not the settings, not the tracks.
    TrackerHarness h;
    const auto face = h.FaceAt({0, 0, 600});
    h.Step(0, {face});
    h.Step(33, {face});
    const FaceTracker::Configuration before = h.tracker->configuration();
    // A refused update must leave the stored configuration and the running tracks as they were.
    h.tracker->UpdateConfiguration(bad);
    EXPECT_EQ(h.tracker->configuration(), before);
    EXPECT_EQ(h.Faces().size(), 1u);
    h.Step(66, {face});
    EXPECT_EQ(h.Faces().size(), 1u);
  }
}

TEST(FaceTracker, ValidConfigurationChangeRestartsTracking) {
  TrackerHarness h;
  const auto face = h.FaceAt({0, 0, 600});
  h.Step(0, {face});
  h.Step(33, {face});
  FaceTracker::Configuration changed;
  changed.trackLeftEye = false;
  // An accepted change drops all tracks at once, and the tracker then needs the same two frames as
  // at start.
  h.tracker->UpdateConfiguration(changed);
  EXPECT_EQ(h.tracker->configuration(), changed);
  EXPECT_TRUE(h.Faces().empty());
  h.Step(66, {face});
  EXPECT_TRUE(h.Faces().empty());  // only records the time
  h.Step(99, {face});
  EXPECT_EQ(h.Faces().size(), 1u);
}

TEST(FaceTracker, WeightedDistanceMustBeStrictlyInsideTheFitRange) {
  // A face straight ahead at z = 1000; the skew moves the centre along z.
  struct Case {
    float skewZ;
    bool kept;
  } cases[] = {{960, false}, {959, true}, {-1000, false}, {-999, true}};
  // Straight ahead at z = 1000 the weighted distance is 1000 minus skew z: skew 960 gives 40,
  // equal to minFitDist, and -1000 gives 2000, equal to maxFitDist, both refused; 959 and -999
  // give 41 and 1999 and are kept.
  for (const Case& c : cases) {
    FaceTracker::Configuration configuration;
    configuration.filterProperties.mainFaceSkew = {0, 0, c.skewZ};
    TrackerHarness h(true, configuration);
    const auto face = h.FaceAt({0, 0, 1000});
    h.Step(0, {face});
    h.Step(33, {face});
    EXPECT_EQ(h.Faces().size(), c.kept ? 1u : 0u) << "skew z " << c.skewZ;
  }
}

TEST(FaceTracker, FacesAreOrderedByWeightedDistance) {
  TrackerHarness h;
  // Sideways distance weighs 4x: B is nearer in z (480) but d = 520 > A's 500.
  const auto b = h.FaceAt({100, 0, 480});
  const auto a = h.FaceAt({0, 0, 500});
  h.Step(0, {b, a});
  h.Step(33, {b, a});
  // The stated distances match sqrt(4·x² + z²) with mainFaceScale {4, 4, 1}: B gives sqrt(40000 +
  // 230400) = 520 against A's 500.
  auto faces = h.Faces();
  ASSERT_EQ(faces.size(), 2u);
  // A, raw index 1, comes first at 500; B follows.
  EXPECT_EQ(faces[0].rawFaceIndex, 1);
  EXPECT_EQ(faces[1].rawFaceIndex, 0);

  // Equal distances keep detection order.
  TrackerHarness mirrored;
  const auto left = mirrored.FaceAt({-100, 0, 500}, 0.1f);
  const auto right = mirrored.FaceAt({100, 0, 500}, -0.1f);
  // The two faces sit at equal weighted distance; their yaws of -0.1 and 0.1 tell them apart in
  // the output.
  mirrored.Step(0, {right, left});
  mirrored.Step(33, {right, left});
  faces = mirrored.Faces();
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].rawFaceIndex, 0);
  EXPECT_EQ(faces[0].angle.y, -0.1f);
  EXPECT_EQ(faces[1].rawFaceIndex, 1);
}

TEST(FaceTracker, YawPlusBearingMustStayWithinTheLimit) {
  const float limit = FilterProperties{}.angleYMax;
  const float bearing = std::atan2(300.0f, 1000.0f);  // world x = -camera x
  struct Case {
    float cameraX;
    float yaw;
    bool kept;
  } cases[] = {
      {0, limit, true},
      {0, -limit, true},
      {0, std::nextafter(limit, 1.0f), false},
      {0, std::nextafter(-limit, -1.0f), false},
      {-300, limit - bearing - 0.001f, true},
      {-300, limit - bearing + 0.001f, false},
      {300, -(limit - bearing - 0.001f), true},
      {300, -(limit - bearing + 0.001f), false},
      {0, static_cast<float>(kNaN), false},
  };
  // limit is the default angleYMax, π/4, and bearing is atan2(300, 1000), about 0.29. A face at
  // camera x -300 may turn only up to limit - bearing, one at +300 only down to -(limit -
  // bearing); yaw exactly at ±limit is kept, while the next float beyond it and NaN are not.
  for (const Case& c : cases) {
    TrackerHarness h;
    const auto face = h.FaceAt({c.cameraX, 0, 1000}, c.yaw);
    h.Step(0, {face});
    h.Step(33, {face});
    EXPECT_EQ(h.Faces().size(), c.kept ? 1u : 0u) << "x " << c.cameraX << " yaw " << c.yaw;
  }
}

TEST(FaceTracker, AssociationTiesGoToTheLowestIndex) {
  // Default gain 0.1 at rest: a matched track moves a tenth of the way.
  {
    TrackerHarness h;
    const auto a = h.FaceAt({-100, 0, 1000});
    const auto b = h.FaceAt({100, 0, 1000});
    h.Step(0, {a, b});
    h.Step(100, {a, b});
    // The unmatched track at +100 is not reported; the kept one moves from -100 a tenth of the way
    // towards 0, to -90.
    h.Step(200, {h.FaceAt({0, 0, 1000})});  // equally near both tracks
    ASSERT_EQ(h.Faces().size(), 1u);
    ExpectNear(h.Faces()[0].point.position, World({-90, 0, 1000}), "matched to track 0");
  }
  {
    TrackerHarness h;
    const auto a = h.FaceAt({0, 0, 1000});
    h.Step(0, {a});
    h.Step(100, {a});
    h.Step(200, {h.FaceAt({-50, 0, 1000}), h.FaceAt({50, 0, 1000})});  // both equally near
    const auto faces = h.Faces();
    ASSERT_EQ(faces.size(), 2u);
    // The track at 0 moves a tenth of the way towards -50, to -5.
    ExpectNear(faces[0].point.position, World({-5, 0, 1000}), "candidate 0 continues the track");
    ExpectNear(faces[1].point.position, World({50, 0, 1000}), "candidate 1 starts afresh");
    EXPECT_EQ(faces[1].point.velocity, glm::vec3(0.0f));
  }
}

TEST(FaceTracker, LongGapsAndResetSignalsRestartTracks) {
  struct Case {
    double gap;
    float signal;
    bool restarts;
  } cases[] = {{599, 0.0f, false}, {600, 0.0f, true}, {100, 0.5f, false}, {100, 0.6f, true}};
  // The boundaries fall between 599 and 600 ms of gap and between signals 0.5 and 0.6. Without a
  // restart the track moves a tenth of the way from 0 to 50, reaching 5 with a non-zero velocity;
  // a restart begins afresh at 50 at rest.
  for (const Case& c : cases) {
    TrackerHarness h;
    h.Step(0, {h.FaceAt({0, 0, 1000})});
    h.Step(100, {h.FaceAt({0, 0, 1000})});
    h.Step(100 + c.gap, {h.FaceAt({50, 0, 1000})}, Timestamp::Space::System, c.signal);
    ASSERT_EQ(h.Faces().size(), 1u);
    const Face face = h.Faces()[0];
    const std::string what = fmt::format("gap {} signal {}", c.gap, c.signal);
    if (c.restarts) {
      ExpectNear(face.point.position, World({50, 0, 1000}), what);
      EXPECT_EQ(face.point.velocity, glm::vec3(0.0f)) << what;
    } else {
      ExpectNear(face.point.position, World({5, 0, 1000}), what);
      EXPECT_NE(face.point.velocity.x, 0.0f) << what;
    }
  }
}

TEST(FaceTracker, CameraPoseMovesFacesIntoTheWorld) {
  FaceTracker::Configuration configuration = FollowingConfiguration();
  // Quarter turn about z: camera x becomes y.
  configuration.cameraRotation = glm::mat3(0, 1, 0, -1, 0, 0, 0, 0, 1);
  configuration.cameraPosition = {10, 20, 30};
  TrackerHarness h(true, configuration);
  h.Step(0, {h.FaceAt({100, 0, 1000})});
  h.Step(100, {h.FaceAt({100, 0, 1000})});
  h.Step(200, {h.FaceAt({100, 0, 1010})});
  ASSERT_EQ(h.Faces().size(), 1u);
  // World x is minus camera x, so camera x 100 becomes -100; the quarter turn sends it to y =
  // -100, and the offset gives (10, -80, 1040).
  ExpectNear(h.Faces()[0].point.position, {10, -80, 1040}, "position");
  // With gain 1, z moves 10 in 100 ms, a velocity of 0.1 mm/ms.
  ExpectNear(h.Faces()[0].point.velocity, {0, 0, 0.1f}, "velocity", 1e-5f);
}

TEST(FaceTracker, LostMainFaceIsHeldInFrontWithDecayingVelocityUntilTheTimerRunsOut) {
  TrackerHarness h(true, FollowingConfiguration());
  const auto b = h.FaceAt({0, 0, 800}, 0.2f);
  const auto c = h.FaceAt({0, 0, 1100}, 0.3f);
  h.Step(0, {h.FaceAt({0, 0, 500}, 0.1f), b, c});
  h.Step(100, {h.FaceAt({0, 0, 500}, 0.1f), b, c});
  h.Step(200, {h.FaceAt({0, 0, 520}, 0.1f), b, c});  // main face moves at 0.2 mm/ms
  ASSERT_EQ(h.Faces().size(), 3u);
  // With gain 1, the main face's 20 mm move in 100 ms gives 0.2 mm/ms.
  ExpectNear(h.Faces()[0].point.velocity, {0, 0, 0.2f}, "main velocity", 1e-5f);

  glm::vec3 heldPosition(0, 0, 520);
  float heldSpeed = 0.2f;
  for (double t = 300; t <= 900; t += 100) {
    h.Step(t, {b, c});
    const auto faces = h.Faces();
    ASSERT_EQ(faces.size(), 3u) << "t " << t;
    // Each step the expected position advances by the speed over 100 ms, and the speed then
    // shrinks by a factor of e^-1: at t = 300 the face is at 540 and slows to about 0.074.
    heldPosition.z += heldSpeed * 100;
    heldSpeed *= std::exp(-1.0f);
    // rawFaceIndex -1 marks the held face, which has no detection in this frame.
    EXPECT_EQ(faces[0].rawFaceIndex, -1) << "t " << t;
    ExpectNear(faces[0].point.position, heldPosition, fmt::format("held position at {}", t));
    ExpectNear(faces[0].point.velocity, {0, 0, heldSpeed}, fmt::format("held velocity at {}", t), 1e-5f);
    // The held face keeps the yaw it last had, 0.1.
    EXPECT_EQ(faces[0].angle, glm::vec3(0, 0.1f, 0));
    // The held face swaps places with the first of the sorted faces.
    EXPECT_EQ(faces[1].angle.y, 0.3f) << "t " << t;
    EXPECT_EQ(faces[2].angle.y, 0.2f) << "t " << t;
  }
  // The hold timer passed 600 ms: the natural order returns.
  h.Step(1000, {b, c});
  const auto faces = h.Faces();
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].angle.y, 0.2f);
  EXPECT_EQ(faces[1].angle.y, 0.3f);
}

TEST(FaceTracker, OvertakenMainFaceStaysInFrontUntilTheTimerRunsOut) {
  TrackerHarness h(true, FollowingConfiguration());
  const auto b = h.FaceAt({150, 0, 500}, 0.2f);  // weighted distance 583
  h.Step(0, {h.FaceAt({0, 0, 500}, 0.1f), b});
  h.Step(100, {h.FaceAt({0, 0, 500}, 0.1f), b});
  ASSERT_EQ(h.Faces().size(), 2u);
  EXPECT_EQ(h.Faces()[0].angle.y, 0.1f);

  // The main face backs off to 590 (weighted 590 > 583) but stays within 100 mm.
  for (double t = 200; t <= 1000; t += 100) {
    h.Step(t, {h.FaceAt({0, 0, 590}, 0.1f), b});
    const auto faces = h.Faces();
    ASSERT_EQ(faces.size(), 2u) << "t " << t;
    // First overtaken at t = 200, the main face stays first through t = 800, and b takes the front
    // from t = 900.
    EXPECT_EQ(faces[0].angle.y, t <= 800 ? 0.1f : 0.2f) << "t " << t;
    // Unlike a lost face, the overtaken face is still detected, so it keeps a real raw index.
    EXPECT_NE(faces[0].rawFaceIndex, -1);
  }
}

TEST(FaceTracker, HeldFaceComesOnTopOfAFullSetOfDetections) {
  TrackerHarness h(true, FollowingConfiguration());
  const auto b = h.FaceAt({0, 0, 800});
  const auto c = h.FaceAt({0, 0, 1100});
  h.Step(0, {h.FaceAt({0, 0, 500}), b, c});
  h.Step(100, {h.FaceAt({0, 0, 500}), b, c});
  // The main face vanishes while a new one appears at 1400, so three detections plus the held face
  // give four.
  h.Step(200, {b, c, h.FaceAt({0, 0, 1400})});
  const auto faces = h.Faces();
  ASSERT_EQ(faces.size(), 4u);
  EXPECT_EQ(faces[0].rawFaceIndex, -1);
  ExpectNear(faces[0].point.position, {0, 0, 500}, "held");
  EXPECT_EQ(faces[3].rawFaceIndex, 0);  // b, the former first, is last
}

TEST(FaceTracker, DeprojectsTheTruncatedPixelWithTheFramesDepthWhenItHasIt) {
  TrackerHarness h(/*depthCamera=*/true);
  DetectedFace face;
  face.eyes[0] = {{970.9, 1000.99}, 0.6f};
  face.eyes[1] = {{1030.5, 1000.2}, 0.6f};
  h.Step(0, {face});
  h.Step(33, {face});
  ASSERT_EQ(h.lastDeprojected.size(), 2u);
  // Pixel coordinates are truncated before deprojection: 970.9 becomes 970 and 1000.99 becomes
  // 1000.
  EXPECT_EQ(h.lastDeprojected[0], glm::dvec2(970, 1000));
  EXPECT_EQ(h.lastDeprojected[1], glm::dvec2(1030, 1000));
  ASSERT_EQ(h.tracker->rawFaces().size(), 1u);
  // The right eye comes from the frame's deprojection of the truncated pixel at 0.6 m, given in
  // millimetres.
  ExpectNear(h.tracker->rawFaces()[0].rightEye, {-30, 0, 600}, "from the frame's deprojection");
}

TEST(FaceTracker, UnusableEyesAreDroppedWithoutHarm) {
  struct Case {
    const char* what;
    glm::dvec2 eye0;
    glm::dvec2 eye1;
    float depth0;
    bool accepted;
  } cases[] = {
      {"NaN x", {kNaN, 1000}, {1050, 1000}, 1.0f, false},
      {"infinite y", {1000, kInf}, {1050, 1000}, 1.0f, false},
      {"huge x", {1e300, 1000}, {1050, 1000}, 1.0f, false},
      {"hugely negative y", {1000, -1e300}, {1050, 1000}, 1.0f, false},
      {"x = -1", {-1.0, 1000}, {40, 1000}, 1.0f, false},
      {"x = -0.5 truncates to 0", {-0.5, 1000}, {40, 1000}, 1.0f, true},
      {"x = width", {2000, 1000}, {1950, 1000}, 1.0f, false},
      {"x just inside", {1999.9, 1000}, {1950, 1000}, 1.0f, true},
      {"NaN depth", {1000, 1000}, {1050, 1000}, static_cast<float>(kNaN), false},
      {"infinite depth", {1000, 1000}, {1050, 1000}, static_cast<float>(kInf), false},
      {"depth overflowing in mm", {1000, 1000}, {1050, 1000}, 1e38f, false},
  };
  // Only eye 0 carries the bad value. Truncation toward zero turns -0.5 into pixel 0, which is
  // kept, while -1 is refused. x = 2000 lies outside a 2000-pixel-wide image, while 1999.9
  // truncates inside. A depth of 1e38 m overflows float once it is scaled to millimetres.
  for (const Case& c : cases) {
    TrackerHarness h(/*depthCamera=*/false);
    DetectedFace face;
    face.eyes[0] = {c.eye0, c.depth0};
    face.eyes[1] = {c.eye1, 1.0f};
    // Open the image wide and the angle limit so that only the eyes decide.
    FaceTracker::Configuration configuration;
    // The limits are widened so that only the eyes decide acceptance.
    configuration.filterProperties.interocularDistanceMax = 1e30f;
    configuration.filterProperties.angleYMax = 10.0f;
    configuration.filterProperties.maxFitDist = 1e30f;
    h.tracker->UpdateConfiguration(configuration);
    h.Step(0, {face});
    h.Step(33, {face});
    EXPECT_EQ(h.tracker->rawFaces().size(), c.accepted ? 1u : 0u) << c.what;
    // Refused or not, no NaN or infinity may reach the tracked faces.
    EXPECT_TRUE(AllFinite(h.Faces())) << c.what;
  }
}

TEST(FaceTracker, NoFacesUntilTheCameraGivesIntrinsics) {
  test::FakeDetector detector;
  // Built without intrinsics, unlike the harness's tracker; placer only serves to build a face.
  FaceTracker tracker(detector, {});
  TrackerHarness placer(/*depthCamera=*/false);
  const auto face = placer.FaceAt({0, 0, 600});
  const ImageDesc image{test::kImageSize, test::kImageSize, 0, nullptr};
  for (double t : {0.0, 33.0, 66.0}) {
    test::FakeCameraFrame frame(image, {Timestamp::Space::System, t}, false);
    tracker.Update({face}, frame, 0.0f);
    EXPECT_TRUE(tracker.faces().empty()) << t;
  }
  // Once intrinsics arrive, the step at 99 yields a face at once, with no further start-up step.
  tracker.CameraDidChange(test::PinholeIntrinsics());
  test::FakeCameraFrame frame(image, {Timestamp::Space::System, 99.0}, false);
  tracker.Update({face}, frame, 0.0f);
  EXPECT_EQ(tracker.faces().size(), 1u);
}

TEST(FaceTracker, TimeThatRunsBackOrSwitchesBaseRestartsTracking) {
  struct Case {
    const char* what;
    Timestamp bad;
  } cases[] = {
      {"backwards", {Timestamp::Space::System, 150.0}},
      {"other time base", {Timestamp::Space::Unknown, 300.0}},
      {"NaN", {Timestamp::Space::System, kNaN}},
      {"infinite", {Timestamp::Space::System, kInf}},
  };
  for (const Case& c : cases) {
    TrackerHarness h(true, FollowingConfiguration());
    const auto a = h.FaceAt({0, 0, 500});
    const auto b = h.FaceAt({0, 0, 900});
    h.Step(0, {a, b});
    h.Step(100, {a, b});
    h.Step(200, {h.FaceAt({0, 0, 510}), b});
    // Only b is seen at 250, so the main face a is held with raw index -1.
    h.Step(250, {b});  // the main face is now held
    ASSERT_EQ(h.Faces().front().rawFaceIndex, -1) << c.what;

    // The bad time drops every track, the held face included.
    h.Step(c.bad.ms, {a, b}, c.bad.space);
    EXPECT_TRUE(h.Faces().empty()) << c.what;
    // Tracking resumes with fresh tracks once time moves forward on one base.
    for (double t = 400; h.Faces().empty() && t < 700; t += 100) {
      h.Step(t, {a, b}, c.bad.space);
    }
    const auto faces = h.Faces();
    ASSERT_EQ(faces.size(), 2u) << c.what;
    EXPECT_TRUE(AllFinite(faces)) << c.what;
    EXPECT_NE(faces[0].rawFaceIndex, -1) << c.what;
    EXPECT_EQ(faces[0].point.velocity, glm::vec3(0.0f)) << c.what;
  }
}

TEST(FaceTracker, RepeatedTimeIsAStepWithoutElapsedTime) {
  TrackerHarness h;
  const auto face = h.FaceAt({0, 0, 600});
  h.Step(0, {face});
  h.Step(100, {face});
  // The second step at 100 has no elapsed time, so the move to x = 10 leaves the position at 0 and
  // nothing becomes NaN.
  h.Step(100, {h.FaceAt({10, 0, 600})});
  ASSERT_EQ(h.Faces().size(), 1u);
  ExpectNear(h.Faces()[0].point.position, World({0, 0, 600}), "unchanged");
  EXPECT_TRUE(AllFinite(h.Faces()));
}

TEST(FaceTracker, MoreDetectionsThanTheDetectorsMaximumAreAllTracked) {
  // The detector's maximum is set to 1, yet all five detections are tracked.
  TrackerHarness h(true, {}, /*maxFaces=*/1);
  std::vector<DetectedFace> many;
  for (int i = 0; i < 5; ++i) {
    many.push_back(h.FaceAt({0, 0, 500.0f + 200 * i}));
  }
  h.Step(0, many);
  h.Step(100, many);
  h.Step(200, many);
  EXPECT_EQ(h.Faces().size(), 5u);
  h.tracker->OnMaxNumOfDetectedFacesChange(2);
  EXPECT_EQ(h.Faces().size(), 5u);  // reserving keeps the contents
  // The main face many[0] is missing, so three detections and the held face give four.
  h.Step(300, {many[4], many[3], many[2]});
  EXPECT_EQ(h.Faces().size(), 3u + 1u);
}

TEST(FaceTracker, ConfigurationLogForm) {
  // The expected text also lists the defaults the other tests rely on, such as the 40 to 2000 fit
  // range, the 30 to 80 interocular range, π/4 for angleYMax and gain b 0.1.
  EXPECT_EQ(fmt::format("{}", FaceTracker::Configuration{}),
            "{.trackRightEye=true, .trackLeftEye=true, .filterProperties={.velDampingTime=100, .minFitDist=40, "
            ".maxFitDist=2000, .angleYMax=0.7853982, .interocularDistanceMin=30, .interocularDistanceMax=80, "
            ".bufferLim=600, .mainFaceSkew={0, 0, 0}, .mainFaceScale={4, 4, 1}, .kalman={.a={0.02, 0.05, 0.2}, "
            ".b={0.1, 0.1, 0.1}}}, .cameraRotation={{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, .cameraPosition={0, 0, 0}}");
}

}  // namespace
}  // namespace tarsin::head
