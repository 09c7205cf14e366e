// The mesh back end against the dlib back end on the test photographs, and
// its tracking of a moving face from landmarks alone between the periodic
// detections (an injected clock and the handle's detection counters).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compat/zld/tracked_faces.h"
#include "compat/zld/zld_control.h"
#include "zld_test_support.h"

namespace {

using namespace zld_test;

class ScopedBackend {
 public:
  explicit ScopedBackend(const char* name) {
    const char* old = std::getenv("ZLD_BACKEND");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("ZLD_BACKEND", name, 1);
  }
  ~ScopedBackend() {
    if (had_) {
      ::setenv("ZLD_BACKEND", old_.c_str(), 1);
    } else {
      ::unsetenv("ZLD_BACKEND");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

std::vector<FaceResult> faces_of(const char* backend, const cv::Mat& rgb) {
  ScopedBackend selected(backend);
  Handle h(make_config());
  std::vector<FaceResult> faces;
  EXPECT_TRUE(h.ok()) << backend;
  if (h.ok()) {
    EXPECT_TRUE(run_frame(h.get(), rgb, &faces)) << backend;
  }
  return faces;
}

std::vector<cv::Point2f> eye_contour(const FaceResult& f, int side) {
  const std::size_t first = side == 0 ? zld::kEye0First : zld::kEye1First;
  return std::vector<cv::Point2f>(f.shape.begin() + static_cast<std::ptrdiff_t>(first),
                                  f.shape.begin() + static_cast<std::ptrdiff_t>(first + 6));
}

class MeshBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ScopedBackend mesh("mesh");
    if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
    photo_ = load_rgb("astronaut_face.jpg");
    ASSERT_FALSE(photo_.empty()) << "test photograph missing";
  }
  cv::Mat photo_;
};

TEST_F(MeshBackend, FindsTheFacesDlibFindsWithTheSameEyeCornersAndIrisesInsideTheEyes) {
  {
    ScopedBackend dlib("dlib");
    if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
  }
  cv::Mat grey, grey_rgb;
  cv::cvtColor(on_canvas(photo_, cv::Size(640, 480), 120, 60, 1.4), grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(grey, grey_rgb, cv::COLOR_GRAY2RGB);
  const struct {
    const char* name;
    cv::Mat frame;
  } kCases[] = {{"photograph", photo_},
                {"640x480, face 1.4 times larger, grey", grey_rgb},
                {"small face off centre", on_canvas(photo_, cv::Size(640, 480), 400, 250, 0.8)},
                {"no face", load_rgb("astronaut_suit.jpg")}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.frame.empty());
    const std::vector<FaceResult> dlib = faces_of("dlib", c.frame);
    const std::vector<FaceResult> mesh = faces_of("mesh", c.frame);
    ASSERT_EQ(mesh.size(), dlib.size());
    if (dlib.empty()) continue;
    ASSERT_EQ(dlib.size(), 1u);
    const FaceResult& d = dlib[0];
    const FaceResult& m = mesh[0];
    const float eye_distance = static_cast<float>(cv::norm(d.eye_centre[1] - d.eye_centre[0]));
    for (uint16_t corner : zld::kEyeCornerPoints) {
      const float off = static_cast<float>(cv::norm(m.shape[corner] - d.shape[corner]));
      EXPECT_LE(off, 0.08f * eye_distance) << "eye corner " << corner << ": mesh " << m.shape[corner] << ", dlib "
                                           << d.shape[corner];
    }

    ScopedBackend selected("mesh");
    Handle h(make_config());
    std::vector<FaceResult> again;
    ASSERT_TRUE(run_frame(h.get(), c.frame, &again));
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(zld_process_iris_landmarks(h.get(), again[0].id));
    std::vector<float> iris[2] = {std::vector<float>(2 * ZLD_NUM_IRIS_LANDMARKS),
                                  std::vector<float>(2 * ZLD_NUM_IRIS_LANDMARKS)};
    ASSERT_TRUE(zld_get_iris_landmarks(h.get(), again[0].id, iris[0].data(), iris[1].data()));
    for (int side = 0; side < 2; ++side) {
      const cv::Point2f centre(iris[side][0], iris[side][1]);
      EXPECT_GE(cv::pointPolygonTest(eye_contour(again[0], side), centre, false), 0)
          << "iris " << side << " at " << centre;
      // Contour points: right, top, left, bottom of the centre.
      const auto at = [&](int k) { return cv::Point2f(iris[side][2 * k], iris[side][2 * k + 1]); };
      EXPECT_GT(at(1).x, centre.x);
      EXPECT_LT(at(2).y, centre.y);
      EXPECT_LT(at(3).x, centre.x);
      EXPECT_GT(at(4).y, centre.y);
    }
  }
}

TEST_F(MeshBackend, MovingFaceStaysTrackedUnderOneIdWithOnlyThePeriodicDetections) {
  const double frame_ms = 1000.0 / 30.0, detection_ms = 500;
  double now_ms = 1000;
  const struct {
    const char* name;
    bool video;
  } kModes[] = {{"video", true}, {"still images", false}};
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Handle h(make_config(1, mode.video, detection_ms, 66));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
    uint64_t id = 0;
    cv::Point2f start;
    // The schedule the detector must keep: one detection on the first frame,
    // then one whenever the interval has passed.
    uint64_t expected = 0;
    double last = -1e9;
    const int frames = 36;
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      now_ms += frame_ms;
      if (!mode.video || i == 0 || now_ms - last >= detection_ms) ++expected, last = now_ms;
      std::vector<FaceResult> faces;
      ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, cv::Size(640, 480), 10 * i, 100 + (i % 3)), &faces));
      ASSERT_EQ(faces.size(), 1u);
      if (i == 0) {
        id = faces[0].id;
        start = faces[0].eye_centre[0];
        EXPECT_EQ(faces[0].status, ZLD_FACE_NEW);
      } else {
        EXPECT_EQ(faces[0].id, id);
        EXPECT_EQ(faces[0].status, ZLD_FACE_TRACKED);
        EXPECT_NEAR(faces[0].eye_centre[0].x, start.x + 10.0f * static_cast<float>(i), 3.0f);
        EXPECT_NEAR(faces[0].eye_centre[0].y, start.y + static_cast<float>(i % 3), 3.0f);
      }
      uint64_t detections = 0;
      ASSERT_TRUE(zld::get_detection_count(h.get(), &detections));
      EXPECT_EQ(detections, expected);
    }
    if (mode.video) {
      EXPECT_EQ(expected, 3u) << "36 frames at 30 per second: detections at 0, 0.5 and 1 s";
    }
  }
}

