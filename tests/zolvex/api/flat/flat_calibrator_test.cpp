// The flat calibrator functions in-process: the refusal of every bad handle
// and pointer, the arguments' own checks (calibration-error lists, errors
// against a ground truth), what a calibrator kind does not offer, and a
// whole calibration on scripted gaze records that is saved, survives
// failures, and is loaded again in another context.

#include <zolvex/zv_api.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../calibration/calibrator_test_util.h"
#include "flat_fixture.h"
#include "zolvex/calibration/base_calibrator.h"

namespace zolvex {
namespace {

using testing::calibration_config;
using testing::gaze_record;

// The asset directory the build defines, used for the contexts a test creates besides the
// fixture's own.
const std::string kResources = ZOLVEX_ASSET_DIR;

// Counts what reaches it; errors against a ground truth are `errors`.
class FakeCalibrator : public testing::StubCalibrator {
 public:
  // The method is const, so it records the call in mutable fields: a copy of the records and
  // targets, and a call count. It returns a fixed 4.5, so the test can tell whether
  // zv_get_calibration_error forwarded the value unchanged.
  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                               const std::vector<ZvPoint2d_struct>& groundTruths) const override {
    errorRecords = records;
    errorTargets = groundTruths;
    ++errorCalls;
    return 4.5;
  }
  // Returns the test's `errors` for any point, so the size of that vector decides the count the
  // flat functions report.
  std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct&) override { return errors; }

  // These hold the arguments of the last call only. They are mutable because get_calibration_error
  // is const.
  mutable std::vector<std::shared_ptr<DataRecord>> errorRecords;
  mutable std::vector<ZvPoint2d_struct> errorTargets;
  mutable int errorCalls = 0;
  // Filled by the test before any call. It starts empty, which gives a count of 0.
  std::vector<double> errors;
};

// Adds two helpers to FlatContextTest: a real polynomial calibrator without an estimator, and a
// scripted gaze frame wrapped as a data handle.
class FlatCalibrator : public testing::FlatContextTest {
 protected:
  // Uses `in` when given and the fixture's context otherwise. A failed creation is only recorded
  // by EXPECT_EQ, and the caller then gets a null handle.
  ZvCalibrator_struct* polynomial(ZvContext_struct* in = nullptr) {
    const ZvCalibrationConfig_struct config = calibration_config(3, 9, 30, 90);
    ZvCalibrator_struct* cal = nullptr;
    EXPECT_EQ(zv_create_calibrator(in ? in : ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, &cal),
              ZV_STATUS_SUCCESS);
    return cal;
  }
  // Registers gaze_record(x, y) in the fixture's context the way the library registers records it
  // makes, so the flat calls accept it.
  ZvEstimatorData_struct* gaze(double x, double y) { return handle_of<ZvEstimatorData_struct>(gaze_record(x, y)); }
};

// Targets are an exact affine map of the estimates.
ZvPoint2d_struct affine(double x, double y) { return {1.2 * x + 0.5 * y - 3, 0.1 * x + 0.9 * y + 2}; }

// Has the signature zv_register_on_end_calibration_point takes and does nothing; the tests check
// only the returned status.
void on_end_of_point_ignored(bool) {}

// ---- Refusals -------------------------------------------------------------

