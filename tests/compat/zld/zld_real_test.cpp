// The real back ends (mesh and dlib) on real photographs: detection,
// landmark layout, iris, ids across frames, lost faces, face limits and bad
// input. Each runs on both.

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "compat/zld/zld_control.h"
#include "zld_test_support.h"

namespace {

using namespace zld_test;

// Eye corner midpoints in astronaut_face.jpg lie inside these boxes.
const cv::Rect2f kEyeBox[2] = {cv::Rect2f(98, 95, 19, 15), cv::Rect2f(141, 97, 19, 15)};

// Sets an environment variable for a scope and restores it after.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name string must outlive the object; every use
  // here passes a literal.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value, 1);
  }
  // had_ tells an unset variable from one that was set, so a variable that was absent is removed
  // again rather than left set.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Each test runs once per back end name given in the instantiation at the end, "mesh" and "dlib".
class RealDetector : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The variable is set before the availability check and before any Handle is made, so
    // everything in the test runs with ZLD_BACKEND equal to this parameter.
    backend_.emplace("ZLD_BACKEND", GetParam());
    if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
    photo_ = load_rgb("astronaut_face.jpg");
    ASSERT_FALSE(photo_.empty()) << "test photograph missing";
  }
  // Resetting the optional restores ZLD_BACKEND before the next test or parameter runs.
  void TearDown() override { backend_.reset(); }

  bool dlib() const { return std::string(GetParam()) == "dlib"; }

  // A clock the test moves by hand.
  struct ManualClock {
    double now_ms = 1000;
    // The lambda captures this and reads now_ms on every call, so tests move time by editing
    // now_ms. The clock must outlive the handle using it: each test declares it before the Handle,
    // so it is destroyed after it.
    zld::Clock fn() {
      return [this] { return now_ms; };
    }
  };

  std::optional<ScopedEnv> backend_;
  cv::Mat photo_;
};

// Both cases run on the unshifted photograph, the only frame the fixed kEyeBox rectangles fit.
TEST_P(RealDetector, FindsTheFaceWithEyesAndIrisesInPlace) {
  cv::Mat grey, grey_rgb;
  cv::cvtColor(photo_, grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(grey, grey_rgb, cv::COLOR_GRAY2RGB);
  const struct {
    const char* name;
    cv::Mat frame;
  } kCases[] = {{"colour", photo_}, {"grey replicated into RGB", grey_rgb}};

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Handle h(make_config());
    ASSERT_TRUE(h.ok());
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), c.frame, &faces));
    ASSERT_EQ(faces.size(), 1u);
    const FaceResult& f = faces[0];
    EXPECT_EQ(f.status, ZLD_FACE_NEW);
    EXPECT_EQ(f.id, 0u) << "the only face is face 0";
    // raw is a flat x,y list, two floats per landmark.
    ASSERT_EQ(f.raw.size(), 2u * ZLD_NUM_FACIAL_LANDMARKS);

    zld::Box box;
    ASSERT_TRUE(zld::get_face_box(h.get(), f.id, &box));
    const cv::Rect2f face_box(box.x, box.y, box.width, box.height);
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(kEyeBox[side].contains(f.eye_centre[side])) << "eye " << side << " at " << f.eye_centre[side];
      EXPECT_TRUE(face_box.contains(f.eye_centre[side]));
    }
    // Eye 0 is the one further left in the image.
    EXPECT_LT(f.eye_centre[0].x, f.eye_centre[1].x);
    // dlib's eye corners also sit at their own indices of the raw list.
    for (uint16_t j : zld::kEyeCornerPoints) {
      // The break leaves this loop on the first pass for the mesh, so only dlib is checked for
      // exact equality.
      if (!dlib()) break;
      EXPECT_EQ(f.raw[2 * j], f.shape[j].x);
      EXPECT_EQ(f.raw[2 * j + 1], f.shape[j].y);
    }

    uint64_t k = 0;
    ASSERT_TRUE(zld_get_num_iris_landmarks(h.get(), &k));
    ASSERT_EQ(k, 5u);
    std::vector<float> eye[2] = {std::vector<float>(2 * k), std::vector<float>(2 * k)};
    // Iris points are only readable after zld_process_iris_landmarks for that face.
    EXPECT_FALSE(zld_get_iris_landmarks(h.get(), f.id, eye[0].data(), eye[1].data()))
        << "iris read before it was computed";
    ASSERT_TRUE(zld_process_iris_landmarks(h.get(), f.id));
    ASSERT_TRUE(zld_get_iris_landmarks(h.get(), f.id, eye[0].data(), eye[1].data()));
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      const cv::Point2f centre(eye[side][0], eye[side][1]);
      // Shape points 36 to 41 outline eye 0 and 42 to 47 outline eye 1, six each.
      std::vector<cv::Point2f> contour(f.shape.begin() + 36 + 6 * side, f.shape.begin() + 42 + 6 * side);
      const cv::Rect2f eye_bounds = cv::boundingRect(contour);
      EXPECT_TRUE(eye_bounds.contains(centre)) << centre << " outside " << eye_bounds;
      // Right, top, left, bottom: on one circle for dlib's estimate, near it
      // for the mesh's found contour.
      const float radius = eye[side][2] - centre.x;
      EXPECT_GT(radius, 1.0f);
      const float slack = dlib() ? 1e-3f : 0.4f * radius;
      const cv::Point2f expected[4] = {{radius, 0}, {0, -radius}, {-radius, 0}, {0, radius}};
      for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(eye[side][2 + 2 * p] - centre.x, expected[p].x, slack);
        EXPECT_NEAR(eye[side][3 + 2 * p] - centre.y, expected[p].y, slack);
      }
    }
  }
}