// A fast photograph sequence with two of every three frames skipped, as the
// service sees it when processing falls behind: the face moves about 73 px
// between frames and now and then leaves the crop its last landmarks give. It must
// stay one tracked face, found again near where it was with one detector run,
// never by a search of the whole frame and its tiles (nine runs, which made
// the next frames late as well).
TEST_F(MeshBackend, AFaceThatLeavesItsCropIsFoundAgainNearbyUnderItsIdWithOneDetectorRun) {
  const std::filesystem::path dir = TARSIN_SCENES_DIR "/fast_photo_sequence_848";
  std::ifstream in(dir / "sequence.json");
  if (!in) GTEST_SKIP() << "sequence not generated: " << dir;
  const nlohmann::json info = nlohmann::json::parse(in);
  const nlohmann::json& frames = info["frames"];
  ASSERT_GE(frames.size(), 20u);
  double now_ms = 1000;
  Handle h(make_config(1, true, 1e9, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  uint64_t id = 0, runs_before = 0;
  int found_again = 0;
  const std::size_t step = 3;
  for (std::size_t k = 0; k * step < 2 * frames.size(); ++k) {
    const nlohmann::json& frame = frames[(k * step) % frames.size()];
    SCOPED_TRACE(frame["image"].get<std::string>());
    now_ms += 3 * 1000.0 / 90.0;
    cv::Mat grey = cv::imread((dir / frame["image"].get<std::string>()).string(), cv::IMREAD_GRAYSCALE), rgb;
    ASSERT_FALSE(grey.empty());
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), rgb, &faces));
    ASSERT_EQ(faces.size(), 1u);
    const cv::Rect2f photo(frame["x"].get<float>(), frame["y"].get<float>(), info["photo"]["width"].get<float>(),
                           info["photo"]["height"].get<float>());
    EXPECT_TRUE(photo.contains(faces[0].eye_centre[0]) && photo.contains(faces[0].eye_centre[1]));
    uint64_t searches = 0, runs = 0;
    ASSERT_TRUE(zld::get_detection_count(h.get(), &searches));
    ASSERT_TRUE(zld::get_detector_runs(h.get(), &runs));
    EXPECT_EQ(searches, 1u) << "only the first frame searches the whole frame";
    if (k == 0) {
      id = faces[0].id;
    } else {
      EXPECT_EQ(faces[0].id, id);
      EXPECT_EQ(faces[0].status, ZLD_FACE_TRACKED);
      EXPECT_LE(runs, runs_before + 1);
      if (runs > runs_before) ++found_again;
    }
    runs_before = runs;
  }
  EXPECT_GT(found_again, 0) << "the face never left its crop: the sequence does not show the case";
}

