/*
 * Public calibrator API: it borrows four detectors, merges their pipelines into one estimator and
 * feeds frames to a calibrator object chosen by the configured type. The constructor moves each
 * detector into an adapter and reads its pipeline. A scope guard moves every detector back, so the
 * caller's detectors hold their implementations again whether construction succeeds or throws.
 * Each public method traces, refuses a moved-from object, forwards to the matching BaseCalibrator
 * call and translates failures. The exception is add_calibration_data, which first runs the merged
 * estimator on a new record.
 */
#include "zolvex/calibrator.h"

#include "zolvex/api/calibrator_impl.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zolvex/api/blink_detector_impl.h"
#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/gaze_detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/estimator.h"
#include "zolvex/pipeline/pipeline.h"

namespace zolvex {

namespace {

// Record ids of every Calibrator of the process.
std::atomic<std::uint64_t> g_recordIds{0};

constexpr std::uint32_t kCalibrationPoints = 20;  // not read by the calibrators built here

// Whole milliseconds; values a uint32 cannot hold are clamped (a cast would
// be undefined for them).
std::uint32_t whole_milliseconds(double ms) {
  // NaN and every value at or below zero give 0, so a negative configured window becomes 0 ms.
  if (std::isnan(ms) || ms <= 0.0) {
    return 0;
  }
  // Anything at or above 4294967295 is clamped to that maximum.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  // The cast truncates toward zero: 100.7 becomes 100 and 0.5 becomes 0.
  return static_cast<std::uint32_t>(ms);
}

// A detector moved from before it was lent: status 2.
const DetectorImpl& impl_of(const DetectorImpl* impl) { return api::checked_impl(impl); }

}  // namespace

// ---------------------------------------------------------------- config

class CalibratorConfig::CalibratorConfigImpl {
 public:
  // The default is the polynomial calibrator; a grid type set here is refused when a Calibrator is
  // built.
  ZvCalibratorType_enum calibrator_type = ZV_CALIBRATOR_POLYNOMIAL;
  // Copied unchanged into the calibration settings.
  std::uint32_t number_of_calibration_attempts_per_calibration_point = 3;
  ZvRange_struct cluster_radius_threshold_cm{3.0, 9.0};
  ZvRange_struct bin_center_to_cluster_center_distance_threshold_cm{6.0, 18.0};
  // Kept as a double here and turned into whole milliseconds only in calibration_settings; the
  // default 100.0 becomes 100.
  double max_blink_windows_threshold_ms = 100.0;
};

CalibratorConfig::CalibratorConfig() : impl_(std::make_unique<CalibratorConfigImpl>()) {
  api::trace("CalibratorConfig::CalibratorConfig");
}
ZV_MOVE_ONLY_MEMBERS(CalibratorConfig, "CalibratorConfig::operator=")
CalibratorConfig::~CalibratorConfig() { api::trace("CalibratorConfig::~CalibratorConfig"); }

// Each line defines a traced getter and setter. Setters store values without checks, so a NaN or
// negative blink window is only cleaned up later by whole_milliseconds.
ZV_CONFIG_FIELD(CalibratorConfig, ZvCalibratorType_enum, calibrator_type)
ZV_CONFIG_FIELD(CalibratorConfig, std::uint32_t, number_of_calibration_attempts_per_calibration_point)
ZV_CONFIG_FIELD(CalibratorConfig, ZvRange_struct, cluster_radius_threshold_cm)
ZV_CONFIG_FIELD(CalibratorConfig, ZvRange_struct, bin_center_to_cluster_center_distance_threshold_cm)
ZV_CONFIG_FIELD(CalibratorConfig, double, max_blink_windows_threshold_ms)

ZvCalibrationConfig_struct calibration_settings(const CalibratorConfig& config) {
  // Value-initialised, so any field not assigned below is zero.
  ZvCalibrationConfig_struct settings{};
  settings.cluster_radius_threshold_cm = config.get_cluster_radius_threshold_cm();
  settings.bin_center_to_cluster_center_distance_threshold_cm =
      config.get_bin_center_to_cluster_center_distance_threshold_cm();
  settings.max_blink_windows_threshold_ms = whole_milliseconds(config.get_max_blink_windows_threshold_ms());
  settings.number_of_calibration_points = kCalibrationPoints;
  settings.number_of_calibration_attempts_per_calibration_point =
      config.get_number_of_calibration_attempts_per_calibration_point();
  return settings;
}

// ---------------------------------------------------------------- calibrator

class Calibrator::CalibratorImpl {
 public:
  CalibratorImpl(const CalibratorConfig& config, FaceDetector& face, HeadPoseDetector& headPose,
                 ZolvexDetector& blink, GazeDetector& gaze, const char* resourcesPath);

