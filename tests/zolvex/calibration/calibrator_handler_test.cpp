// The polynomial and grid calibrators: the calling protocol and its
// failures, the sliding window of a rejected point, the order of the fit,
// the grid settings, the CSV dump, and whole runs that save a model and load
// it back.

#include "zolvex/calibration/calibrator_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "calibrator_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/zv_test_util.h"

namespace zolvex::calibration {
namespace {

using testing::calibration_config;
using testing::gaze_record;
using testing::grid_config;
using ::testing::HasSubstr;

// Builds a calibrator whose config takes each threshold together with three times its value. In
// the affine run, the largest gap between an estimate and its target is about 22.4, at (50, 30)
// against (72, 34), which stays under the default distance of 30.
std::shared_ptr<BaseCalibrator> poly(ZvCalibratorType_enum type = ZV_CALIBRATOR_POLYNOMIAL, double fixation = 3.0,
                                     double distance = 30.0) {
  const auto config = calibration_config(fixation, fixation * 3, distance, distance * 3);
  return BaseCalibrator::create_calibrator(type, &config);
}

// Announces as many frames as there are estimates, because ending a point with fewer or adding
// more than announced fails. Frames get consecutive ids starting at firstId.
void collect(BaseCalibrator& calibrator, ZvPoint2d_struct target, const std::vector<ZvPoint2d_struct>& estimates,
             std::uint64_t firstId = 0) {
  calibrator.start_calibration_point(&target, static_cast<std::uint32_t>(estimates.size()));
  for (const auto& e : estimates) calibrator.add_calibration_data(gaze_record(e.x, e.y, firstId++));
  calibrator.end_calibration_point();
}

// Targets are an exact affine map of the estimates: (1.2x + 0.5y - 3,
// 0.1x + 0.9y + 2); (20, 20) maps to (31, 22).
void calibrate_affine(BaseCalibrator& calibrator, int framesPerPoint = 3) {
  const std::vector<ZvPoint2d_struct> inputs = {{10, 10}, {50, 10}, {10, 30}, {50, 30}, {30, 20}, {20, 35}};
  calibrator.start_calibration();
  // Ids start at 1, which the dump test checks as the first row's record id.
  std::uint64_t id = 1;
  for (const auto& p : inputs) {
    const ZvPoint2d_struct target{1.2 * p.x + 0.5 * p.y - 3, 0.1 * p.x + 0.9 * p.y + 2};
    collect(calibrator, target, std::vector<ZvPoint2d_struct>(framesPerPoint, p), id);
    id += framesPerPoint;
  }
  calibrator.end_calibration();
}

std::vector<std::uint8_t> saved_model(BaseCalibrator& calibrator) {
  std::vector<std::uint8_t> model(calibrator.get_calibration_model_size());
  calibrator.get_calibration_model(model.data(), model.size());
  return model;
}

// calibrate_point writes into the record's calibrated slot instead of returning a value, so the
// helper reads that slot back.
ZvPoint2d_struct calibrated(const BaseCalibrator& calibrator, double x, double y) {
  auto record = gaze_record(x, y);
  calibrator.calibrate_point(record);
  return record->get_calib_estimation(0);
}

TEST(CalibratorFactory, RefusesBadArgumentsWithTheirStatus) {
  const auto config = calibration_config(3, 9, 6, 18);
  auto grid = grid_config(4, 3, 50.0, 30.0);
  using Case = std::tuple<const char*, std::function<void()>, ZvStatus_enum, const char*>;
  // The order of checks shows up here: a null config is reported before a bad type, and a bad type
  // before a null estimator.
  const std::vector<Case> cases = {
      {"null config beats a bad type", [] { BaseCalibrator::create_calibrator(ZvCalibratorType_enum(7), nullptr); },
       ZV_STATUS_INVALID_ARGUMENT, "The config in null."},
      {"type 3", [&] { BaseCalibrator::create_calibrator(ZvCalibratorType_enum(3), &config); },
       ZV_STATUS_INVALID_ARGUMENT, "Invalid calibrator type."},
      {"type -1", [&] { BaseCalibrator::create_calibrator(ZvCalibratorType_enum(-1), &config); },
       ZV_STATUS_INVALID_ARGUMENT, "Invalid calibrator type."},
      {"null estimator", [&] { BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, ""); },
       ZV_STATUS_INVALID_OBJECT, "Invalid object (nullptr)."},
      {"config errors come first",
       [&] { BaseCalibrator::create_calibrator(ZvCalibratorType_enum(3), &config, nullptr, ""); },
       ZV_STATUS_INVALID_ARGUMENT, "Invalid calibrator type."},
      {"no model", [] { BaseCalibrator::load_calibrator_from_model(nullptr, 10); }, ZV_STATUS_INVALID_ARGUMENT,
       "Invalid size or model"},
  };
  for (const auto& [name, call, status, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZvFailureOf(call), std::make_pair(status, std::string(text)));
  }
  // Grids that would divide by zero or give NaN thresholds.
  for (auto change : std::vector<std::function<void(ZvClassificationConfig_struct&)>>{
           [](auto& c) { c.grid_columns = 0; }, [](auto& c) { c.grid_rows = 0; },
           [](auto& c) { c.screen_width = -50.0; }, [](auto& c) { c.screen_height = 0.0; },
           [](auto& c) { c.screen_width = std::numeric_limits<double>::quiet_NaN(); },
           [](auto& c) { c.screen_width = 1e10; }}) {
    // Each case copies a valid grid config and breaks exactly one field, so every single change
    // must be refused on its own.
    auto bad = grid;
    change(bad);
    EXPECT_EQ(ZvFailureOf([&] {
                BaseCalibrator::create_calibrator(ZV_CALIBRATOR_GRID,
                                                  reinterpret_cast<const ZvCalibrationConfig_struct*>(&bad));
              }).first,
              ZV_STATUS_INVALID_ARGUMENT);
  }
}

TEST(CalibratorHandler, ProtocolFailuresLeaveTheCalibratorAsItWas) {
  auto calibrator = poly();
  auto& handler = dynamic_cast<CalibratorHandlerImpl&>(*calibrator);
  const ZvPoint2d_struct target{10, 10};
  const ZvPoint2d_struct nan{std::numeric_limits<double>::quiet_NaN(), 1.0};

  // Each of these calls fails before any point is collected, leaving the calibrator ready for the
  // valid calls below.
  EXPECT_EQ(ZvFailureOf([&] { calibrator->start_calibration_point(nullptr, 2); }),
            std::make_pair(ZV_STATUS_INVALID_OBJECT, std::string("Invalid ground truth ptr (nullptr).")));
  EXPECT_EQ(ZvFailureOf([&] { calibrator->start_calibration_point(&nan, 2); }).first, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->get_calibration_model_size(); }),
            std::make_pair(ZV_STATUS_SIZE_MISMATCH,
                           std::string("Could not get the model size. Calibrator not initialied.")));
  EXPECT_EQ(ZvFailureOf([&] { calibrator->register_on_end_calibration_point(nullptr); }),
            std::make_pair(ZV_STATUS_NOT_SUPPORTED, std::string("This method is not implemented.")));
  EXPECT_EQ(ZvFailureOf([&] { calibrator->get_error_from_ground_truth(target); }).first, ZV_STATUS_NOT_SUPPORTED);

  calibrator->start_calibration_point(&target, 2);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->add_calibration_data(nullptr); }).first, ZV_STATUS_INVALID_OBJECT);
  calibrator->add_calibration_data(gaze_record(10, 10));
  // With one of the two announced frames, both ending the point and ending the calibration report
  // a wrong frame count.
  for (auto call : {std::function<void()>([&] { calibrator->end_calibration_point(); }),
                    std::function<void()>([&] { calibrator->end_calibration(); })}) {
    EXPECT_EQ(ZvFailureOf(call),
              std::make_pair(ZV_STATUS_INVALID_ARGUMENT, std::string("Invalid number of calibration points")));
  }
  calibrator->add_calibration_data(gaze_record(10, 10));
  // A frame beyond the announced two is refused and not stored, so the point keeps exactly two
  // frames.
  EXPECT_EQ(ZvFailureOf([&] { calibrator->add_calibration_data(gaze_record(10, 10)); }),
            std::make_pair(ZV_STATUS_INVALID_ARGUMENT,
                           std::string("Too many calibration points for the current ground truth")));
  EXPECT_EQ(handler.collected().at(target).size(), 2u);
  calibrator->end_calibration_point();
  // Ending a point does not fit anything, so the calibrator still reports that no calibration is
  // valid.
  EXPECT_FALSE(calibrator->is_calibration_valid());
}

