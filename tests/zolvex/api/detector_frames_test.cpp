// Many frames through the face and head-pose detector classes: the library
// starts no thread for them, and a run of frames without a face (or without
// a head pose) logs its lines once, not once per frame.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <zolvex/zolvex.h>

#include <gtest/gtest.h>

#include "scripted_faces.h"
#include "zolvex/core/log_capture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_COUNTS_THREADS 0  // the sanitizers own pthread_create
#else
#define ZV_COUNTS_THREADS 1
#endif

namespace {
std::atomic<int> g_threadsStarted{0};
}  // namespace

#if ZV_COUNTS_THREADS
// Counts every thread the process starts, the library's included.
// Exported, so that the libraries' calls (std::thread in libstdc++) bind to it.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                      void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  ++g_threadsStarted;
  return real(thread, attr, start, arg);
}
#endif

namespace zolvex {
namespace {

class DetectorFrames : public ::testing::Test {
 protected:
  FaceDetectorData detect() {
    common::ZvVector<Image> images;
    images.push_back(frame_.image());
    return detector_.estimate(images);
  }
  // "<level> <message>" lines of the capture at warning level and above.
  std::vector<std::string> loud_lines() const {
    std::vector<std::string> loud;
    const std::string text = log_.text();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0) loud.push_back(line);
    }
    return loud;
  }

  ZolvexContext context_;
  testing::ScriptedFaces faces_;
  FaceDetector detector_{context_, FaceDetectorConfig(), ZOLVEX_ASSET_DIR};
  HeadPoseDetector headPose_{context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR};
  testing::GreyFrame frame_;
  LogCapture log_{spdlog::level::debug};
};

TEST_F(DetectorFrames, AThousandFramesStartNoThread) {
  if (!ZV_COUNTS_THREADS) GTEST_SKIP() << "sanitizer builds intercept pthread_create themselves";
  const int counted = g_threadsStarted.load();
  std::thread([] {}).join();
  ASSERT_EQ(g_threadsStarted.load(), counted + 1) << "the counter sees threads";
  detect();  // anything started once, on the first frame, is not per frame
  const int before = g_threadsStarted.load();
  for (int i = 0; i < 1000; ++i) {
    FaceDetectorData faces = detect();
    headPose_.estimate(faces);
  }
  faces_.set({});
  for (int i = 0; i < 10; ++i) EXPECT_THROW(detect(), ZvException);
  EXPECT_EQ(g_threadsStarted.load() - before, 0);
}

TEST_F(DetectorFrames, ARunWithoutAFaceLogsOnlyItsFirstFrame) {
  const std::vector<std::string> firstFrame = {"warning Face detector could not find a face.",
                                               "error Failed to detect face with status: Failed to estimate."};
  faces_.set({});
  for (int run = 0; run < 2; ++run) {
    log_.clear();
    for (int i = 0; i < 50; ++i) {
      try {
        detect();
        ADD_FAILURE() << "a frame without a face succeeded";
      } catch (const ZvException& e) {
        // Every frame still fails with its status.
        EXPECT_EQ(e.status(), ZV_STATUS_NO_FACE);
        EXPECT_STREQ(e.what(), "Failed to detect face with status: Failed to estimate.");
      }
    }
    EXPECT_EQ(loud_lines(), firstFrame);
    const std::string quiet = "debug " + firstFrame[1].substr(6) + "\n";
    EXPECT_NE(log_.text().find(quiet), std::string::npos) << "later frames log at debug level";
    // A frame with a face ends the run; the next run logs its first frame again.
    faces_.set({testing::kFaceA});
    detect();
    faces_.set({});
  }
}

TEST_F(DetectorFrames, OtherFailuresStillLogEveryTime) {
  common::ZvVector<Image> none;
  for (int i = 0; i < 3; ++i) EXPECT_THROW(detector_.estimate(none), ZvException);
  EXPECT_EQ(loud_lines().size(), 3u);
}

}  // namespace
}  // namespace zolvex
