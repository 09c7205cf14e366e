// The calibration stage: records pass unchanged without a calibrator, get
// their calibrated slot with one, and the dump's layout.

#include "zolvex/calibration/calibration_data_action.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "calibrator_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/zv_test_util.h"

namespace zolvex {
namespace {

using testing::gaze_record;

// A fitted polynomial calibrator that adds (1, 2) to every estimate.
std::shared_ptr<BaseCalibrator> shifting_calibrator() {
  const auto config = testing::calibration_config(3, 9, 6, 18);
  auto calibrator = BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL, &config);
  calibrator->start_calibration();
  std::uint64_t id = 0;
  // The four corners each get a target shifted by (1, 2) and two identical frames. A polynomial
  // fit reproduces the exact shift, so (4, 4) later calibrates to (5, 6).
  for (const ZvPoint2d_struct p : std::vector<ZvPoint2d_struct>{{0, 0}, {10, 0}, {0, 10}, {10, 10}}) {
    const ZvPoint2d_struct target{p.x + 1, p.y + 2};
    calibrator->start_calibration_point(&target, 2);
    calibrator->add_calibration_data(gaze_record(p.x, p.y, id++));
    calibrator->add_calibration_data(gaze_record(p.x, p.y, id++));
    calibrator->end_calibration_point();
  }
  calibrator->end_calibration();
  return calibrator;
}

TEST(CalibrationDataAction, CalibratesRecordsOnlyWhileACalibratorIsSet) {
  auto action = CalibrationDataAction::create_calibration_data_action();
  EXPECT_EQ(action->get_name(), "calibration_data_action");

  auto record = gaze_record(4, 4);
  // With no calibrator, the record passes through untouched: its calibrated slot stays unset and
  // reading it fails.
  action->apply(record);
  EXPECT_EQ(ZvFailureOf([&] { record->get_calib_estimation(0); }).first, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(record->get_estimation(0).x, 4.0);

  action->set_calibrator(shifting_calibrator());
  // The calibrated result goes into its own slot, and the raw estimate keeps its value 4.
  action->apply(record);
  EXPECT_NEAR(record->get_calib_estimation(0).x, 5.0, 1e-9);
  EXPECT_NEAR(record->get_calib_estimation(0).y, 6.0, 1e-9);
  EXPECT_EQ(record->get_estimation(0).x, 4.0);

  // After a reset the action passes records through again, just as before any calibrator was set.
  action->reset_calibrator();
  auto later = gaze_record(7, 7);
  action->apply(later);
  EXPECT_EQ(ZvFailureOf([&] { later->get_calib_estimation(0); }).first, ZV_STATUS_INVALID_ARGUMENT);
  // Only whole records are handled; calling per source is refused.
  EXPECT_EQ(ZvFailureOf([&] { action->apply_on_source(later, 0); }).first, ZV_STATUS_NOT_SUPPORTED);
}

TEST(CalibrationDataAction, DumpsAHeaderPerSourceOfTheFirstRecordThenOneLinePerRecord) {
  tarsin::testing::TempDir dir("calibration-action-dump");
  auto action = CalibrationDataAction::create_calibration_data_action();
  auto twoSources = DataRecord::create_data_record(2, 17);
  twoSources->set_estimation({12.5, 7.25}, 0);
  twoSources->set_estimation({1.0 / 3.0, 2}, 1);
  // The header is written once for each source of the first record dumped, so the two-source
  // record yields two header lines.
  action->dump(twoSources, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  action->dump(DataRecord::create_data_record(1, 18), ZV_DEBUG_LEVEL_CSV, dir.path().string());
  action->dump(gaze_record(3, 4, 19), ZV_DEBUG_LEVEL_CSV, dir.path().string());

  // Each row is the record id followed by, for each source, its index, x and y, each ending in a
  // comma. 1/3 prints as 0.333333, and record 18, which has no estimate, writes only its source
  // index.
  std::ifstream in(dir / "calibration_data_action.csv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"record_id,source_id,x,y", "record_id,source_id,x,y",
                                             "17,0,12.5,7.25,1,0.333333,2,", "18,0,", "19,0,3,4,"}));
}

}  // namespace
}  // namespace zolvex
