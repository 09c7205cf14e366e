// Real landmark back ends side by side (mesh, dlib) per 640x480 frame in
// video mode: frames with a full detection, tracked frames, and a 15-frame
// cycle with one full detection (the steady state at 30 frames per second
// with a 500 ms detection interval); one face, and three faces.
// The clock is driven by hand so each frame kind is chosen.
//
// ThreeFacesMoving: three faces drifting a pixel a frame at 90 frames per
// second with the service's settings; counters give the landmark error
// (errPx: mean distance of the 68-point set, irisErrPx: iris centres, in
// pixels) against the landmarks found on the unmoved frame shifted by the
// known motion, and the landmark-network runs per frame.
//
// Run: build/bench/zld_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/mesh_input.h"
#include "compat/zld/zld_layout.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace {

constexpr double kFrameMs = 1000.0 / 30.0;

// The photograph, 1.4 times larger, once; or three times, smaller.
cv::Mat frame_640x480(int shift, int faces) {
  cv::Mat bgr = cv::imread(LANDMARK_TEST_DATA "/astronaut_face.jpg", cv::IMREAD_COLOR);
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  if (bgr.empty()) return frame;
  cv::Mat scaled;
  cv::cvtColor(bgr, bgr, cv::COLOR_BGR2RGB);
  if (faces == 1) {
    cv::resize(bgr, scaled, cv::Size(), 1.4, 1.4, cv::INTER_AREA);
    scaled.copyTo(frame(cv::Rect(120 + shift, 60, scaled.cols, scaled.rows)));
    return frame;
  }
  cv::resize(bgr, scaled, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
  for (int i = 0; i < faces; ++i)
    scaled.copyTo(frame(cv::Rect(10 + 210 * i + shift, 40 + 120 * (i % 2), scaled.cols, scaled.rows)));
  return frame;
}

struct Run {
  double now_ms = 0;
  ZolvexLandmarkDetector_struct* h = nullptr;
  cv::Mat frames[2];

  std::size_t faces;

  Run(double detection_ms, double recheck_ms, std::size_t face_count) : faces(face_count) {
    ZolvexLandmarkDetectorConfig_s c{};
    c.max_faces = faces;
    c.video_mode = true;
    c.face_detection_delta_ms = detection_ms;
    c.tracking_delta_ms = recheck_ms;
    c.face_iou_threshold = 0.3;
    c.landmark_flags = 0x107;
    frames[0] = frame_640x480(0, static_cast<int>(faces));
    frames[1] = frame_640x480(3, static_cast<int>(faces));
    if (zld_create_facial_landmark_detector(&h, &c)) zld::set_clock(h, [this] { return now_ms; });
  }
  ~Run() {
    if (h != nullptr) zld_release(h);
  }

  bool frame(std::size_t i) {
    now_ms += kFrameMs;
    const cv::Mat& f = frames[i % 2];
    uint64_t n = 0;
    return zld_set_frame(h, f.data, f.cols, f.rows) && zld_process_facial_landmarks(h) &&
           zld_get_num_detected_faces(h, &n) && n == faces;
  }
};

void run_frames(benchmark::State& state, const char* backend, double detection_ms, double recheck_ms,
                std::size_t faces = 1) {
  setenv("ZLD_BACKEND", backend, 1);
  if (!zld::real_backend_available()) {
    state.SkipWithError(zld::real_backend_missing().c_str());
    return;
  }
  Run run(detection_ms, recheck_ms, faces);
  if (run.h == nullptr || !run.frame(0)) {
    state.SkipWithError("no face found");
    return;
  }
  std::size_t i = 1;
  for (auto _ : state) {
    if (!run.frame(i++)) {
      state.SkipWithError("face lost");
      return;
    }
  }
}

// Every frame a full detection.
void BM_DetectionFrame(benchmark::State& state, const char* backend) { run_frames(state, backend, 0, 0); }
// Never a full detection; dlib re-checks on a window every frame, the mesh
// follows its landmarks.
void BM_TrackedFrameRechecked(benchmark::State& state, const char* backend) { run_frames(state, backend, 1e12, 0); }
// Never a full detection nor a re-check: landmarks from the last frame only.
void BM_TrackedFrameLandmarksOnly(benchmark::State& state, const char* backend) {
  run_frames(state, backend, 1e12, 1e12);
}
// Full detection every 15th frame, re-check every other frame.
void BM_Average15(benchmark::State& state, const char* backend) {
  run_frames(state, backend, 15 * kFrameMs - 1, 2 * kFrameMs - 1);
}
void BM_Average15ThreeFaces(benchmark::State& state, const char* backend) {
  run_frames(state, backend, 15 * kFrameMs - 1, 2 * kFrameMs - 1, 3);
}

// The 68-point set and iris centres of every face on the frame, left to right.
struct Points {
  std::vector<std::vector<cv::Point2f>> faces;
  std::vector<std::array<cv::Point2f, 2>> irises;
};

bool read_points(ZolvexLandmarkDetector_struct* h, Points* out) {
  uint64_t n = 0;
  if (!zld_get_num_detected_faces(h, &n)) return false;
  std::vector<uint64_t> ids(n);
  std::vector<face_status> statuses(n);
  if (n > 0 && (!zld_get_detected_faces_id(h, ids.data()) || !zld_get_detected_faces_status(h, statuses.data())))
    return false;
  std::vector<std::pair<float, std::size_t>> order;
  Points p;
  for (std::size_t i = 0; i < n; ++i) {
    if (statuses[i] == ZLD_FACE_LOST) continue;
    std::vector<float> xy(2 * zld::kNumFacialLandmarks), eye[2];
    for (auto& e : eye) e.resize(2 * zld::kNumIrisLandmarks);
    if (!zld_get_facial_landmarks(h, ids[i], xy.data()) || !zld_process_iris_landmarks(h, ids[i]) ||
        !zld_get_iris_landmarks(h, ids[i], eye[0].data(), eye[1].data()))
      return false;
    std::vector<cv::Point2f> pts;
    for (uint16_t slot : zld::kShapeSlots) pts.emplace_back(xy[2 * slot], xy[2 * slot + 1]);
    order.emplace_back(pts[30].x, p.faces.size());
    p.faces.push_back(pts);
    p.irises.push_back({cv::Point2f(eye[0][0], eye[0][1]), cv::Point2f(eye[1][0], eye[1][1])});
  }
  std::sort(order.begin(), order.end());
  for (const auto& [x, i] : order) {
    out->faces.push_back(p.faces[i]);
    out->irises.push_back(p.irises[i]);
  }
  return true;
}

void BM_ThreeFacesMoving(benchmark::State& state, const char* backend) {
  setenv("ZLD_BACKEND", backend, 1);
  if (!zld::real_backend_available()) {
    state.SkipWithError(zld::real_backend_missing().c_str());
    return;
  }
  constexpr int kFaces = 3;
  const cv::Mat still = frame_640x480(0, kFaces);
  Points truth;
  {
    Run fresh(0, 0, kFaces);
    if (fresh.h == nullptr || !fresh.frame(0) || !read_points(fresh.h, &truth) || truth.faces.size() != kFaces) {
      state.SkipWithError("the unmoved frame does not show three faces");
      return;
    }
  }
  // The photographs move right 1 px a frame and down 1 px every third, and
  // jump back every 24 frames, as a camera sees people sway.
  auto shift = [](int64_t i) { return cv::Point(static_cast<int>(i % 24), static_cast<int>((i % 24) / 3)); };
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 24; ++i) {
    cv::Mat moved(still.size(), still.type(), cv::Scalar::all(128));
    const cv::Point d = shift(i);
    still(cv::Rect(0, 0, still.cols - d.x, still.rows - d.y)).copyTo(moved(cv::Rect(d.x, d.y, still.cols - d.x, still.rows - d.y)));
    frames.push_back(moved);
  }
  Run run(500, 66, kFaces);
  run.now_ms = 0;
  double error = 0, iris_error = 0;
  int64_t samples = 0, frame_count = 0;
  uint64_t runs_before = 0;
  zld::get_landmark_runs(run.h, &runs_before);
  for (auto _ : state) {
    const cv::Mat& f = frames[static_cast<std::size_t>(frame_count % 24)];
    run.now_ms += 1000.0 / 90.0;
    Points got;
    if (!zld_set_frame(run.h, f.data, f.cols, f.rows) || !zld_process_facial_landmarks(run.h) ||
        !read_points(run.h, &got) || got.faces.size() != kFaces) {
      state.SkipWithError("a face was lost");
      return;
    }
    const cv::Point2f d(shift(frame_count));
    for (int k = 0; k < kFaces; ++k) {
      double sum = 0;
      for (std::size_t j = 0; j < zld::kNumShapePoints; ++j) sum += cv::norm(got.faces[k][j] - (truth.faces[k][j] + d));
      error += sum / zld::kNumShapePoints;
      for (int side = 0; side < 2; ++side) iris_error += cv::norm(got.irises[k][side] - (truth.irises[k][side] + d)) / 2;
      ++samples;
    }
    ++frame_count;
  }
  uint64_t runs_after = runs_before;
  zld::get_landmark_runs(run.h, &runs_after);
  state.counters["errPx"] = samples > 0 ? error / static_cast<double>(samples) : 0;
  state.counters["irisErrPx"] = samples > 0 ? iris_error / static_cast<double>(samples) : 0;
  state.counters["runsPerFrame"] =
      frame_count > 0 ? static_cast<double>(runs_after - runs_before) / static_cast<double>(frame_count) : 0;
}