// With three faces in video mode the first one (here the largest) is fitted
// on every frame and the other two in turn, so each frame costs two network
// runs, not three; they keep their ids and stay within a frame's motion.
// One face alone, and still images, fit every face on every frame.
TEST_F(MeshBackend, FacesAfterTheFirstAreFittedInTurnOnEveryOtherFrame) {
  cv::Mat small;
  cv::resize(photo_, small, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
  const cv::Point places[] = {{260, 10}, {130, 260}};
  auto scene = [&](int faces, int i) {
    cv::Mat frame = on_canvas(photo_, cv::Size(640, 480), i, 10, 0.9);
    for (int k = 1; k < faces; ++k)
      small.copyTo(frame(cv::Rect(places[k - 1].x + i, places[k - 1].y, small.cols, small.rows)));
    return frame;
  };
  const struct {
    const char* name;
    int faces;
    bool video;
    uint64_t runs_per_frame;
  } kCases[] = {{"three faces", 3, true, 2}, {"one face", 1, true, 1}, {"three faces, still images", 3, false, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    double now_ms = 1000;
    Handle h(make_config(3, c.video, 1e9, 66));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
    std::vector<FaceResult> first;
    ASSERT_TRUE(run_frame(h.get(), scene(c.faces, 0), &first));
    ASSERT_EQ(first.size(), static_cast<std::size_t>(c.faces));
    uint64_t runs_before = 0;
    ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs_before));
    const int frames = 12;
    for (int i = 1; i <= frames; ++i) {
      SCOPED_TRACE(i);
      now_ms += 1000.0 / 90.0;
      std::vector<FaceResult> faces;
      ASSERT_TRUE(run_frame(h.get(), scene(c.faces, 2 * i), &faces));
      ASSERT_EQ(faces.size(), first.size());
      // The two smaller faces have one size: their order may swap, their ids not.
      EXPECT_EQ(faces[0].id, first[0].id);
      for (const FaceResult& f : faces) {
        auto was = std::find_if(first.begin(), first.end(), [&](const FaceResult& g) { return g.id == f.id; });
        ASSERT_NE(was, first.end()) << "new id " << f.id;
        EXPECT_EQ(f.status, ZLD_FACE_TRACKED);
        // The first face is fitted every frame; the others lag a frame (2 px) at most.
        const float slack = f.id == first[0].id ? 3.0f : 5.0f;
        EXPECT_NEAR(f.eye_centre[0].x, was->eye_centre[0].x + 2.0f * static_cast<float>(i), slack) << f.id;
        EXPECT_NEAR(f.eye_centre[0].y, was->eye_centre[0].y, 3.0f) << f.id;
      }
    }
    uint64_t runs = 0;
    ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs));
    // Still images search the whole frame each time; their fits of the faces
    // found again are counted too, so only the tracked fits are compared.
    if (c.video) {
      EXPECT_EQ(runs - runs_before, c.runs_per_frame * frames);
    } else {
      EXPECT_GE(runs - runs_before, c.runs_per_frame * frames);
    }
  }
}