// One handle sees both frames, so the empty result on the black frame also follows a frame that
// had no face.
TEST_P(RealDetector, FindsNoFaceWhereThereIsNone) {
  const cv::Mat suit = load_rgb("astronaut_suit.jpg");
  ASSERT_FALSE(suit.empty());
  const cv::Mat black(480, 640, CV_8UC3, cv::Scalar::all(0));
  Handle h(make_config());
  ASSERT_TRUE(h.ok());
  for (const cv::Mat* frame : {&suit, &black}) {
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), *frame, &faces));
    EXPECT_TRUE(faces.empty());
  }
}

TEST_P(RealDetector, KeepsTheIdOverShiftedFramesAndResetStartsANewTrack) {
  ManualClock clock;
  // The detection interval is 100 ms while frames come 33 ms apart, so some frames run a full
  // detection and others only track.
  Handle h(make_config(1, /*video=*/true, /*detection_ms=*/100, /*recheck_ms=*/66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), clock.fn()));
  const cv::Size canvas(320, 320);

  std::vector<FaceResult> faces;
  ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, canvas, 10, 10), &faces));
  ASSERT_EQ(faces.size(), 1u);
  const uint64_t id = faces[0].id;
  const cv::Point2f start = faces[0].eye_centre[0];
  EXPECT_EQ(faces[0].status, ZLD_FACE_NEW);

  // 33 ms apart: full detections, window re-checks and plain tracking all occur.
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    clock.now_ms += 33;
    ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, canvas, 10 + 4 * i, 10 + 2 * i), &faces));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, id);
    EXPECT_EQ(faces[0].status, ZLD_FACE_TRACKED);
    // The face moves 4 px right and 2 px down per frame. At i = 12 its eye is expected 48 px right
    // and 24 px down of start, within 3 px.
    EXPECT_NEAR(faces[0].eye_centre[0].x, start.x + 4 * i, 3.0);
    EXPECT_NEAR(faces[0].eye_centre[0].y, start.y + 2 * i, 3.0);
  }

  ASSERT_TRUE(zld_reset_tracking(h.get()));
  clock.now_ms += 1;  // well inside the detection interval: a reset searches at once
  // 58, 34 is 10 + 48, 10 + 24: the same place as the last tracked frame, so only the reset makes
  // the face new.
  ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, canvas, 58, 34), &faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 0u) << "the freed id is the lowest again";
  EXPECT_EQ(faces[0].status, ZLD_FACE_NEW);
}

