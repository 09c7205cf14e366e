// Real landmark back end per 640x480 frame in video mode, one face: frames
// with a full detection, tracked frames, and a 15-frame cycle with one full
// detection (the steady state at 30 frames per second with a 500 ms detection
// interval). The clock is driven by hand so each frame kind is chosen.

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace {

constexpr double kFrameMs = 1000.0 / 30.0;

cv::Mat frame_640x480(int shift) {
  cv::Mat bgr = cv::imread(LANDMARK_TEST_DATA "/astronaut_face.jpg", cv::IMREAD_COLOR);
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  if (bgr.empty()) return frame;
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(), 1.4, 1.4, cv::INTER_AREA);
  cv::cvtColor(scaled, scaled, cv::COLOR_BGR2RGB);
  scaled.copyTo(frame(cv::Rect(120 + shift, 60, scaled.cols, scaled.rows)));
  return frame;
}

struct Run {
  double now_ms = 0;
  ZolvexLandmarkDetector_struct* h = nullptr;
  cv::Mat frames[2];

  Run(double detection_ms, double recheck_ms) {
    ZolvexLandmarkDetectorConfig_s c{};
    c.max_faces = 1;
    c.video_mode = true;
    c.face_detection_delta_ms = detection_ms;
    c.tracking_delta_ms = recheck_ms;
    c.face_iou_threshold = 0.3;
    c.landmark_flags = 0x107;
    frames[0] = frame_640x480(0);
    frames[1] = frame_640x480(3);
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
           zld_get_num_detected_faces(h, &n) && n == 1;
  }
};

void run_frames(benchmark::State& state, double detection_ms, double recheck_ms) {
  if (!zld::shape_model_available()) {
    state.SkipWithError("shape model missing");
    return;
  }
  Run run(detection_ms, recheck_ms);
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
void BM_DetectionFrame(benchmark::State& state) { run_frames(state, 0, 0); }
// Never a full detection; re-checked on a window every frame.
void BM_TrackedFrameRechecked(benchmark::State& state) { run_frames(state, 1e12, 0); }
// Never a full detection nor a re-check: landmarks from the last box only.
void BM_TrackedFrameLandmarksOnly(benchmark::State& state) { run_frames(state, 1e12, 1e12); }
// Full detection every 15th frame, re-check every other frame.
void BM_Average15(benchmark::State& state) { run_frames(state, 15 * kFrameMs - 1, 2 * kFrameMs - 1); }

}  // namespace

BENCHMARK(BM_DetectionFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackedFrameRechecked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackedFrameLandmarksOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Average15)->Unit(benchmark::kMillisecond);