// The mesh network's input for one face: a turned 192 x 192 crop of a
// 640 x 480 frame as floats in [0, 1]; in one pass, and as the two OpenCV
// calls (warpAffine, then convertTo) that give the same values.
const cv::Matx23f kCropMap(0.9f * std::cos(0.2f), -0.9f * std::sin(0.2f), 250.f, 0.9f * std::sin(0.2f),
                           0.9f * std::cos(0.2f), 120.f);

void BM_MeshInputOnePass(benchmark::State& state) {
  const cv::Mat frame = frame_640x480(0, 1);
  std::vector<float> input(192 * 192 * 3);
  for (auto _ : state) {
    zld::warp_to_unit_floats(frame, kCropMap, 192, 192, input.data());
    benchmark::DoNotOptimize(input.data());
  }
}

void BM_MeshInputWarpThenConvert(benchmark::State& state) {
  const cv::Mat frame = frame_640x480(0, 1);
  std::vector<float> input(192 * 192 * 3);
  cv::Mat crop;
  for (auto _ : state) {
    cv::warpAffine(frame, crop, kCropMap, cv::Size(192, 192), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat floats(192, 192, CV_32FC3, input.data());
    crop.convertTo(floats, CV_32FC3, 1.0 / 255.0);
    benchmark::DoNotOptimize(input.data());
  }
}

}  // namespace

BENCHMARK(BM_MeshInputOnePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshInputWarpThenConvert)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ThreeFacesMoving, mesh, "mesh")->Unit(benchmark::kMillisecond)->Iterations(480);
BENCHMARK_CAPTURE(BM_ThreeFacesMoving, dlib, "dlib")->Unit(benchmark::kMillisecond)->Iterations(480);
BENCHMARK_CAPTURE(BM_DetectionFrame, mesh, "mesh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DetectionFrame, dlib, "dlib")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackedFrameRechecked, mesh, "mesh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackedFrameRechecked, dlib, "dlib")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackedFrameLandmarksOnly, mesh, "mesh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackedFrameLandmarksOnly, dlib, "dlib")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Average15, mesh, "mesh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Average15, dlib, "dlib")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Average15ThreeFaces, mesh, "mesh")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Average15ThreeFaces, dlib, "dlib")->Unit(benchmark::kMillisecond);