  void add_calibration_data(common::ZvVector<Image>& images);

  // The same estimator is passed to the calibrator factory. add_calibration_data runs it and then
  // hands the estimate to calibrator.
  std::shared_ptr<BaseCalibrator> calibrator;
  std::shared_ptr<Estimator> estimator;
};

Calibrator::CalibratorImpl::CalibratorImpl(const CalibratorConfig& config, FaceDetector& face,
                                           HeadPoseDetector& headPose, ZolvexDetector& blink, GazeDetector& gaze,
                                           const char* resourcesPath) {
  // The detectors are lent for the set-up and given back on every path.
  FaceDetectorAdapter faceAdapter(std::move(face));
  // Each adapter takes its detector by move, leaving the caller's object without an implementation
  // until GiveBack runs.
  BlinkDetectorAdapter blinkAdapter(std::move(blink));
  HeadPoseDetectorAdapter headPoseAdapter(std::move(headPose));
  GazeDetectorAdapter gazeAdapter(std::move(gaze));
  // GiveBack is declared after the adapters, so its destructor runs before theirs on every exit.
  // The adapters are therefore still alive when they are moved back into the caller's detectors.
  struct GiveBack {
    FaceDetector& face;
    ZolvexDetector& blink;
    HeadPoseDetector& headPose;
    GazeDetector& gaze;
    FaceDetectorAdapter& faceAdapter;
    BlinkDetectorAdapter& blinkAdapter;
    HeadPoseDetectorAdapter& headPoseAdapter;
    GazeDetectorAdapter& gazeAdapter;
    ~GiveBack() {
      face = std::move(faceAdapter);
      blink = std::move(blinkAdapter);
      headPose = std::move(headPoseAdapter);
      gaze = std::move(gazeAdapter);
    }
  } giveBack{face, blink, headPose, gaze, faceAdapter, blinkAdapter, headPoseAdapter, gazeAdapter};

  // Read once and used both for the grid refusal and for the factory call.
  const ZvCalibratorType_enum type = config.get_calibrator_type();
  // The grid calibrator would read grid settings past the end of the
  // calibration settings built below.
  if (type == ZV_CALIBRATOR_GRID) {
    throw ZvException("Calibrator type 2 needs grid settings", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Checked after the grid test, so a grid type with a null path reports the grid error.
  if (resourcesPath == nullptr) {
    throw ZvException("Invalid resources path", ZV_STATUS_INVALID_ARGUMENT);
  }

  // Pipelines are merged in the order face, blink, head pose, gaze.
  auto pipeline = Pipeline::create_pipeline({impl_of(faceAdapter.get_impl()).get_pipeline(),
                                             impl_of(blinkAdapter.get_impl()).get_pipeline(),
                                             impl_of(headPoseAdapter.get_impl()).get_pipeline(),
                                             impl_of(gazeAdapter.get_impl()).get_pipeline()});
  estimator = Estimator::create_estimator(std::move(pipeline));
  // The number of references and the reference subject come from the gaze detector only.
  estimator->set_expected_number_of_references(gazeAdapter.get_expected_number_of_references());
  estimator->set_ref_subject(gazeAdapter.get_ref_subject());

  const ZvCalibrationConfig_struct settings = calibration_settings(config);
  // The type passed here is the configured one, already known not to be the grid calibrator.
  calibrator = BaseCalibrator::create_calibrator(type, &settings, estimator, resourcesPath);
}

void Calibrator::CalibratorImpl::add_calibration_data(common::ZvVector<Image>& images) {
  // Each call takes the next process-wide id from the atomic counter, so records of different
  // Calibrators and threads get distinct ids. The record has one source per image.
  auto record = DataRecord::create_data_record(images.size(), g_recordIds.fetch_add(1));
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    // Image i is stored as source i under its own format, wrapped with the false flag.
    record->set_image_data(i, image.image.format, ImageData::create_image(image, false));
  }
  // Estimation runs through the merged face, blink, head pose and gaze pipeline before the
  // calibrator sees the data.
  calibrator->add_calibration_data(estimator->estimate(record));
}

// Construction failures, including the grid and null-path refusals, are logged and rethrown behind
// this prefix. The detectors have already been given back by then.
Calibrator::Calibrator(ZolvexContext& /*context*/, const CalibratorConfig& config, FaceDetector& face_detector,
                       HeadPoseDetector& head_pose_detector, ZolvexDetector& blink_detector,
                       GazeDetector& gaze_detector, const char* resources_path)
    : impl_(api::translate_failures("Failed to create calibrator with status: ",
                                    "Failed to create calibrator with status", api::LogFailure::kYes, [&] {
                                      return std::make_unique<CalibratorImpl>(config, face_detector,
                                                                              head_pose_detector, blink_detector,
                                                                              gaze_detector, resources_path);
                                    })) {
  api::trace("Calibrator::Calibrator");
}

ZV_MOVE_ONLY_MEMBERS(Calibrator, "Calibrator::operator=")
Calibrator::~Calibrator() { api::trace("Calibrator::~Calibrator"); }

void Calibrator::start_calibration() {
  api::call("Calibrator::start_calibration", impl_,
            {"Failed to start calibration with status: ", "Failed to start calibration"},
            [](CalibratorImpl& impl) { impl.calibrator->start_calibration(); });
}

void Calibrator::start_calibration_point(const ZvPoint2d_struct& point, unsigned number_of_frames) {
  api::call("Calibrator::start_calibration_point", impl_,
            {"Failed to start calibration point with status: ", "Failed to start calibration point"},
            [&](CalibratorImpl& impl) { impl.calibrator->start_calibration_point(&point, number_of_frames); });
}

void Calibrator::add_calibration_data(common::ZvVector<Image>& images) {
  api::call("Calibrator::add_calibration_data", impl_,
            {"Failed to add calibration data with status: ", "Failed to add calibration data"},
            [&](CalibratorImpl& impl) { impl.add_calibration_data(images); });
}

// Returns false after logging for any ZvException whose status is not CALIBRATION_FAILED.
// CALIBRATION_FAILED and non-ZvException failures escape and reach the caller translated by
// api::call.
bool Calibrator::end_calibration_point() {
  return api::call("Calibrator::end_calibration_point", impl_,
                   {"Failed to end calibration point with status: ", "Failed to end calibration point"},
                   [](CalibratorImpl& impl) {
                     try {
                       impl.calibrator->end_calibration_point();
                       return true;
                     } catch (const ZvException& e) {
                       // Not accepted yet: more frames. Only a point that
                       // failed for good goes further.
                       if (e.status() == ZV_STATUS_CALIBRATION_FAILED) {
                         throw;
                       }
                       log::error("Failed to end calibration point with status: {}", e.what());
                       return false;
                     }
                   });
}

void Calibrator::end_calibration() {
  api::call("Calibrator::end_calibration", impl_,
            {"Failed to end calibration with status: ", "Failed to end calibration"},
            [](CalibratorImpl& impl) { impl.calibrator->end_calibration(); });
}

// Reports the calibrator's own validity check through the const path.
bool Calibrator::is_calibrated() const {
  return api::call("Calibrator::is_calibrated", impl_,
                   {"Failed to check calibration with status: ", "Failed to check calibration"},
                   [](const CalibratorImpl& impl) { return impl.calibrator->is_calibration_valid(); });
}

// This method resets only the calibrator; it does not touch the estimator or the process-wide
// record id counter.
void Calibrator::reset() {
  api::call("Calibrator::reset", impl_, {"Failed to reset calibration with status: ", "Failed to reset calibration"},
            [](CalibratorImpl& impl) { impl.calibrator->reset(); });
}

}  // namespace zolvex