// Irises are read from the network only once a caller asks: until then each
// face keeps its last fit's input, and the first request computes them from
// it. Two handles on one moving scene of three faces (two fitted in turn, so
// some faces are asked for irises of a fit from the frame before): one asks
// for every face's irises on every frame, the other only from frame 5 on.
// Irises and landmarks must be the same to the bit, and the late handle runs
// the network once more per face on frame 5 only.
TEST_F(MeshBackend, IrisesAskedForLateEqualThoseComputedWithEveryFit) {
  cv::Mat small;
  cv::resize(photo_, small, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
  auto scene = [&](int i) {
    cv::Mat frame = on_canvas(photo_, cv::Size(640, 480), i, 10, 0.9);
    small.copyTo(frame(cv::Rect(260 + i, 10, small.cols, small.rows)));
    small.copyTo(frame(cv::Rect(130 + i, 260, small.cols, small.rows)));
    return frame;
  };
  double now_ms = 1000;
  Handle always(make_config(3, true, 1e9, 66)), late(make_config(3, true, 1e9, 66));
  ASSERT_TRUE(always.ok() && late.ok());
  ASSERT_TRUE(zld::set_clock(always.get(), [&] { return now_ms; }));
  ASSERT_TRUE(zld::set_clock(late.get(), [&] { return now_ms; }));
  auto irises = [](ZolvexLandmarkDetector_struct* h, uint64_t id) {
    std::vector<float> eyes(4 * ZLD_NUM_IRIS_LANDMARKS);
    EXPECT_TRUE(zld_process_iris_landmarks(h, id));
    EXPECT_TRUE(zld_get_iris_landmarks(h, id, eyes.data(), eyes.data() + 2 * ZLD_NUM_IRIS_LANDMARKS));
    return eyes;
  };
  const int first_asked = 5;
  uint64_t runs_before = 0;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    now_ms += 1000.0 / 90.0;
    std::vector<FaceResult> a, b;
    ASSERT_TRUE(run_frame(always.get(), scene(2 * i), &a));
    ASSERT_TRUE(run_frame(late.get(), scene(2 * i), &b));
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    if (i == first_asked) {
      ASSERT_TRUE(zld::get_landmark_runs(late.get(), &runs_before));
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_EQ(a[k].id, b[k].id);
      EXPECT_EQ(a[k].raw, b[k].raw) << "face " << a[k].id;
      const std::vector<float> expected = irises(always.get(), a[k].id);
      if (i < first_asked) {
        std::vector<float> none(4 * ZLD_NUM_IRIS_LANDMARKS);
        EXPECT_FALSE(
            zld_get_iris_landmarks(late.get(), b[k].id, none.data(), none.data() + 2 * ZLD_NUM_IRIS_LANDMARKS));
      } else {
        EXPECT_EQ(irises(late.get(), b[k].id), expected) << "face " << b[k].id;
      }
    }
    if (i == first_asked) {
      uint64_t runs = 0;
      ASSERT_TRUE(zld::get_landmark_runs(late.get(), &runs));
      EXPECT_EQ(runs - runs_before, a.size()) << "one late iris run per face";
    }
  }
}