TEST_P(RealDetector, ReportsALostFaceOnceWithoutLandmarks) {
  const cv::Mat empty(256, 256, CV_8UC3, cv::Scalar(128, 128, 128));
  const struct {
    const char* name;
    ZolvexLandmarkDetectorConfig_s config;
  } kCases[] = {{"still images", make_config()},
                {"video, re-checked every frame", make_config(1, true, 100, 0)},
                {"video, detection due", make_config(1, true, 0, 1000)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Handle h(c.config);
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(zld::set_clock(h.get(), clock.fn()));
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), photo_, &faces));
    ASSERT_EQ(faces.size(), 1u);
    const uint64_t id = faces[0].id;

    clock.now_ms += 33;
    // The first frame without the face still reports it once, with its id and status LOST.
    // Landmark reads, iris processing and pinning it all fail.
    ASSERT_TRUE(run_frame(h.get(), empty, &faces));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, id);
    EXPECT_EQ(faces[0].status, ZLD_FACE_LOST);
    std::vector<float> xy(2 * ZLD_NUM_FACIAL_LANDMARKS);
    EXPECT_FALSE(zld_get_facial_landmarks(h.get(), id, xy.data()));
    EXPECT_FALSE(zld_process_iris_landmarks(h.get(), id));
    const uint64_t ids[] = {id};
    EXPECT_FALSE(zld_start_tracking(h.get(), ids, 1));

    clock.now_ms += 33;
    // One frame later the lost face is no longer reported at all.
    ASSERT_TRUE(run_frame(h.get(), empty, &faces));
    EXPECT_TRUE(faces.empty());
  }
}

TEST_P(RealDetector, KeepsTheLargestFacesUnlessOneIsPinned) {
  const cv::Size canvas(640, 480);
  const cv::Mat small_only = on_canvas(photo_, canvas, 0, 112);
  cv::Mat both = small_only.clone();
  // The right part, x 250 to 640, comes from a canvas holding the photo 1.5 times larger, so both
  // holds a small face on the left and a larger one on the right.
  on_canvas(photo_, canvas, 250, 40, 1.5)(cv::Rect(250, 0, 390, 480)).copyTo(both(cv::Rect(250, 0, 390, 480)));

  {
    SCOPED_TRACE("two allowed");
    Handle h(make_config(2));
    ASSERT_TRUE(h.ok());
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), both, &faces));
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_NE(faces[0].id, faces[1].id);
    // With two allowed, results come largest first, so the first face's eye lies in the right-hand
    // part.
    EXPECT_GT(faces[0].eye_centre[0].x, 250) << "largest first";
  }
  for (bool pin : {false, true}) {
    SCOPED_TRACE(pin ? "pinned" : "not pinned");
    Handle h(make_config(1));
    ASSERT_TRUE(h.ok());
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), small_only, &faces));
    ASSERT_EQ(faces.size(), 1u);
    const uint64_t small_id = faces[0].id;
    if (pin) {
      // Pinning the small face makes the handle, limited to one face, keep tracking it when a
      // larger face appears.
      ASSERT_TRUE(zld_start_tracking(h.get(), &small_id, 1));
    }

    ASSERT_TRUE(run_frame(h.get(), both, &faces));
    if (pin) {
      ASSERT_EQ(faces.size(), 1u);
      EXPECT_EQ(faces[0].id, small_id);
      EXPECT_EQ(faces[0].status, ZLD_FACE_TRACKED);
    } else {
      ASSERT_EQ(faces.size(), 2u);
      EXPECT_EQ(faces[0].status, ZLD_FACE_NEW);
      EXPECT_GT(faces[0].eye_centre[0].x, 250);
      EXPECT_EQ(faces[1].id, small_id);
      EXPECT_EQ(faces[1].status, ZLD_FACE_LOST);
    }
  }
}

