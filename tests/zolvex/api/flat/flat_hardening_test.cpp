// The flat interface against a careless caller: a calibrator driven from two
// threads at once, and a model path naming a file too large to read.

#include <zolvex/zv_api.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../calibration/calibrator_test_util.h"
#include "flat_fixture.h"
#include "support/tempDir.h"
#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/os_utils.h"

namespace zolvex {
namespace {

using tarsin::testing::TempDir;
using testing::calibration_config;
using testing::gaze_record;

// The first caller of add_calibration_data stays inside until let go;
// anyone who gets in meanwhile is counted.
class HoldingCalibrator : public testing::StubCalibrator {
 public:
  void add_calibration_data(std::shared_ptr<DataRecord>) override {
    std::unique_lock lock(mutex_);
    if (inside_) {
      ++overlaps;
      return;
    }
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return letGo_; });
    inside_ = false;
  }
  void wait_until_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }

  std::atomic<int> overlaps{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool letGo_ = false;
};

using FlatHardening = testing::FlatContextTest;

// A second thread is turned away at once, whatever it calls, release
// included; the thread inside is not disturbed, and afterwards the handle
// serves the other thread again.
TEST_F(FlatHardening, ASecondThreadOnACalibratorIsRefusedWithoutWaiting) {
  auto holding = std::make_shared<HoldingCalibrator>();
  ZvCalibrator_struct* cal = handle_of<ZvCalibrator_struct>(holding);
  ZvEstimatorData_struct* rec = handle_of<ZvEstimatorData_struct>(gaze_record(1, 2));
  ASSERT_NE(cal, nullptr);

  auto first = std::async(std::launch::async, [&] { return zv_add_calibration_data(cal, rec); });
  holding->wait_until_inside();
  bool valid = false;
  const ZvPoint2d_struct point{1, 1};
  EXPECT_EQ(zv_add_calibration_data(cal, rec), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_start_calibration_point(cal, &point, 5), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_release_calibrator(ctx, cal), ZV_STATUS_FAILURE);
  EXPECT_TRUE(log.has("error", "The handle is in use by another thread")) << log.text();
  EXPECT_EQ(holding->overlaps, 0);

  holding->let_go();
  EXPECT_EQ(first.get(), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_SUCCESS);
  EXPECT_TRUE(valid);
  EXPECT_EQ(zv_release_calibrator(ctx, cal), ZV_STATUS_SUCCESS);
}

// The careless caller with a real calibrator: two threads adding frames to
// one point. Each call either goes through or is refused; the heap holds
// (the sanitizer builds run this too).
TEST_F(FlatHardening, TwoThreadsAddingToARealCalibratorLeaveItWhole) {
  const ZvCalibrationConfig_struct config = calibration_config(3, 9, 30, 90);
  ZvCalibrator_struct* cal = nullptr;
  ASSERT_EQ(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, &cal), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  const ZvPoint2d_struct point{100, 100};
  ASSERT_EQ(zv_start_calibration_point(cal, &point, 0xFFFFFFFF), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* rec = handle_of<ZvEstimatorData_struct>(gaze_record(100, 100));

  constexpr int kCalls = 3000;
  std::atomic<int> other{0};
  auto add = [&] {
    for (int i = 0; i < kCalls; ++i) {
      const ZvStatus_enum status = zv_add_calibration_data(cal, rec);
      if (status != ZV_STATUS_SUCCESS && status != ZV_STATUS_FAILURE) ++other;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(other, 0);
  // Still serves: a new calibration starts over the collected frames.
  EXPECT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
}

// A model path naming a file above the size limit (sparse: no disk space
// taken) is refused before a byte of it is read.
TEST_F(FlatHardening, AHugeModelFileIsRefusedUnread) {
  TempDir dir;
  const std::string path = dir.Write("huge.model", "").string();
  std::filesystem::resize_file(path, kMaxResourceFileBytes + 1);
  const ZvEstimatorConfig_struct settings{path.c_str(), 1, 1, 0, 0};
  ZvEstimator_struct* est = nullptr;
  EXPECT_EQ(zv_create_estimator(ctx, 0x00, &settings, &est), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(est, nullptr);
  EXPECT_TRUE(log.has("error", "The file " + path + " has 268435457 bytes, more than the 268435456")) << log.text();
}

}  // namespace
}  // namespace zolvex