TEST(CalibratorHandler, ARejectedPointSlidesItsWindowUntilItValidates) {
  auto calibrator = poly(ZV_CALIBRATOR_POLYNOMIAL, 1.0, 6.0);
  auto& handler = dynamic_cast<CalibratorHandlerImpl&>(*calibrator);
  const ZvPoint2d_struct target{10, 10};

  // Nothing collected for the point: rejected without touching an empty list.
  calibrator->start_calibration_point(&target, 0);
  // Ending a point that expects zero frames fails validation rather than touching an empty list.
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration_point(); }).first, ZV_STATUS_INVALID_CALIBRATION_POINT);

  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 20);
  calibrator->add_calibration_data(gaze_record(40, 40, 0));  // the outlier comes first
  for (std::uint64_t id = 1; id < 20; ++id) calibrator->add_calibration_data(gaze_record(10, 10.5, id));
  // The outlier at (40, 40) makes the first twenty frames fail, because distance 6 and fixation 1
  // are tight here.
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration_point(); }),
            std::make_pair(ZV_STATUS_INVALID_CALIBRATION_POINT, std::string("Calibration point is not valid")));
  // On rejection, the oldest frame is dropped, so the point holds 19 frames and starts at id 1.
  ASSERT_EQ(handler.collected().at(target).size(), 19u);
  EXPECT_EQ(handler.collected().at(target).front()->get_record_id(), 1u);  // the oldest went

  // With 19 frames against the announced 20, ending again is a count error, so the caller must add
  // one more frame before retrying.
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration_point(); }).first, ZV_STATUS_INVALID_ARGUMENT);
  // The twentieth frame restores the count, and a window without the outlier validates.
  calibrator->add_calibration_data(gaze_record(10, 10.5, 20));
  calibrator->end_calibration_point();
  EXPECT_EQ(handler.collected().at(target).size(), 20u);

  // The same point started again adds to its frames.
  calibrator->start_calibration();
  collect(*calibrator, target, std::vector<ZvPoint2d_struct>(5, {10, 10}));
  collect(*calibrator, target, std::vector<ZvPoint2d_struct>(5, {10, 10}));
  EXPECT_EQ(handler.collected().at(target).size(), 10u);
}

