// Flat interface: calibrators, their saved models and their output records.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/api/flat/flat_results.h"
#include "zolvex/calibration/async_calibrator.h"
#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/pipeline/estimator.h"

using namespace zolvex;
using namespace zolvex::flat;

namespace {

// These messages are the null-pointer texts handed to call next to each null test; kCreateNull
// serves both creating and loading a calibrator.
constexpr const char* kCreateNull = "Can't create ZvCalibrator with nullptr pointers";
constexpr const char* kPointersNull = "One of the pointers is nullptr";
constexpr const char* kCalibratorNull = "Calibrator pointer is nullptr";

// Whether the output's last zv_calibrate_point failed; a handle that is not
// live: status 3.
void set_calibration_failed(ZvCalibratorData_struct* output, bool failed) {
  // The liveness test and the flag write run under the registry's mutex, so a release on another
  // thread cannot come between them.
  std::lock_guard lock(live_handles().mutex);
  // A released handle, or a handle of another kind, throws ZvException with
  // ZV_STATUS_INVALID_ARGUMENT before anything is written through it.
  if (!is_live_locked(output)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  output->lastCalibrationFailed = failed;
}

// Reads the flag that set_calibration_failed writes, under the same lock and with the same test;
// zv_get_calibrated_estimation uses it to refuse a point that zv_calibrate_point never wrote.
bool calibration_failed(const ZvCalibratorData_struct* output) {
  std::lock_guard lock(live_handles().mutex);
  if (!is_live_locked(output)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  return output->lastCalibrationFailed;
}

// "(x,y)" with six decimals, as the ground-truth trace lines show points.
std::string point_text(const ZvPoint2d_struct& p) {
  // snprintf writes at most sizeof text bytes including the terminator, so a long value is cut
  // instead of overrunning the buffer; for example {1.5, -2} becomes "(1.500000,-2.000000)." with
  // the trailing period.
  char text[96];
  std::snprintf(text, sizeof text, "(%f,%f).", p.x, p.y);
  return text;
}

}  // namespace

ZvStatus_enum zv_create_calibrator(ZvContext_struct* ctx, ZvCalibratorType_enum type,
                                   const ZvCalibrationConfig_struct* config, ZvEstimator_struct* est,
                                   ZvCalibrator_struct** out) {
  // Only ctx and out go into the null test: est may be null and then means "no estimator".
  return call("Creating zolvex calibrator", kCreateNull, any_null(ctx, out), [&] {
    // A given estimator must be a live one; a null one means none.
    const std::shared_ptr<Estimator> estimator = est == nullptr ? nullptr : object_of(est);
    // The factory gets the context from create_handle. With an estimator it also receives the
    // estimator and the context's resources path; without one it gets only the type and config.
    create_handle(ctx, out, [&](Context& context) {
      return estimator ? BaseCalibrator::create_calibrator(type, config, estimator, context.get_resources_path())
                       : BaseCalibrator::create_calibrator(type, config);
    });
  });
}

ZvStatus_enum zv_load_calibrator_from_model(ZvContext_struct* ctx, const uint8_t* model, size_t size,
                                            ZvCalibrator_struct** out) {
  // A zero size is refused with the same status path as a null pointer, so the loader never sees
  // an empty model.
  return call("Load calibrator from model", kCreateNull, any_null(ctx, model, out) || size == 0, [&] {
    // The context is not read here: the calibrator is built from the model bytes alone.
    create_handle(ctx, out, [&](Context&) { return BaseCalibrator::load_calibrator_from_model(model, size); });
  });
}

ZvStatus_enum zv_start_calibration(ZvCalibrator_struct* cal) {
  return call("Starting zolvex calibrator", "Can't start ZvCalibrator with nullptr pointer", any_null(cal),
              [&] { enter(cal)->start_calibration(); });
}

ZvStatus_enum zv_start_calibration_point(ZvCalibrator_struct* cal, const ZvPoint2d_struct* ground_truth,
                                         uint32_t number_of_frames) {
  return call("Starting zolvex calibrator point session", "Can't start ZvCalibrator with nullptr pointer",
              any_null(cal, ground_truth), [&] {
                // calibrator gives the calibrator through -> and, through object(), its stored
                // object, which the type test below inspects.
                const auto calibrator = enter(cal);
                // The asynchronous estimator's calibrator ends a point after its
                // frames: no frame would end one of none. (Elsewhere 0 lets the
                // caller close a point that never held still.)
                if (number_of_frames == 0 && dynamic_cast<calibration::AsyncCalibratorHandlerImpl*>(calibrator.object().get())) {
                  // The refusal comes before start_calibration_point, so no point session is
                  // started on the asynchronous calibrator.
                  return refuse(ZV_STATUS_INVALID_ARGUMENT,
                                "Starting zolvex calibrator point session failed. A point the library ends needs "
                                "at least one frame");
                }
                // The ground-truth pointer is passed on as is, together with the frame count the
                // caller gave.
                calibrator->start_calibration_point(ground_truth, number_of_frames);
                return ZV_STATUS_SUCCESS;
              });
}

ZvStatus_enum zv_add_calibration_data(ZvCalibrator_struct* cal, ZvEstimatorData_struct* record) {
  return call("Adding data to zolvex calibrator", kPointersNull, any_null(cal, record), [&] {
    const auto calibrator = enter(cal);
    // results_of gives the estimator output's record, and that record is what the calibrator
    // collects for the current point.
    calibrator->add_calibration_data(results_of(record));
  });
}

ZvStatus_enum zv_end_calibration_point(ZvCalibrator_struct* cal) {
  return call("Ending zolvex calibrator point session", "Can't end ZvCalibrator with nullptr pointer",
              any_null(cal), [&] { enter(cal)->end_calibration_point(); });
}

ZvStatus_enum zv_end_calibration(ZvCalibrator_struct* cal) {
  return call("Ending zolvex calibrator", "Can't end ZvCalibrator with nullptr pointer", any_null(cal),
              [&] { enter(cal)->end_calibration(); });
}

ZvStatus_enum zv_is_calibration_valid(ZvCalibrator_struct* cal, bool* valid) {
  return call("Check calibration validity", kCalibratorNull, any_null(cal), [&] {
    // When valid is null the validity is never computed, and the call only checks that the handle
    // can be entered.
    const auto calibrator = enter(cal);
    if (valid != nullptr) {
      *valid = calibrator->is_calibration_valid();
    }
  });
}

ZvStatus_enum zv_get_calibration_error(ZvCalibrator_struct* cal, double* error,
                                       ZvEstimatorData_struct* const* records,
                                       const ZvPoint2d_struct* const* ground_truths, size_t count) {
  // A count of 0 is refused together with null arrays, so get_calibration_error is never called
  // with empty lists.
  return call("Get calibration error", kCalibratorNull, any_null(cal, records, ground_truths) || count == 0, [&] {
    const auto calibrator = enter(cal);
    // A null element would be read as a record or a point.
    for (size_t i = 0; i < count; ++i) {
      if (any_null(records[i], ground_truths[i])) {
        return refuse(ZV_STATUS_INVALID_ARGUMENT, kCalibratorNull);
      }
    }
    // The two lists stay parallel: index i of recordList belongs with index i of points.
    std::vector<std::shared_ptr<DataRecord>> recordList;
    std::vector<ZvPoint2d_struct> points;
    recordList.reserve(count);
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      recordList.push_back(results_of(records[i]));
      points.push_back(*ground_truths[i]);
    }
    // With a null error pointer the calibrator is not asked, but the call still reports success
    // once the checks have passed.
    if (error != nullptr) {
      *error = calibrator->get_calibration_error(recordList, points);
    }
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_number_of_calibration_errors_from_ground_truth(ZvCalibrator_struct* cal,
                                                                    const ZvPoint2d_struct* gt, size_t* count) {
  // The trace line shows the point, so the null test comes first.
  const bool missing = any_null(cal, gt, count);
  const std::string trace =
      missing ? "Getting number of calibration errors from ground truth point"
              : "Getting number of calibration errors from ground truth point : " + point_text(*gt);
  // Callers first read the count here, then size the errors buffer for
  // zv_get_calibration_error_from_ground_truth; for example, 3 values give count 3.
  return call(trace.c_str(),
              "Getting number of calibration error from ground truth point failed. One of the pointers is nullptr",
              missing, [&] { *count = enter(cal)->get_error_from_ground_truth(*gt).size(); });
}

ZvStatus_enum zv_get_calibration_error_from_ground_truth(ZvCalibrator_struct* cal, const ZvPoint2d_struct* gt,
                                                         size_t count, double* errors) {
  const bool missing = any_null(cal, gt, errors);
  const std::string trace = missing ? "Getting calibration error from ground truth point"
                                    : "Getting calibration error from ground truth point : " + point_text(*gt);
  return call(trace.c_str(),
              "Getting calibration error from ground truth point failed. One of the pointers is nullptr", missing,
              [&] {
                // The values are computed again on each call rather than taken from the earlier
                // count call.
                const std::vector<double> values = enter(cal)->get_error_from_ground_truth(*gt);
                // Fewer values than were counted may be asked for. With 3 values, asking for 2
                // copies the first two, asking for 0 copies nothing and succeeds, and asking for 5
                // is refused.
                if (count > values.size()) {
                  return refuse(ZV_STATUS_INVALID_ARGUMENT, "Getting calibration error from ground truth point "
                                                            "failed. Only " +
                                                                std::to_string(values.size()) + " values, " +
                                                                std::to_string(count) + " asked for");
                }
                // Exactly count doubles are written, starting at errors[0].
                std::copy_n(values.begin(), count, errors);
                return ZV_STATUS_SUCCESS;
              });
}

ZvStatus_enum zv_get_calibration_model_size(ZvCalibrator_struct* cal, size_t* size) {
  // Gives the byte count a caller allocates before calling zv_get_calibration_model.
  return call("Getting calibrator model size", kPointersNull, any_null(cal, size),
              [&] { *size = enter(cal)->get_calibration_model_size(); });
}

ZvStatus_enum zv_get_calibration_model(ZvCalibrator_struct* cal, size_t size, uint8_t* buffer) {
  // size is not compared with anything here; it reaches get_calibration_model together with the
  // buffer.
  return call("Getting calibrator model", kPointersNull, any_null(cal, buffer),
              [&] { enter(cal)->get_calibration_model(buffer, size); });
}

ZvStatus_enum zv_create_calibrator_output(ZvContext_struct* ctx, ZvCalibrator_struct* cal,
                                          ZvCalibratorData_struct** out) {
  return call("Create calibrator output", kPointersNull, any_null(ctx, cal, out), [&] {
    const auto calibrator = enter(cal);
    // The output is made by the calibrator but registered as a handle in ctx; it is released with
    // zv_release_calibrator_output.
    create_handle(ctx, out, [&](Context&) { return calibrator->create_calibrator_output(); });
  });
}

ZvStatus_enum zv_calibrate_point(ZvCalibrator_struct* cal, ZvEstimatorData_struct* input,
                                 ZvCalibratorData_struct* output) {
  return call("Calibrate data", kPointersNull, any_null(cal, input, output), [&] {
    // Failed until the point is written, whatever fails first (a released
    // input included): the output's record holds an older point.
    set_calibration_failed(output, true);
    // If cal cannot be entered, this throws after the flag is already true, so a later read of the
    // output is refused.
    const auto calibrator = enter(cal);
    const std::shared_ptr<DataRecord> record = results_of(input);
    // The output follows the frame even when the calibrator then fails.
    set_object(output, record);
    // A throw from calibrate_point skips the next line, and the output then stays marked failed
    // while holding the new frame's record.
    calibrator->calibrate_point(record);
    // Cleared only once calibrate_point returns normally.
    set_calibration_failed(output, false);
  });
}

ZvStatus_enum zv_get_calibrated_estimation(ZvCalibratorData_struct* output, ZvPoint2d_struct* point) {
  if (any_null(output, point)) {
    // Refused before the trace line is written.
    const CallScope scope;
    // Whatever refuse throws is turned into the status here, so no exception crosses the C
    // boundary.
    try {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, kPointersNull);
    } catch (...) {
      return ZV_STATUS_INVALID_ARGUMENT;
    }
  }
  // The null test has already been done above, so false is passed.
  return call("get calibrated estimation", kPointersNull, false, [&] {
    // Taking the record first means a released or wrong-kind output is refused before its flag is
    // read.
    const std::shared_ptr<DataRecord> record = object_of(output);
    if (calibration_failed(output)) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT,
                    "get calibrated estimation failed. The last zv_calibrate_point on this output failed");
    }
    *point = record->get_calib_estimation(0);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_register_on_end_calibration_point(ZvCalibrator_struct* cal, void (*cb)(bool)) {
  // cb is a plain function pointer taking a bool; null is refused together with cal.
  return call("Trying to register on end calibration point event.",
              "Registration on end calibration point event failed. One of the pointers is nullptr",
              any_null(cal, cb), [&] { enter(cal)->register_on_end_calibration_point(cb); });
}

ZvStatus_enum zv_release_calibrator_output(ZvContext_struct* ctx, ZvCalibrator_struct* cal,
                                           ZvCalibratorData_struct* output) {
  // Only the output handle is released from ctx; the calibrator it came from stays registered.
  return call("Release calibrator output", kPointersNull, any_null(ctx, cal, output),
              [&] { release_handle(ctx, output); });
}

ZvStatus_enum zv_release_calibrator(ZvContext_struct* ctx, ZvCalibrator_struct* cal) {
  // Releasing the calibrator goes through the same path as every other handle in ctx.
  return call("Releasing zolvex calibrator", "Can't release ZvCalibrator with nullptr pointers", any_null(ctx, cal),
              [&] { release_handle(ctx, cal); });
}