// The mesh network's points lean towards the middle of its crop, so a crop
// that trails a moving face, or is moved by the last frame's landmark error,
// moves the points on the face. A photograph held still, then moving at a
// steady speed, then still again: its eye centres must keep their place on
// it within a small fraction of a pixel while it moves, at one network run a
// frame.
TEST_F(MeshBackend, AMovingFaceKeepsItsEyeCentresOnTheFaceAtOneRunAFrame) {
  double now_ms = 1000;
  Handle h(make_config(1, true, 1e9, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  const cv::Size canvas(848, 480);
  cv::Point at(100, 120);
  auto eyes_on_photo = [&]() {
    now_ms += 1000.0 / 90.0;
    std::vector<FaceResult> faces;
    EXPECT_TRUE(run_frame(h.get(), on_canvas(photo_, canvas, at.x, at.y), &faces));
    EXPECT_EQ(faces.size(), 1u);
    if (faces.size() != 1) return cv::Point2f(NAN, NAN);
    return (faces[0].eye_centre[0] + faces[0].eye_centre[1]) * 0.5f - cv::Point2f(at);
  };
  cv::Point2f settled;
  for (int i = 0; i < 8; ++i) settled = eyes_on_photo();
  uint64_t runs_before = 0;
  ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs_before));
  const int moving = 40, still = 8;
  double moving_sum = 0, worst = 0;
  for (int i = 0; i < moving + still; ++i) {
    SCOPED_TRACE(i);
    if (i < moving) at += cv::Point(8, i % 2);
    const double off = cv::norm(eyes_on_photo() - settled);
    ASSERT_TRUE(std::isfinite(off));
    worst = std::max(worst, off);
    if (i >= 4 && i < moving) moving_sum += off;  // after the first frames, which learn the speed
  }
  // A crop placed from the last landmarks alone trails the face by its 8 px
  // a frame: its eye centres sit about 0.7 px off all the while.
  EXPECT_LT(moving_sum / (moving - 4), 0.25);
  // Stopping overshoots for a few frames, no more than the trailing crop was off.
  EXPECT_LT(worst, 1.2);
  uint64_t runs = 0;
  ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs));
  EXPECT_EQ(runs - runs_before, static_cast<uint64_t>(moving + still));
}

// A photograph swept across the view and back on a curve, speeding up and
// slowing down as a hand moves it (the demo's path, whole-pixel places):
// every frame holds the same face, so its eye centres must stay at one place
// on it. A crop predicted from the landmarks' speed trails on the curve and
// the points lean after it (spread 0.18 px in x, 0.08 px in y); the face's
// measured pixel move keeps the crop on the face.
TEST_F(MeshBackend, AFaceSweptOnACurveKeepsItsEyeCentresOnTheFace) {
  double now_ms = 1000;
  Handle h(make_config(1, true, 1e9, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  const cv::Size canvas(848, 480);
  const int frames = 150, span_x = canvas.width - photo_.cols, span_y = canvas.height - photo_.rows;
  std::vector<cv::Point2d> on_photo;
  uint64_t runs_before = 0;
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    const double sweep = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (frames - 1));
    const cv::Point at(cvRound(span_x * (0.1 + 0.8 * sweep)), cvRound(span_y * (0.5 - 0.3 * std::sin(M_PI * sweep))));
    now_ms += 1000.0 / 30.0;
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, canvas, at.x, at.y), &faces));
    ASSERT_EQ(faces.size(), 1u);
    if (i == 0) {
      ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs_before));
    }
    on_photo.push_back(cv::Point2d((faces[0].eye_centre[0] + faces[0].eye_centre[1]) * 0.5f - cv::Point2f(at)));
  }
  cv::Point2d mean(0, 0);
  for (const cv::Point2d& p : on_photo) mean += p;
  mean *= 1.0 / frames;
  double x2 = 0, y2 = 0;
  for (const cv::Point2d& p : on_photo) x2 += (p.x - mean.x) * (p.x - mean.x), y2 += (p.y - mean.y) * (p.y - mean.y);
  EXPECT_LT(std::sqrt(x2 / frames), 0.09);
  EXPECT_LT(std::sqrt(y2 / frames), 0.05);
  uint64_t runs = 0;
  ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs));
  EXPECT_EQ(runs - runs_before, static_cast<uint64_t>(frames - 1)) << "one run a frame";
}