// Remembers what it was asked to fit.
class SpyTranslator : public CalibrationTranslator {
 public:
  void fit(Records records, GroundTruths groundTruths) override {
    // Pairs each record id with its target in the order fit receives them, so the test can check
    // that order.
    for (std::size_t i = 0; i < records.size(); ++i)
      fitted.emplace_back(groundTruths[i], records[i]->get_record_id());
  }
  ZvPoint2d_struct predict(std::shared_ptr<DataRecord>) override { return {}; }
  std::size_t get_model_size() const override { return 0; }
  void get_model(std::uint8_t*, std::size_t) const override {}
  bool is_fitted() const override { return false; }
  double score(Records, GroundTruths) override { return 0; }

  std::vector<std::pair<ZvPoint2d_struct, std::uint64_t>> fitted;
};

class SpyHandler : public CalibratorHandlerImpl {
 public:
  explicit SpyHandler(std::shared_ptr<SpyTranslator> spy) : CalibratorHandlerImpl(ZV_CALIBRATOR_POLYNOMIAL, 9, 9) {
    // Installs the spy after the base constructor has run, so end_calibration fits through it.
    translator_ = std::move(spy);
  }

 protected:
  void retry() override {}
};

// Points collected as (1, 5), (0, 9) and (1, 2) reach the fit sorted by x, then y: (0, 9), (1, 2),
// (1, 5). Within a point, frames keep the order they were added, so ids 30 then 31.
TEST(CalibratorHandler, FitsThePointsInXThenYOrderAndTheFramesInTheirOrder) {
  auto spy = std::make_shared<SpyTranslator>();
  SpyHandler handler(spy);
  collect(handler, {1, 5}, {{1, 5}, {1, 5}}, 10);
  collect(handler, {0, 9}, {{0, 9}}, 20);
  collect(handler, {1, 2}, {{1, 2}, {1, 2}}, 30);
  handler.end_calibration();
  std::vector<std::tuple<double, double, std::uint64_t>> order;
  for (const auto& [p, id] : spy->fitted) order.emplace_back(p.x, p.y, id);
  EXPECT_EQ(order, (std::vector<std::tuple<double, double, std::uint64_t>>{
                       {0, 9, 20}, {1, 2, 30}, {1, 2, 31}, {1, 5, 10}, {1, 5, 11}}));
}

