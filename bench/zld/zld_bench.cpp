// Real landmark back ends side by side (mesh, dlib) per 640x480 frame in
// video mode: frames with a full detection, tracked frames, and a 15-frame
// cycle with one full detection (the steady state at 30 frames per second
// with a 500 ms detection interval); one face, and three faces.
// The clock is driven by hand so each frame kind is chosen.
//
// Run: build/bench/zld_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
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

}  // namespace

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