// Every calibrator function with null, released and other-kind handles: a
// status, never a read. Run under the sanitizers too.
TEST_F(FlatCalibrator, RefusesBadHandlesAndPointers) {
  // Live handles of each kind. Each row varies one argument and takes the others from these, so
  // any refusal comes from that one argument.
  ZvCalibrator_struct* cal = polynomial();
  ZvEstimatorData_struct* rec = gaze(1, 2);
  ZvCalibratorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, cal, &out), ZV_STATUS_SUCCESS);

  // Each kind is created and then released below, which gives the "released" variant pointers that
  // no longer name live handles.
  ZvCalibrator_struct* releasedCal = polynomial();
  ZvCalibratorData_struct* releasedOut = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, releasedCal, &releasedOut), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_release_calibrator_output(ctx, releasedCal, releasedOut), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_release_calibrator(ctx, releasedCal), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* releasedRec = gaze(1, 2);
  ASSERT_EQ(zv_release_output(ctx, releasedRec), ZV_STATUS_SUCCESS);
  ZvEstimator_struct* releasedEst = nullptr;
  ASSERT_EQ(zv_create_default_estimator(ctx, 0x60, 0, 1, &releasedEst), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_release_estimator(ctx, releasedEst), ZV_STATUS_SUCCESS);
  ZvContext_struct* releasedCtx = nullptr;
  ASSERT_EQ(zv_create_context(kResources.c_str(), &releasedCtx), ZV_STATUS_SUCCESS);
  zv_release_context(releasedCtx);
  // The fixture's SetUp calls restore after creating its context; it is called again here because
  // releasedCtx was created after SetUp.
  log.restore();

  // Valid arguments shared by the rows. newCal and newOut are written only by a successful
  // creation, so the checks after the loops rely on them staying null.
  const ZvCalibrationConfig_struct config = calibration_config(3, 9, 30, 90);
  const ZvPoint2d_struct target{1, 2};
  const uint8_t model[4] = {1, 2, 3, 4};
  ZvCalibrator_struct* newCal = nullptr;
  ZvCalibratorData_struct* newOut = nullptr;
  bool valid = false;
  double error = 0, errors[2] = {};
  size_t count = 0;
  uint8_t buffer[8] = {};
  ZvPoint2d_struct point{};

  // One wrong value for each kind of handle. Each row reads only the slot it tests.
  struct Handles {
    ZvContext_struct* c;
    ZvCalibrator_struct* cal;
    ZvEstimatorData_struct* rec;
    ZvCalibratorData_struct* out;
    ZvEstimator_struct* est;
  };
  // call names the function for SCOPED_TRACE, and run calls it with the variant's handles.
  struct Row {
    const char* call;
    std::function<ZvStatus_enum(const Handles&)> run;
  };
  const Row rows[] = {
      {"zv_create_calibrator",
       [&](const Handles& h) { return zv_create_calibrator(h.c, ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, &newCal); }},
      {"zv_create_calibrator with an estimator",
       [&](const Handles& h) {
         // With null handles h.est is null, and a null estimator is the valid no-estimator case.
         // The released estimator is passed instead, so the row still tests a bad estimator.
         return zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, h.est ? h.est : releasedEst, &newCal);
       }},
      {"zv_load_calibrator_from_model",
       [&](const Handles& h) { return zv_load_calibrator_from_model(h.c, model, sizeof model, &newCal); }},
      {"zv_start_calibration", [&](const Handles& h) { return zv_start_calibration(h.cal); }},
      {"zv_start_calibration_point",
       [&](const Handles& h) { return zv_start_calibration_point(h.cal, &target, 1); }},
      {"zv_add_calibration_data", [&](const Handles& h) { return zv_add_calibration_data(h.cal, rec); }},
      {"zv_add_calibration_data (record)", [&](const Handles& h) { return zv_add_calibration_data(cal, h.rec); }},
      {"zv_end_calibration_point", [&](const Handles& h) { return zv_end_calibration_point(h.cal); }},
      {"zv_end_calibration", [&](const Handles& h) { return zv_end_calibration(h.cal); }},
      {"zv_is_calibration_valid", [&](const Handles& h) { return zv_is_calibration_valid(h.cal, &valid); }},
      {"zv_get_calibration_error",
       [&](const Handles& h) {
         // The record and target are good, so only h.cal can cause the refusal.
         ZvEstimatorData_struct* const records[] = {rec};
         const ZvPoint2d_struct* const targets[] = {&target};
         return zv_get_calibration_error(h.cal, &error, records, targets, 1);
       }},
      {"zv_get_calibration_error (record)",
       [&](const Handles& h) {
         // The bad record is the second element, so checking only the first element would not
         // catch it.
         ZvEstimatorData_struct* const records[] = {rec, h.rec};
         const ZvPoint2d_struct* const targets[] = {&target, &target};
         return zv_get_calibration_error(cal, &error, records, targets, 2);
       }},
      {"zv_get_number_of_calibration_errors_from_ground_truth",
       [&](const Handles& h) { return zv_get_number_of_calibration_errors_from_ground_truth(h.cal, &target, &count); }},
      {"zv_get_calibration_error_from_ground_truth",
       [&](const Handles& h) { return zv_get_calibration_error_from_ground_truth(h.cal, &target, 1, errors); }},
      {"zv_get_calibration_model_size",
       [&](const Handles& h) { return zv_get_calibration_model_size(h.cal, &count); }},
      {"zv_get_calibration_model",
       [&](const Handles& h) { return zv_get_calibration_model(h.cal, sizeof buffer, buffer); }},
      {"zv_create_calibrator_output",
       [&](const Handles& h) { return zv_create_calibrator_output(h.c, cal, &newOut); }},
      {"zv_create_calibrator_output (calibrator)",
       [&](const Handles& h) { return zv_create_calibrator_output(ctx, h.cal, &newOut); }},
      {"zv_calibrate_point", [&](const Handles& h) { return zv_calibrate_point(h.cal, rec, out); }},
      {"zv_calibrate_point (record)", [&](const Handles& h) { return zv_calibrate_point(cal, h.rec, out); }},
      {"zv_calibrate_point (output)", [&](const Handles& h) { return zv_calibrate_point(cal, rec, h.out); }},
      {"zv_get_calibrated_estimation", [&](const Handles& h) { return zv_get_calibrated_estimation(h.out, &point); }},
      {"zv_register_on_end_calibration_point",
       [&](const Handles& h) { return zv_register_on_end_calibration_point(h.cal, on_end_of_point_ignored); }},
      {"zv_release_calibrator_output",
       [&](const Handles& h) { return zv_release_calibrator_output(h.c, cal, h.out); }},
      {"zv_release_calibrator", [&](const Handles& h) { return zv_release_calibrator(h.c, h.cal); }},
  };
  // Three kinds of wrong handle. In "another kind" every slot holds a live handle of another type,
  // for example the calibrator passed as the context and the output as the calibrator, so being
  // live must not be enough to pass the check.
  const std::pair<const char*, Handles> variants[] = {
      {"null", {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"released", {releasedCtx, releasedCal, releasedRec, releasedOut, releasedEst}},
      {"another kind",
       {reinterpret_cast<ZvContext_struct*>(cal), reinterpret_cast<ZvCalibrator_struct*>(out),
        reinterpret_cast<ZvEstimatorData_struct*>(out), reinterpret_cast<ZvCalibratorData_struct*>(rec),
        reinterpret_cast<ZvEstimator_struct*>(cal)}},
  };
  // 3 variants times 25 rows gives 75 calls, and each must be refused with
  // ZV_STATUS_INVALID_ARGUMENT.
  for (const auto& [name, handles] : variants) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.call) + " with " + name + " handles");
      EXPECT_EQ(row.run(handles), ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  // Both staying null shows that no refused creation row wrote a handle.
  EXPECT_EQ(newCal, nullptr);
  EXPECT_EQ(newOut, nullptr);

  // Null arguments with good handles, and their texts.
  struct NullRow {
    std::function<ZvStatus_enum()> run;
    const char* text;
  };
  // Each row has good handles and one null pointer. The load row with a size of 0 expects the same
  // text as a null model, so a zero size counts as no model.
  const NullRow nulls[] = {
      {[&] { return zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, nullptr); },
       "Can't create ZvCalibrator with nullptr pointers"},
      {[&] { return zv_load_calibrator_from_model(ctx, nullptr, 4, &newCal); },
       "Can't create ZvCalibrator with nullptr pointers"},
      {[&] { return zv_load_calibrator_from_model(ctx, model, 0, &newCal); },
       "Can't create ZvCalibrator with nullptr pointers"},
      {[&] { return zv_start_calibration_point(cal, nullptr, 1); }, "Can't start ZvCalibrator with nullptr pointer"},
      {[&] { return zv_add_calibration_data(cal, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_get_calibration_error(cal, &error, nullptr, nullptr, 1); }, "Calibrator pointer is nullptr"},
      {[&] { return zv_get_number_of_calibration_errors_from_ground_truth(cal, &target, nullptr); },
       "Getting number of calibration error from ground truth point failed. One of the pointers is nullptr"},
      {[&] { return zv_get_calibration_error_from_ground_truth(cal, nullptr, 1, errors); },
       "Getting calibration error from ground truth point failed. One of the pointers is nullptr"},
      {[&] { return zv_get_calibration_model_size(cal, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_get_calibration_model(cal, 0, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_create_calibrator_output(ctx, cal, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_calibrate_point(cal, rec, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_get_calibrated_estimation(out, nullptr); }, "One of the pointers is nullptr"},
      {[&] { return zv_register_on_end_calibration_point(cal, nullptr); },
       "Registration on end calibration point event failed. One of the pointers is nullptr"},
      {[&] { return zv_release_calibrator_output(ctx, nullptr, out); }, "One of the pointers is nullptr"},
      {[&] { return zv_release_calibrator(nullptr, cal); }, "Can't release ZvCalibrator with nullptr pointers"},
  };
  testing::ScriptedFailureClock clock;  // a second per row, so each row writes its line
  for (const NullRow& row : nulls) {
    SCOPED_TRACE(row.text);
    // Cleared for each row, so a message left by an earlier row cannot satisfy this row's log
    // check.
    log.clear();
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(row.run(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("error", row.text)) << log.text();
  }
  // Neither load row, with a null model or a zero size, may write a calibrator.
  EXPECT_EQ(newCal, nullptr);
  // Refused before its trace line.
  log.clear();
  EXPECT_EQ(zv_get_calibrated_estimation(nullptr, &point), ZV_STATUS_INVALID_ARGUMENT);
  // The trace must be absent, which shows the null output handle is checked before anything is
  // logged.
  EXPECT_FALSE(log.has("trace", "get calibrated estimation")) << log.text();
  // The calibrator of zv_release_calibrator_output is only tested for null.
  EXPECT_EQ(zv_release_calibrator_output(ctx, releasedCal, out), ZV_STATUS_SUCCESS);
}

TEST_F(FlatCalibrator, TheFactoryRefusesBadSettingsAndLeavesNoHandle) {
  // The number of live handles before the attempts. If a refused creation left a handle
  // registered, the final count would differ.
  const std::size_t liveBefore = flat::live_handles().kinds.size();
  const ZvCalibrationConfig_struct config = calibration_config(3, 9, 30, 90);
  // Starts as a non-null value, so the check after the load shows a failed load writes null into
  // it rather than leaving it as it was.
  ZvCalibrator_struct* cal = reinterpret_cast<ZvCalibrator_struct*>(0x1);
  EXPECT_EQ(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, nullptr, nullptr, &cal), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "The config in null.")) << log.text();
  // An enum value outside the kinds the factory accepts.
  EXPECT_EQ(zv_create_calibrator(ctx, ZvCalibratorType_enum(7), &config, nullptr, &cal), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Invalid calibrator type.")) << log.text();
  // Sixteen zero bytes do not load as a model. Only a non-success status is required, not a
  // particular one.
  const uint8_t garbage[16] = {};
  EXPECT_NE(zv_load_calibrator_from_model(ctx, garbage, sizeof garbage, &cal), ZV_STATUS_SUCCESS);
  EXPECT_EQ(cal, nullptr);
  EXPECT_EQ(flat::live_handles().kinds.size(), liveBefore);
}

// ---- The functions' own logic -----------------------------------------------

TEST_F(FlatCalibrator, CalibrationErrorHandsOverExactlyTheGivenFramesInOrder) {
  // Wrapped as a handle so the flat function runs its own checks and conversions before it reaches
  // the fake.
  auto fake = std::make_shared<FakeCalibrator>();
  ZvCalibrator_struct* cal = handle_of<ZvCalibrator_struct>(fake);
  ZvEstimatorData_struct* const records[] = {gaze(1, 1), gaze(2, 2), gaze(3, 3)};
  const ZvPoint2d_struct a{10, 20}, b{30, 40};
  // The third target is null. A count of 2 never reads it, while a count of 3 does.
  const ZvPoint2d_struct* const targets[] = {&a, &b, nullptr};

  double error = 0;
  log.clear();
  // A count of 0 is refused with the same message as null arrays, and only after the trace line
  // below was written.
  EXPECT_EQ(zv_get_calibration_error(cal, &error, records, targets, 0), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Calibrator pointer is nullptr")) << log.text();
  EXPECT_TRUE(log.has("trace", "Get calibration error"));
  // A null element is refused, not read.
  EXPECT_EQ(zv_get_calibration_error(cal, &error, records, targets, 3), ZV_STATUS_INVALID_ARGUMENT);
  // A null output for the error returns success without calling the calibrator, as errorCalls
  // still being 0 shows.
  EXPECT_EQ(zv_get_calibration_error(cal, nullptr, records, targets, 2), ZV_STATUS_SUCCESS);
  EXPECT_EQ(fake->errorCalls, 0);

  // Records arrive as the handles' underlying objects, in order. Targets arrive by value; for
  // example a{10, 20} shows up as errorTargets[0].x == 10.
  ASSERT_EQ(zv_get_calibration_error(cal, &error, records, targets, 2), ZV_STATUS_SUCCESS);
  EXPECT_EQ(error, 4.5);
  ASSERT_EQ(fake->errorRecords.size(), 2u);
  EXPECT_EQ(fake->errorRecords[0], records[0]->object);
  EXPECT_EQ(fake->errorRecords[1], records[1]->object);
  ASSERT_EQ(fake->errorTargets.size(), 2u);
  EXPECT_EQ(fake->errorTargets[0].x, 10);
  EXPECT_EQ(fake->errorTargets[1].y, 40);
}

TEST_F(FlatCalibrator, ErrorsFromAGroundTruthCopyNoMoreThanThereAre) {
  auto fake = std::make_shared<FakeCalibrator>();
  // Three errors, so the count is 3 and any request for up to 3 can be served.
  fake->errors = {0.5, 1.5, 2.5};
  ZvCalibrator_struct* cal = handle_of<ZvCalibrator_struct>(fake);
  const ZvPoint2d_struct target{1.25, -2};

  size_t count = 0;
  log.clear();
  ASSERT_EQ(zv_get_number_of_calibration_errors_from_ground_truth(cal, &target, &count), ZV_STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(log.has("trace",
                      "Getting number of calibration errors from ground truth point : (1.250000,-2.000000)."))
      << log.text();

  double errors[4] = {-1, -1, -1, -1};
  // Asking for 4 of 3 is refused, and errors[0] keeping its -1 shows that no partial copy happened
  // before the refusal.
  EXPECT_EQ(zv_get_calibration_error_from_ground_truth(cal, &target, 4, errors), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(errors[0], -1);  // nothing copied
  // Asking for 2 copies the first two, and errors[2] keeps its -1.
  ASSERT_EQ(zv_get_calibration_error_from_ground_truth(cal, &target, 2, errors), ZV_STATUS_SUCCESS);
  EXPECT_EQ(errors[0], 0.5);
  EXPECT_EQ(errors[1], 1.5);
  EXPECT_EQ(errors[2], -1);
  // The trace prints the point with six decimals, so 1.25 appears as 1.250000.
  EXPECT_TRUE(log.has("trace", "Getting calibration error from ground truth point : (1.250000,-2.000000)."));

  // The polynomial calibrator has no such errors, nor end-of-point events.
  ZvCalibrator_struct* poly = polynomial();
  log.clear();
  EXPECT_EQ(zv_get_calibration_error_from_ground_truth(poly, &target, 1, errors), ZV_STATUS_NOT_SUPPORTED);
  const std::string text = log.text();
  // The positions in the log text show that the trace was written before the not-implemented
  // error.
  const auto trace = text.find("trace Getting calibration error from ground truth point : (1.250000");
  const auto failure = text.find("error This method is not implemented.");
  ASSERT_NE(trace, std::string::npos) << text;
  ASSERT_NE(failure, std::string::npos) << text;
  EXPECT_LT(trace, failure);
  // The count function and the callback registration also answer ZV_STATUS_NOT_SUPPORTED for this
  // kind.
  EXPECT_EQ(zv_get_number_of_calibration_errors_from_ground_truth(poly, &target, &count), ZV_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(zv_register_on_end_calibration_point(poly, on_end_of_point_ignored), ZV_STATUS_NOT_SUPPORTED);
}

// ---- Calling order ---------------------------------------------------------

// Frames and ends need an open point. A fresh calibrator once took the end of
// a point nobody started as a point at (0, 0), took the next frame for it and
// fitted on it: valid, with every calibrated point at (0, 0).
TEST_F(FlatCalibrator, WithoutAnOpenPointNoFrameIsTakenAndNoPointEnds) {
  // Started, but with no point open.
  ZvCalibrator_struct* cal = polynomial();
  ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_end_calibration_point(cal), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "No calibration point is open: start one first")) << log.text();
  // The frame is refused. The second end after it is also refused, which shows the frame did not
  // open a point.
  EXPECT_EQ(zv_add_calibration_data(cal, gaze(5, 5)), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_end_calibration_point(cal), ZV_STATUS_INVALID_ARGUMENT);
  // Its status is not checked; what matters is that the calibration is then not valid.
  zv_end_calibration(cal);  // nothing collected to fit on
  bool valid = true;
  ASSERT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_SUCCESS);
  EXPECT_FALSE(valid);

  // An accepted point is closed, and so is an open one at a new start.
  const ZvPoint2d_struct target{10, 10};
  // One frame expected at (10, 10). Ending the point closes it, so both the second end and the
  // further frame are refused.
  ASSERT_EQ(zv_start_calibration_point(cal, &target, 1), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_add_calibration_data(cal, gaze(10, 10)), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_end_calibration_point(cal), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_end_calibration_point(cal), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_add_calibration_data(cal, gaze(10, 10)), ZV_STATUS_INVALID_ARGUMENT);
  // A point is left open and zv_start_calibration is called. The new start closes the point, so
  // the next frame is refused.
  ASSERT_EQ(zv_start_calibration_point(cal, &target, 1), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_add_calibration_data(cal, gaze(10, 10)), ZV_STATUS_INVALID_ARGUMENT);
}

// A frame the calibrator could not calibrate leaves its output without a
// point (it once answered 0 with a point another calibrator had written into
// the frame), and a model never built has nothing to copy (a size of 0 once
// "copied" it and answered 0).
TEST_F(FlatCalibrator, FailuresAreNotReportedAsSuccess) {
  // Never fitted, so zv_calibrate_point must fail on any frame.
  ZvCalibrator_struct* cal = polynomial();  // never fitted
  ZvCalibratorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, cal, &out), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* frame = gaze(20, 20);
  // Writes point (1, 2) into the frame's record. If the output read the frame after the failed
  // call, this is the point it would return.
  frame->object->set_calib_estimation({1, 2}, 0);  // another calibrator's point
  EXPECT_NE(zv_calibrate_point(cal, frame, out), ZV_STATUS_SUCCESS);
  ZvPoint2d_struct point{-1, -1};
  // point still holding -1 shows the refusal wrote nothing.
  EXPECT_EQ(zv_get_calibrated_estimation(out, &point), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "get calibrated estimation failed. The last zv_calibrate_point on this output failed"))
      << log.text();
  EXPECT_EQ(point.x, -1);

  // 0xAB marks the byte. Reading a never-fitted model with size 0 gives SIZE_MISMATCH and leaves
  // the byte as it was.
  uint8_t byte = 0xAB;
  EXPECT_EQ(zv_get_calibration_model(cal, 0, &byte), ZV_STATUS_SIZE_MISMATCH);
  EXPECT_EQ(byte, 0xAB);
}

// ---- A whole calibration ----------------------------------------------------

// The parse error of a damaged model quotes what the parser read: decrypted
// garbage, which once made the log read as a binary file. The line is text,
// the bytes that are not written as \xHH.
TEST_F(FlatCalibrator, TheParseErrorOfADamagedModelIsLoggedAsText) {
  // Bytes from a fixed formula, the same on every run and not a valid model.
  std::vector<uint8_t> damaged(64);
  for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(i * 37 + 11);
  ZvCalibrator_struct* loaded = nullptr;
  log.clear();
  EXPECT_EQ(zv_load_calibrator_from_model(ctx, damaged.data(), damaged.size(), &loaded), ZV_STATUS_FAILURE);
  const std::string text = log.text();
  // The failure is logged as a parse error, and bytes that are not text appear as \x escapes.
  EXPECT_NE(text.find("error [json.exception.parse_error"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x"), std::string::npos) << text;
  // Escaping the log again changes nothing, so all of it is already text.
  EXPECT_EQ(log::escape_non_text(text), text);  // nothing left that is not text
}

TEST_F(FlatCalibrator, CalibratesSavesSurvivesFailuresAndLoadsInAnotherContext) {
  ZvCalibrator_struct* cal = polynomial();
  ZvCalibratorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, cal, &out), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* probe = gaze(20, 20);
  ZvPoint2d_struct point{};
  EXPECT_EQ(zv_get_calibrated_estimation(out, &point), ZV_STATUS_INVALID_ARGUMENT);  // nothing calibrated yet
  size_t size = 0;
  EXPECT_EQ(zv_get_calibration_model_size(cal, &size), ZV_STATUS_SIZE_MISMATCH);    // not fitted

  ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  // Six gaze positions across x 10 to 50 and y 10 to 35. Each target is affine() of its position,
  // so a good fit reproduces that map.
  const ZvPoint2d_struct inputs[] = {{10, 10}, {50, 10}, {10, 30}, {50, 30}, {30, 20}, {20, 35}};
  for (const ZvPoint2d_struct& p : inputs) {
    const ZvPoint2d_struct target = affine(p.x, p.y);
    // Three frames expected per point. The fourth frame is refused, but the point stays open until
    // it is ended.
    ASSERT_EQ(zv_start_calibration_point(cal, &target, 3), ZV_STATUS_SUCCESS);
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(zv_add_calibration_data(cal, gaze(p.x, p.y)), ZV_STATUS_SUCCESS);
    EXPECT_EQ(zv_add_calibration_data(cal, gaze(p.x, p.y)), ZV_STATUS_INVALID_ARGUMENT);  // one too many
    ASSERT_EQ(zv_end_calibration_point(cal), ZV_STATUS_SUCCESS);
  }
  // valid starts as true, so the false reading comes from the call itself: nothing is fitted
  // before zv_end_calibration.
  bool valid = true;
  ASSERT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_SUCCESS);
  EXPECT_FALSE(valid);
  ASSERT_EQ(zv_end_calibration(cal), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_SUCCESS);
  EXPECT_TRUE(valid);

  // The probe at (20, 20) is not one of the six inputs, so it tests the fit between points.
  ASSERT_EQ(zv_calibrate_point(cal, probe, out), ZV_STATUS_SUCCESS);
  EXPECT_EQ(out->object, probe->object);  // the output follows the frame
  ZvPoint2d_struct calibrated{};
  ASSERT_EQ(zv_get_calibrated_estimation(out, &calibrated), ZV_STATUS_SUCCESS);
  // affine(20, 20) is (1.2*20 + 0.5*20 - 3, 0.1*20 + 0.9*20 + 2) = (31, 22). The calibrated point
  // must be within 0.5 of each coordinate.
  const ZvPoint2d_struct expected = affine(20, 20);
  EXPECT_NEAR(calibrated.x, expected.x, 0.5);
  EXPECT_NEAR(calibrated.y, expected.y, 0.5);

  ASSERT_EQ(zv_get_calibration_model_size(cal, &size), ZV_STATUS_SUCCESS);
  ASSERT_GT(size, 0u);
  // Sized exactly to the reported size; any other size is refused, as the short read below shows.
  std::vector<uint8_t> model(size);
  ASSERT_EQ(zv_get_calibration_model(cal, size, model.data()), ZV_STATUS_SUCCESS);
  // Encrypted: no JSON text shows through.
  EXPECT_EQ(std::string(model.begin(), model.end()).find("\"buffer\""), std::string::npos);

  // Failures keep the model: a read of the wrong size, and an end with
  // frames still expected.
  std::vector<uint8_t> shortBuffer(size - 1, 0xAB);
  // One byte short: SIZE_MISMATCH, and the buffer is still 0xAB everywhere.
  EXPECT_EQ(zv_get_calibration_model(cal, size - 1, shortBuffer.data()), ZV_STATUS_SIZE_MISMATCH);
  EXPECT_EQ(shortBuffer, std::vector<uint8_t>(size - 1, 0xAB));
  const ZvPoint2d_struct extra{5, 5};
  // A point expecting two frames is opened and given none, so ending the calibration is refused.
  ASSERT_EQ(zv_start_calibration_point(cal, &extra, 2), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_end_calibration(cal), ZV_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(zv_is_calibration_valid(cal, &valid), ZV_STATUS_SUCCESS);
  // The refused end leaves the earlier fit valid, and the model bytes read afterwards match the
  // first copy.
  EXPECT_TRUE(valid);
  std::vector<uint8_t> again(size);
  ASSERT_EQ(zv_get_calibration_model(cal, size, again.data()), ZV_STATUS_SUCCESS);
  EXPECT_EQ(again, model);

  // Loaded in another context, after the first one is gone: the same point.
  zv_release_context(ctx);
  // Cleared before ctx takes the new context, which TearDown then releases. gaze() also registers
  // its frames in ctx.
  ctx = nullptr;
  ZvContext_struct* other = nullptr;
  ASSERT_EQ(zv_create_context(kResources.c_str(), &other), ZV_STATUS_SUCCESS);
  ctx = other;
  ZvCalibrator_struct* loaded = nullptr;
  // The saved bytes alone rebuild a valid calibrator in a context that never saw the original.
  ASSERT_EQ(zv_load_calibrator_from_model(ctx, model.data(), model.size(), &loaded), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_is_calibration_valid(loaded, &valid), ZV_STATUS_SUCCESS);
  EXPECT_TRUE(valid);
  ZvCalibratorData_struct* loadedOut = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, loaded, &loadedOut), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_calibrate_point(loaded, gaze(20, 20), loadedOut), ZV_STATUS_SUCCESS);
  ZvPoint2d_struct reloaded{};
  ASSERT_EQ(zv_get_calibrated_estimation(loadedOut, &reloaded), ZV_STATUS_SUCCESS);
  // Exact equality, not a tolerance: the loaded model gives the same point as the original.
  EXPECT_EQ(reloaded.x, calibrated.x);
  EXPECT_EQ(reloaded.y, calibrated.y);
  // A damaged copy is refused.
  model[model.size() / 2] ^= 0x5A;
  ZvCalibrator_struct* damaged = nullptr;
  EXPECT_NE(zv_load_calibrator_from_model(ctx, model.data(), model.size(), &damaged), ZV_STATUS_SUCCESS);
  EXPECT_EQ(damaged, nullptr);
}

TEST_F(FlatCalibrator, WithAnEstimatorTheCalibratorOutlivesItsHandle) {
  ZvEstimator_struct* est = nullptr;
  ASSERT_EQ(zv_create_default_estimator(ctx, 0x60, 0, 1, &est), ZV_STATUS_SUCCESS);
  const ZvCalibrationConfig_struct config = calibration_config(3, 9, 30, 90);
  ZvCalibrator_struct* cal = nullptr;
  ASSERT_EQ(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, est, &cal), ZV_STATUS_SUCCESS);
  // The estimator handle is released right after creation, and the calibrator still starts
  // afterwards.
  ASSERT_EQ(zv_release_estimator(ctx, est), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  // The context's teardown releases the calibrator with it.
  const std::size_t liveBefore = flat::live_handles().kinds.size();
  zv_release_context(ctx);
  // Set to null so TearDown does not receive the released context.
  ctx = nullptr;
  // Releasing the context removes exactly two live handles, and the calibrator is no longer
  // accepted.
  EXPECT_EQ(flat::live_handles().kinds.size(), liveBefore - 2);
  EXPECT_EQ(zv_start_calibration(cal), ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace zolvex