TEST(CalibratorHandler, GridSettingsComeFromTheScreenAndTheCells) {
  // Each case gives a screen width with the fixation threshold and margin expected for 4 columns,
  // 3 rows and height 30. The distance threshold stays 6, and the history size comes from
  // grid_config's last argument, 7.
  for (const auto& [width, fixation, margin] :
       std::vector<std::tuple<double, double, double>>{{50.0, 12.5, 3.125}, {34.9, 10.0, 2.125}}) {
    SCOPED_TRACE(width);
    auto config = grid_config(4, 3, width, 30.0, 7);
    auto calibrator =
        BaseCalibrator::create_calibrator(ZV_CALIBRATOR_GRID, reinterpret_cast<ZvCalibrationConfig_struct*>(&config));
    auto& handler = dynamic_cast<BoundaryAdjustmentCalibrationHandler&>(*calibrator);
    EXPECT_EQ(handler.validation().fixation_threshold(), fixation);
    EXPECT_EQ(handler.validation().distance_threshold(), 6.0);
    EXPECT_EQ(handler.margin(), margin);
    EXPECT_EQ(handler.history_size(), 7u);
    EXPECT_EQ(calibrator->get_calibrator_type(), ZV_CALIBRATOR_GRID);
  }
}

TEST(CalibratorHandler, APolynomialRunSavesAModelThatLoadsBackAndCalibratesAlike) {
  for (auto type : {ZV_CALIBRATOR_POLYNOMIAL, ZV_CALIBRATOR_POLYNOMIAL_1}) {
    SCOPED_TRACE(type);
    auto calibrator = poly(type);
    // Both polynomial types can fit the exact affine map, so the calibrated values below match it
    // to 1e-9.
    calibrate_affine(*calibrator);
    ASSERT_TRUE(calibrator->is_calibration_valid());

    auto record = gaze_record(20, 20);
    calibrator->calibrate_point(record);
    EXPECT_NEAR(record->get_calib_estimation(0).x, 31.0, 1e-9);
    EXPECT_NEAR(record->get_calib_estimation(0).y, 22.0, 1e-9);
    EXPECT_EQ(record->get_estimation(0).x, 20.0);  // the estimate stays
    EXPECT_EQ(record->get_estimation(0).y, 20.0);

    auto model = saved_model(*calibrator);
    // A buffer one byte short is refused with both sizes in the message.
    EXPECT_THAT(ZvFailureOf([&] { calibrator->get_calibration_model(model.data(), model.size() - 1); }),
                ::testing::Pair(ZV_STATUS_SIZE_MISMATCH,
                                "The buffer size " + std::to_string(model.size() - 1) +
                                    " is incompatible with the model size " + std::to_string(model.size())));
    EXPECT_EQ(ZvFailureOf([&] { calibrator->get_calibration_model(nullptr, model.size()); }).first,
              ZV_STATUS_INVALID_OBJECT);

    auto loaded = BaseCalibrator::load_calibrator_from_model(model.data(), model.size());
    EXPECT_EQ(loaded->get_calibrator_type(), type);
    EXPECT_TRUE(loaded->is_calibration_valid());
    // A loaded model must give the same calibrated values as the original, compared exactly rather
    // than within a tolerance.
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{20, 20}, {33.3, 12.7}, {-4, 60}}) {
      const auto a = calibrated(*calibrator, x, y);
      const auto b = calibrated(*loaded, x, y);
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
    }
    EXPECT_EQ(saved_model(*loaded).size(), model.size());
    // The output created from the loaded calibrator holds one source.
    EXPECT_EQ(loaded->create_calibrator_output()->get_number_of_sources(), 1u);
  }
}

// Three columns and three rows on a 30 x 30 screen; the estimates sit one
// unit off the cell centres.
void calibrate_grid(BaseCalibrator& calibrator) {
  calibrator.start_calibration();
  std::uint64_t id = 0;
  for (double x : {5.0, 15.0, 25.0}) {
    for (double y : {5.0, 15.0, 25.0}) {
      // Each of the nine cell-centre targets gets three frames, each within 1.5 units of the
      // target.
      collect(calibrator, {x, y}, {{x + 1, y - 1}, {x + 1.5, y - 0.5}, {x + 0.5, y - 1}}, id);
      id += 3;
    }
  }
  calibrator.end_calibration();
}