TEST_P(RealDetector, RefusesBadInput) {
  Handle h(make_config());
  ASSERT_TRUE(h.ok());
  // Processing before any frame has been handed over fails.
  EXPECT_FALSE(zld_process_facial_landmarks(h.get())) << "no frame yet";

  const std::vector<unsigned char> pixels(3 * 16 * 16, 0);
  const struct {
    const char* name;
    const unsigned char* data;
    int64_t width, height;
  } kFrames[] = {{"null pixels", nullptr, 16, 16},
                 {"zero width", pixels.data(), 0, 16},
                 {"negative height", pixels.data(), 16, -1},
                 {"absurd size", pixels.data(), int64_t{1} << 40, 16}};
  // Every malformed frame is refused at hand-over: null data, zero or negative sizes, or a width
  // of 2^40.
  for (const auto& c : kFrames) EXPECT_FALSE(zld_set_frame(h.get(), c.data, c.width, c.height)) << c.name;

  std::vector<FaceResult> faces;
  ASSERT_TRUE(run_frame(h.get(), photo_, &faces));
  ASSERT_EQ(faces.size(), 1u);
  std::vector<float> xy(2 * ZLD_NUM_FACIAL_LANDMARKS);
  // The frame holds one face, so its id plus one is not a known id.
  const uint64_t unknown = faces[0].id + 1;
  EXPECT_FALSE(zld_get_facial_landmarks(h.get(), unknown, xy.data()));
  EXPECT_FALSE(zld_process_iris_landmarks(h.get(), unknown));
  EXPECT_FALSE(zld_start_tracking(h.get(), &unknown, 1));
  // A count of zero and a null id list are refused as well.
  EXPECT_FALSE(zld_start_tracking(h.get(), &faces[0].id, 0));
  EXPECT_FALSE(zld_start_tracking(h.get(), nullptr, 1));

  ZolvexLandmarkDetectorConfig_s no_landmarks = make_config();
  no_landmarks.landmark_flags = 0x07;
  ZolvexLandmarkDetector_struct* other = nullptr;
  // Creation with these flags fails and leaves the out pointer null.
  EXPECT_FALSE(zld_create_facial_landmark_detector(&other, &no_landmarks));
  EXPECT_EQ(other, nullptr);
}

// The processing call reads the caller's pixels as they are then, and each
// frame handed over serves one processing call.
TEST_P(RealDetector, ReadsTheFrameInPlaceOncePerProcessingCall) {
  Handle h(make_config());
  ASSERT_TRUE(h.ok());
  cv::Mat frame(photo_.size(), CV_8UC3, cv::Scalar::all(128));
  ASSERT_TRUE(zld_set_frame(h.get(), frame.data, frame.cols, frame.rows));
  // copyTo writes into the buffer that was already handed over, since size and type match. Finding
  // the face therefore shows the pixels are read when processing runs, not when they are handed
  // over.
  photo_.copyTo(frame);  // same size and type: the same pixels
  ASSERT_TRUE(zld_process_facial_landmarks(h.get()));
  uint64_t n = 0;
  ASSERT_TRUE(zld_get_num_detected_faces(h.get(), &n));
  ASSERT_EQ(n, 1u) << "the face drawn after the hand-over was not seen";

  frame.release();
  // Each hand-over serves one processing call, so a second call without a new zld_set_frame fails.
  EXPECT_FALSE(zld_process_facial_landmarks(h.get())) << "no frame handed over since";
  // The sentinel is overwritten with the single remaining face's id. Iris processing still works
  // from the results kept from the earlier call.
  uint64_t id = UINT64_MAX;
  ASSERT_TRUE(zld_get_num_detected_faces(h.get(), &n));
  ASSERT_EQ(n, 1u) << "the last results stay";
  ASSERT_TRUE(zld_get_detected_faces_id(h.get(), &id));
  std::vector<float> eye[2] = {std::vector<float>(2 * ZLD_NUM_IRIS_LANDMARKS),
                               std::vector<float>(2 * ZLD_NUM_IRIS_LANDMARKS)};
  ASSERT_TRUE(zld_process_iris_landmarks(h.get(), id));
  ASSERT_TRUE(zld_get_iris_landmarks(h.get(), id, eye[0].data(), eye[1].data()));
  EXPECT_TRUE(kEyeBox[0].contains(cv::Point2f(eye[0][0], eye[0][1])));
}