// A face shaken 6 px to and fro on every frame, as a hand-held camera
// shakes: its pixels' move turns each frame, further from its last speed
// than fine steps alone reach. Its eye centres must keep their place on the
// face; a crop predicted from speed would sit off the face, and the points
// would lean after it, on alternate sides.
TEST_F(MeshBackend, AShakenFaceKeepsItsEyeCentresOnTheFace) {
  double now_ms = 1000;
  Handle h(make_config(1, true, 1e9, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  std::vector<cv::Point2f> on_photo;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const cv::Point at(200 + (i % 2) * 6, 100 + (i % 2) * 3);
    now_ms += 1000.0 / 30.0;
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, cv::Size(640, 480), at.x, at.y), &faces));
    ASSERT_EQ(faces.size(), 1u);
    if (i >= 4) on_photo.push_back((faces[0].eye_centre[0] + faces[0].eye_centre[1]) * 0.5f - cv::Point2f(at));
  }
  double jitter = 0;
  for (std::size_t i = 1; i < on_photo.size(); ++i) jitter += cv::norm(on_photo[i] - on_photo[i - 1]);
  jitter /= static_cast<double>(on_photo.size() - 1);
  EXPECT_LT(jitter, 0.1) << "frame-to-frame move of the eye centres on the face, px (0.33 from speed)";
}