TEST(CalibratorHandler, AGridRunSavesAModelThatLoadsBackAndCalibratesAlike) {
  auto config = grid_config(3, 3, 30.0, 30.0);
  auto calibrator =
      BaseCalibrator::create_calibrator(ZV_CALIBRATOR_GRID, reinterpret_cast<ZvCalibrationConfig_struct*>(&config));
  calibrate_grid(*calibrator);
  auto model = saved_model(*calibrator);
  auto loaded = BaseCalibrator::load_calibrator_from_model(model.data(), model.size());
  EXPECT_EQ(loaded->get_calibrator_type(), ZV_CALIBRATOR_GRID);
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{6, 24}, {16, 4}, {29, 14}}) {
    const auto a = calibrated(*calibrator, x, y);
    const auto b = calibrated(*loaded, x, y);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
  }
  // Estimates in different columns must calibrate to different x values, so the grid does not map
  // everything to one place.
  EXPECT_NE(calibrated(*calibrator, 6, 24).x, calibrated(*calibrator, 26, 24).x);
}

TEST(CalibratorHandler, AFailedFitKeepsTheEarlierModel) {
  auto calibrator = poly();
  calibrate_affine(*calibrator);
  const auto before = saved_model(*calibrator);

  // After start_calibration with no frames, the fit fails. The earlier model still calibrates and
  // stores the same bytes.
  calibrator->start_calibration();  // nothing collected
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration(); }).first, ZV_STATUS_INVALID_ARGUMENT);
  ASSERT_TRUE(calibrator->is_calibration_valid());
  EXPECT_NEAR(calibrated(*calibrator, 20, 20).x, 31.0, 1e-9);
  EXPECT_EQ(saved_model(*calibrator), before);

  // Grid targets whose estimates overlap cannot be told apart.
  auto config = grid_config(3, 3, 30.0, 30.0);
  auto grid =
      BaseCalibrator::create_calibrator(ZV_CALIBRATOR_GRID, reinterpret_cast<ZvCalibrationConfig_struct*>(&config));
  calibrate_grid(*grid);
  const auto gridBefore = calibrated(*grid, 6, 24);
  grid->start_calibration();
  // The estimates (9, 9) and (11, 11) for targets ten apart sit two units from each other.
  collect(*grid, {5, 5}, {{9, 9}, {9, 9}});
  collect(*grid, {15, 15}, {{11, 11}, {11, 11}});
  EXPECT_NE(ZvFailureOf([&] { grid->end_calibration(); }).first, ZV_STATUS_SUCCESS);
  // The failed fit leaves the grid answering exactly as it did before.
  EXPECT_EQ(calibrated(*grid, 6, 24).x, gridBefore.x);
  EXPECT_EQ(calibrated(*grid, 6, 24).y, gridBefore.y);
}

TEST(CalibratorHandler, TheDumpWritesOneLinePerFrameBeforeTheFit) {
  tarsin::testing::TempDir dir("calibrator-dump");
  const std::string folder = dir.path().string();
  auto calibrator = poly();
  calibrator->set_dump_mode(true, ZvDebugConfig_struct{folder.c_str(), ZV_DEBUG_LEVEL_CSV});
  // Six points of two frames each give twelve rows, plus the header.
  calibrate_affine(*calibrator, 2);

  std::ifstream in(dir / "calibrator.csv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "record_id,source_id,x,y,gt_x,gt_y");
  // Points in x, y order: (14, 12), from (10, 10), comes first.
  EXPECT_EQ(lines[1], "1,0,10,10,14,12");
  // Every row has six fields: record id, source, estimate and target.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 5) << lines[i];

  // A two-source frame has no estimate under index 1: the dump fails the
  // calibration before the fit.
  calibrator->start_calibration();
  const ZvPoint2d_struct target{12, 12};
  calibrator->start_calibration_point(&target, 1);
  auto twoSources = DataRecord::create_data_record(2, 99);
  twoSources->set_estimation({10, 10}, 0);
  // This record has an estimate only for source 0, so the dump at end_calibration cannot write
  // source 1.
  calibrator->add_calibration_data(twoSources);
  calibrator->end_calibration_point();
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration(); }).first, ZV_STATUS_INVALID_ARGUMENT);
  // The dump fails before the fit, so the affine model from before is kept.
  EXPECT_NEAR(calibrated(*calibrator, 20, 20).x, 31.0, 1e-9);
}

}  // namespace
}  // namespace zolvex::calibration