TEST_P(RealDetector, HandlesRunInParallel) {
  // Each thread makes its own Handle and runs three frames. Any failure returns early, leaving its
  // vector short of three.
  auto work = [this](std::vector<cv::Point2f>* centres) {
    Handle h(make_config());
    std::vector<FaceResult> faces;
    for (int i = 0; i < 3; ++i) {
      if (!h.ok() || !run_frame(h.get(), photo_, &faces) || faces.size() != 1) return;
      centres->push_back(faces[0].eye_centre[0]);
    }
  };
  std::vector<cv::Point2f> a, b;
  // Both threads are joined before any assertion reads a or b. EXPECT_EQ also fails if b came up
  // short.
  std::thread ta(work, &a), tb(work, &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealDetector, ::testing::Values("mesh", "dlib"));

TEST(LandmarkModel, MissingModelOrUnknownBackEndFailsCreation) {
  const struct {
    const char* backend;
    const char* variable;
    const char* value;
  } kCases[] = {{"dlib", "ZLD_SHAPE_PREDICTOR", "/nonexistent/shape_model.dat"},
                {"mesh", "ZLD_MODEL_DIR", "/nonexistent"},
                {"neither", "ZLD_MODEL_DIR", "/nonexistent"}};
  // Each case points its model variable at a missing path. "neither" names a back end that is not
  // one of the two.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.backend);
    ScopedEnv backend("ZLD_BACKEND", c.backend);
    ScopedEnv model(c.variable, c.value);
    ZolvexLandmarkDetectorConfig_s config = make_config();
    ZolvexLandmarkDetector_struct* h = nullptr;
    // Availability must already report false before creation is tried, and creation must fail
    // leaving h null.
    EXPECT_FALSE(zld::real_backend_available());
    EXPECT_FALSE(zld_create_facial_landmark_detector(&h, &config));
    EXPECT_EQ(h, nullptr);
  }
}

// A machine without the package registry has no mesh networks: with no back
// end asked for, handles find faces with dlib rather than refuse to start.
TEST(LandmarkModel, WithoutTheMeshNetworksAnUnchosenBackEndIsDlib) {
  ScopedEnv backend("ZLD_BACKEND", "");
  // A missing model directory leaves the mesh networks unavailable.
  ScopedEnv models("ZLD_MODEL_DIR", "/nonexistent");
  // The fallback can only be checked when dlib's shape model is present.
  if (!zld::shape_model_available()) GTEST_SKIP() << "shape model " << zld::shape_model_path() << " is missing";
  EXPECT_FALSE(zld::real_backend_available()) << "the mesh tests still skip";
  EXPECT_TRUE(zld::falls_back_to_dlib());
  Handle h(make_config());
  ASSERT_TRUE(h.ok());
  std::vector<FaceResult> faces;
  ASSERT_TRUE(run_frame(h.get(), load_rgb("astronaut_face.jpg"), &faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(kEyeBox[0].contains(faces[0].eye_centre[0]));
  EXPECT_TRUE(kEyeBox[1].contains(faces[0].eye_centre[1]));
}

}  // namespace