// A small photographed face (about 90 px wide, as at a metre and more) with
// two grey levels of sensor noise, moving at a steady 3 px a frame: each fit
// alone strays by about a tenth of a pixel, all points together, and its
// shape by more. The eye centres must keep their place on the photograph, and
// the shape (nose tip from the eyes' midpoint) its form, from frame to frame
// better than single fits do, and stay where they were on the still face.
TEST_F(MeshBackend, NoisyMovingFaceKeepsSteadierEyeCentresAndShapeThanSingleFits) {
  double now_ms = 1000;
  Handle h(make_config(1, true, 1e9, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  cv::RNG noise(7);
  struct Sample {
    cv::Point2f eyes, nose;
  };
  auto frame = [&](cv::Point at) {
    now_ms += 1000.0 / 30.0;
    cv::Mat rgb = on_canvas(photo_, cv::Size(848, 480), at.x, at.y, 0.35);
    cv::Mat grain(rgb.size(), CV_16SC3);
    noise.fill(grain, cv::RNG::NORMAL, 0, 2);
    cv::Mat noisy;
    cv::add(rgb, grain, noisy, cv::noArray(), CV_8UC3);
    std::vector<FaceResult> faces;
    EXPECT_TRUE(run_frame(h.get(), noisy, &faces));
    EXPECT_EQ(faces.size(), 1u);
    if (faces.size() != 1) return Sample{{NAN, NAN}, {NAN, NAN}};
    const cv::Point2f eyes = (faces[0].eye_centre[0] + faces[0].eye_centre[1]) * 0.5f;
    return Sample{eyes - cv::Point2f(at), faces[0].shape[30] - eyes};
  };
  cv::Point at(100, 150);
  Sample still{};
  for (int i = 0; i < 6; ++i) still = frame(at);
  std::vector<Sample> samples;
  for (int i = 0; i < 60; ++i) {
    at += cv::Point(3, i % 3 == 0 ? 1 : 0);
    samples.push_back(frame(at));
  }
  auto spread = [&](auto get) {
    cv::Point2d mean(0, 0);
    for (const Sample& s : samples) mean += cv::Point2d(get(s));
    mean *= 1.0 / static_cast<double>(samples.size());
    double sum = 0;
    for (const Sample& s : samples) sum += std::pow(cv::norm(cv::Point2d(get(s)) - mean), 2);
    return std::make_pair(mean, std::sqrt(sum / static_cast<double>(samples.size())));
  };
  const auto [eyes_mean, eyes_spread] = spread([](const Sample& s) { return s.eyes; });
  const auto [nose_mean, nose_spread] = spread([](const Sample& s) { return s.nose; });
  auto jitter = [&](auto get) {
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) sum += cv::norm(get(samples[i]) - get(samples[i - 1]));
    return sum / static_cast<double>(samples.size() - 1);
  };
  const double eyes_jitter = jitter([](const Sample& s) { return s.eyes; });
  const double nose_jitter = jitter([](const Sample& s) { return s.nose; });
  // Single fits: frame-to-frame 0.11 px (eyes) and 0.21 px (shape), spread
  // 0.10 and 0.18 px.
  EXPECT_LT(eyes_jitter, 0.07);
  EXPECT_LT(nose_jitter, 0.1);
  EXPECT_LT(eyes_spread, 0.1);
  EXPECT_LT(nose_spread, 0.16);
  // Where the still photograph had them: the filter does not trail.
  EXPECT_LT(cv::norm(eyes_mean - cv::Point2d(still.eyes)), 0.15);
  EXPECT_LT(cv::norm(nose_mean - cv::Point2d(still.nose)), 0.3);
}

// A face that speeds up to a fast sweep, then stops or turns back at once.
// Stopped, its pixels show where it is: one run a frame. Turned back, the
// crop its speed predicts misses it and the crop of its landmarks finds it
// again with one extra run. Either way no detector search, the same id, and
// the eye stays on the face.
TEST_F(MeshBackend, AFaceThatStopsOrTurnsBackAtOnceIsFoundWithoutASearch) {
  struct Case {
    const char* name;
    int top_speed, then;    // px a frame
    uint64_t runs_at_turn;  // landmark runs on the first frame after
  };
  for (const Case& c : {Case{"stops", 64, 0, 1}, Case{"turns back", 32, -32, 2}}) {
    SCOPED_TRACE(c.name);
    double now_ms = 1000;
    Handle h(make_config(1, true, 1e9, 66));
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
    int x = 20;
    std::vector<int> speeds;
    for (int v = 4; v <= c.top_speed; v += 4) speeds.push_back(v);
    const std::size_t turn = speeds.size() + 1;  // the first frame after
    for (int k = 0; k < 6; ++k) speeds.push_back(c.then);
    uint64_t id = 0, runs_before = 0, detector_before = 0;
    float first_eye = 0;
    for (std::size_t i = 0; i <= speeds.size(); ++i) {
      SCOPED_TRACE(i);
      if (i > 0) x += speeds[i - 1];
      now_ms += 1000.0 / 90.0;
      std::vector<FaceResult> faces;
      ASSERT_TRUE(run_frame(h.get(), on_canvas(photo_, cv::Size(1280, 480), x, 120), &faces));
      ASSERT_EQ(faces.size(), 1u);
      uint64_t runs = 0, detector = 0;
      ASSERT_TRUE(zld::get_landmark_runs(h.get(), &runs));
      ASSERT_TRUE(zld::get_detector_runs(h.get(), &detector));
      const float eye = faces[0].eye_centre[0].x - static_cast<float>(x);
      if (i == 0) {
        id = faces[0].id;
        first_eye = eye;
      } else {
        EXPECT_EQ(faces[0].id, id);
        EXPECT_EQ(faces[0].status, ZLD_FACE_TRACKED);
        EXPECT_NEAR(eye, first_eye, 1.5f);
        EXPECT_EQ(detector, detector_before) << "no search";
        EXPECT_EQ(runs - runs_before, i == turn ? c.runs_at_turn : 1u);
      }
      runs_before = runs;
      detector_before = detector;
    }
  }
}

// Box of a face's landmarks, frame pixels.
cv::Rect2f landmark_box(const FaceResult& f) {
  std::vector<cv::Point2f> points;
  for (std::size_t i = 0; i + 1 < f.raw.size(); i += 2) points.emplace_back(f.raw[i], f.raw[i + 1]);
  return cv::boundingRect(points);
}

TEST(FaceBoxes, ShareInsideIsThatOfTheSmallerBox) {
  struct Case {
    cv::Rect2f a, b;
    float share;
  };
  const Case cases[] = {
      {{0, 0, 100, 100}, {40, 40, 20, 20}, 1.f},    // an eye inside a face
      {{0, 0, 100, 100}, {90, 40, 20, 20}, 0.5f},   // half of it out
      {{0, 0, 100, 100}, {70, 0, 100, 100}, 0.3f},  // two faces side by side
      {{0, 0, 100, 100}, {200, 0, 10, 10}, 0.f},
      {{0, 0, 0, 0}, {0, 0, 10, 10}, 0.f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(zld::share_inside(c.a, c.b), c.share);
    EXPECT_FLOAT_EQ(zld::share_inside(c.b, c.a), c.share);
  }
}

// Every photograph gives as many faces as it shows (astronaut_suit.jpg none,
// every other one), grey as Y8 frames reach the detector and in colour, on
// frames that all search the whole frame: a face that fills much of the
// frame is one face, not one more on its eye.
TEST_F(MeshBackend, EveryPhotographGivesAsManyFacesAsItShowsGreyAndInColour) {
  std::vector<std::filesystem::path> photos;
  for (const auto& entry : std::filesystem::directory_iterator(LANDMARK_TEST_DATA)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".jpg" || ext == ".png") photos.push_back(entry.path());
  }
  std::sort(photos.begin(), photos.end());
  ASSERT_GE(photos.size(), 18u);
  for (const auto& path : photos) {
    const std::string name = path.filename().string();
    const std::size_t shows = name == "astronaut_suit.jpg" ? 0 : 1;
    cv::Mat rgb = load_rgb(name), grey;
    ASSERT_FALSE(rgb.empty()) << name;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::cvtColor(grey, grey, cv::COLOR_GRAY2RGB);
    for (const auto& [kind, frame] : {std::pair{"Y8", grey}, std::pair{"BGR", rgb}}) {
      SCOPED_TRACE(name + " as " + kind);
      double now_ms = 1000;
      Handle h(make_config(3, true, 500, 66));
      ASSERT_TRUE(h.ok());
      ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
      for (int i = 0; i < 3; ++i, now_ms += 500) {
        std::vector<FaceResult> faces;
        ASSERT_TRUE(run_frame(h.get(), frame, &faces));
        ASSERT_EQ(faces.size(), shows) << "frame " << i;
        if (shows == 1) {
          EXPECT_EQ(faces[0].id, 0u);
        }
      }
    }
  }
}

// Two faces whose boxes overlap in part (about a third of the smaller) are
// two faces.
TEST_F(MeshBackend, TwoFacesOverlappingInPartStayTwo) {
  const cv::Mat other = load_rgb("face_collage_05.jpg");
  ASSERT_FALSE(other.empty());
  cv::Mat frame = on_canvas(photo_, cv::Size(640, 400), 60, 60);
  // The second face's middle pasted beside the first, over its cheek.
  const cv::Rect middle(other.cols / 6, other.rows / 8, other.cols * 2 / 3, other.rows * 3 / 4);
  other(middle).copyTo(frame(cv::Rect(200, 100, middle.width, middle.height)));
  double now_ms = 1000;
  Handle h(make_config(3, true, 500, 66));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(zld::set_clock(h.get(), [&] { return now_ms; }));
  for (int i = 0; i < 3; ++i, now_ms += 500) {
    SCOPED_TRACE(i);
    std::vector<FaceResult> faces;
    ASSERT_TRUE(run_frame(h.get(), frame, &faces));
    ASSERT_EQ(faces.size(), 2u);
    const float share = zld::share_inside(landmark_box(faces[0]), landmark_box(faces[1]));
    EXPECT_GT(share, 0.1f) << "the boxes overlap";
    EXPECT_LT(share, 0.6f);
  }
}

}  // namespace
