/*
 * Runs the landmark detector on each image format of each source and stores, per face, every
 * landmark, the 68-point subset and two eye centres, creating face data for faces not yet in the
 * record. Each source owns one detector and one RGB buffer, copied out under adapterMutex_ so that
 * sources can run on different threads. Tracking commands from the subject are sent to the
 * detector of the source they name, and dumps go to two CSV files under dumpMutex_. The iris stage
 * runs the face stage first, then adds the iris landmarks to faces that already exist.
 */
#include "zolvex/pipeline/face_detector.h"

#include <set>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"
#include "zolvex/pipeline/image_utils.h"

namespace zolvex {

const std::array<uint16_t, 68> kMeshTo68Indices = {
    34,  227, 177, 215, 138, 136, 149, 148, 152, 377, 378, 365, 367, 435, 401, 447, 264,
    46,  53,  52,  65,  55,  285, 295, 282, 283, 276, 168, 6,   195, 4,   98,  97,  2,
    326, 327, 33,  160, 158, 133, 153, 144, 362, 385, 387, 263, 373, 380, 61,  40,  37,
    0,   267, 270, 291, 321, 314, 17,  84,  91,  78,  82,  13,  312, 308, 317, 14,  178};

// Index 70 serves both the outer (48) and the inner (60) mouth corner.
const std::array<uint16_t, 68> kDenseTo68Indices = {
    128, 126, 124, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100, 98,  96,
    146, 148, 150, 152, 154, 137, 135, 133, 131, 129, 163, 165, 167, 169, 181, 180, 179,
    178, 177, 0,   2,   4,   6,   8,   10,  35,  33,  31,  29,  39,  37,  70,  68,  66,
    64,  63,  60,  58,  79,  77,  76,  74,  72,  70,  86,  85,  84,  95,  93,  92,  91};

namespace {

constexpr std::uint32_t kMaxSources = 10;
constexpr std::uint32_t kMaxFaces = 3;

// Marked noreturn so callers can use it as a bare guard in an if without an else branch.
[[noreturn]] void invalid_source() { throw ZvException("Invalid number of sources.", ZV_STATUS_INVALID_ARGUMENT); }

// Pairs consecutive floats as (x, y); the integer division drops an odd trailing float, so 5
// values give 2 points.
std::vector<ZvPoint2d_struct> to_points(const std::vector<float>& xy) {
  std::vector<ZvPoint2d_struct> points(xy.size() / 2);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = {static_cast<double>(xy[2 * i]), static_cast<double>(xy[2 * i + 1])};
  }
  return points;
}

// Exactly 468 points selects the mesh table; otherwise at least 182 points are needed for the
// dense table. So 468 uses the mesh, 200 uses the dense table, and 150 throws.
std::vector<ZvPoint2d_struct> pick_68(const std::vector<ZvPoint2d_struct>& all) {
  const std::array<uint16_t, 68>* table = &kDenseTo68Indices;
  if (all.size() == kMeshLandmarkCount) {
    table = &kMeshTo68Indices;
  } else if (all.size() < kDenseLandmarkMinimum) {
    // The dense table reaches index 181.
    throw ZvException("Face detector returned too few landmarks", ZV_STATUS_FAILURE);
  }
  std::vector<ZvPoint2d_struct> picked;
  picked.reserve(table->size());
  for (uint16_t index : *table) picked.push_back(all[index]);
  return picked;
}

// For example, (10, 20) and (30, 24) give (20, 22).
ZvPoint2d_struct midpoint(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

}  // namespace

std::shared_ptr<FaceDetectorDataAction> FaceDetectorDataAction::create_face_detector_data_action(
    const FaceDetectorDataActionConfig& config) {
  // Only the Morvane type is accepted; the iris factory below does no type check.
  if (config.detector_type != ZV_FACE_DETECTOR_MORVANE) {
    throw ZvException("Invalid face detector type", ZV_STATUS_INVALID_ARGUMENT);
  }
  auto stage = std::make_shared<MorvaneFaceDetector>(config);
  // The stage keeps the subject weakly while the subject's attach keeps the stage, so the stage's
  // lifetime follows the subject.
  if (config.tracking_subject) {
    stage->set_tracking_subject(config.tracking_subject);
    config.tracking_subject->attach(stage);
  }
  return stage;
}

std::shared_ptr<FaceDetectorDataAction> FaceDetectorDataAction::create_iris_detector_data_action(
    const FaceDetectorDataActionConfig& config) {
  auto stage = std::make_shared<MorvaneIrisDetector>(config);
  if (config.tracking_subject) {
    stage->set_tracking_subject(config.tracking_subject);
    config.tracking_subject->attach(stage);
  }
  return stage;
}

// A negative count in the config becomes a huge unsigned value here and fails the limit check.
MorvaneFaceDetector::MorvaneFaceDetector(const FaceDetectorDataActionConfig& config)
    : numberOfSources_(static_cast<std::uint32_t>(config.number_of_sources)) {
  // Both limits are checked before any detector is built, so an invalid config creates none.
  if (numberOfSources_ > kMaxSources) {
    throw ZvException("Number of sources exeeds the maximum supported (10).", ZV_STATUS_INVALID_ARGUMENT);
  }
  log::info("Maximum number of sources is set to {}", numberOfSources_);
  const auto maxFaces = static_cast<std::uint32_t>(config.max_faces);
  if (maxFaces > kMaxFaces) {
    throw ZvException("Number of faces exeeds the maximum supported (3).", ZV_STATUS_INVALID_ARGUMENT);
  }
  log::info("Maximum number of faces is set to {}", maxFaces);
  const MorvaneConfig morvane{config.resource_path, maxFaces};
  // Every source gets its own detector built from the same config, so sources never share tracking
  // state.
  for (std::uint32_t s = 0; s < numberOfSources_; ++s) {
    adapters_[s] = std::make_shared<MorvaneAlgorithm>(morvane);
  }
  // Sizing the buffers here keeps buffers_[source] valid for every source that passes the range
  // check.
  buffers_.resize(numberOfSources_);
}

MorvaneFaceDetector::~MorvaneFaceDetector() = default;

void MorvaneFaceDetector::set_tracking_subject(const std::shared_ptr<Subject<ZvFaceTracking_struct>>& subject) {
  std::lock_guard lock(adapterMutex_);
  trackingSubject_ = subject;
}

std::shared_ptr<MorvaneAlgorithm> MorvaneFaceDetector::adapter_of(std::uint32_t source) {
  // The range check comes before the lock, so at() cannot fail on a source below numberOfSources_.
  if (source >= numberOfSources_) invalid_source();
  std::lock_guard lock(adapterMutex_);
  return adapters_.at(source);
}

void MorvaneFaceDetector::apply(std::shared_ptr<DataRecord> record) {
  const std::uint64_t n = record->get_number_of_sources();
  // The whole record is checked before any source is processed, so an oversized record leaves no
  // partly filled results.
  if (n > numberOfSources_) invalid_source();
  for (std::uint32_t s = 0; s < n; ++s) {
    apply_on_source(record, s);
  }
}

// The detector and buffer are copied out under the lock and used without it, so other sources are
// not blocked while this one is detected.
void MorvaneFaceDetector::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  if (source >= numberOfSources_) invalid_source();
  std::shared_ptr<MorvaneAlgorithm> adapter;
  cv::Mat buffer;
  {
    std::lock_guard lock(adapterMutex_);
    adapter = adapters_.at(source);
    buffer = buffers_[source];
  }
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    const std::shared_ptr<ImageData> image = record->get_image_data(source, format);
    auto faces = record->get_algo_data(source, format);
    opencv_utils::convert_to_rgb(image, buffer);
    {
      std::lock_guard lock(adapterMutex_);
      // Storing the converted buffer back keeps it for this source's next frame.
      buffers_[source] = buffer;
    }
    // The landmark detector reads these pixels in place; `buffer` holds them until it returns.
    const FacialLandmarksMap landmarks = adapter->calc_landmarks(buffer.data, buffer.cols, buffer.rows);
    log::trace("Platform found {} faces.", landmarks.size());

    for (const auto& [id, xy] : landmarks) {
      const auto faceId = static_cast<std::uint32_t>(id);
      std::vector<ZvPoint2d_struct> all = to_points(xy);
      std::vector<ZvPoint2d_struct> shape = pick_68(all);
      auto it = faces.find(faceId);
      // A face already in the record is updated in place; a new id gets fresh data that is added
      // below.
      std::shared_ptr<AlgoProcessedData> data =
          it != faces.end() ? it->second : AlgoProcessedData::create_algo_processed_data();
      // Both centres are taken before the move on the next lines empties shape. For example,
      // points 36 at (10, 20) and 39 at (30, 24) give a left centre of (20, 22).
      const ZvPoint2d_struct center0 = midpoint(shape[36], shape[39]);
      const ZvPoint2d_struct center1 = midpoint(shape[42], shape[45]);
      data->set_landmarks(ZV_LANDMARKS_ALL, std::move(all));
      data->set_landmarks(ZV_LANDMARKS_68, std::move(shape));
      data->set_eye_center(center0, EYE_SIDE_LEFT);
      data->set_eye_center(center1, EYE_SIDE_RIGHT);
      record->add_algo_data(source, format, faceId, data);
    }
  }
}

void MorvaneFaceDetector::update() {
  std::shared_ptr<Subject<ZvFaceTracking_struct>> subject;
  {
    std::lock_guard lock(adapterMutex_);
    // The lock only guards promoting the weak pointer; the command itself is run without it.
    subject = trackingSubject_.lock();
  }
  if (!subject) return;
  const ZvFaceTracking_struct command = subject->get_state();
  // Called outside the adapter mutex: the detector's own lock orders the
  // command against a frame in progress.
  const std::shared_ptr<MorvaneAlgorithm> adapter = adapter_of(command.source);
  // Command 0 starts tracking the given face id, and any other value resets tracking.
  if (command.command == 0) {
    adapter->start_tracking(static_cast<unsigned long long>(command.face_id));
  } else {
    adapter->reset_tracking();
  }
}

void MorvaneFaceDetector::unsubscribe() {
  std::shared_ptr<Subject<ZvFaceTracking_struct>> subject;
  {
    std::lock_guard lock(adapterMutex_);
    subject = trackingSubject_.lock();
    // Clearing the pointer under the lock means a later update() finds no subject and returns.
    trackingSubject_.reset();
  }
  // The subject may hold the last reference to this stage: nothing after this.
  if (subject) subject->detach(this);
}

void MorvaneFaceDetector::open_dump_files(const std::string& folder) {
  if (!landmarksDump_.is_open()) {
    std::string header = "record_id,source_id,format,face_id,";
    // 68 x/y pairs, each ending in a comma, matching the trailing comma of every data field.
    for (int i = 0; i < 68; ++i) {
      header += std::to_string(i) + "_x," + std::to_string(i) + "_y,";
    }
    open_dump_csv(landmarksDump_, folder + "/" + get_name() + "_landmarks_68_2d.csv", header);
  }
  if (!eyeCentersDump_.is_open()) {
    open_dump_csv(eyeCentersDump_, folder + "/" + get_name() + "_eye_centers.csv",
             "record_id,source_id,format,face_id,left_x,left_y,right_x,right_y,");
  }
}

void MorvaneFaceDetector::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  open_dump_files(folder);
  // The file name has no face id, so above level 2 each face of one image rewrites the same PNG.
  write_face_line(landmarksDump_, *record, [&](std::uint32_t s, ZvImageFormat_enum format, const auto& data) {
    for (const ZvPoint2d_struct& p : data->get_landmarks(ZV_LANDMARKS_68)) {
      landmarksDump_ << p.x << ',' << p.y << ',';
    }
    if (static_cast<int>(level) > 2) {
      const std::shared_ptr<ImageData> image = record->get_image_data(s, format);
      image_utils::save_image(folder + "/image_" + std::to_string(record->get_record_id()) + "_" + std::to_string(s) +
                                  "_" + image_utils::format_name(image->get_image_format()) + ".png",
                              opencv_utils::to_cv_mat(image), {});
    }
  });
  write_face_line(eyeCentersDump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& data) {
    const ZvPoint2d_struct left = data->get_eye_center(EYE_SIDE_LEFT);
    const ZvPoint2d_struct right = data->get_eye_center(EYE_SIDE_RIGHT);
    eyeCentersDump_ << left.x << ',' << left.y << ',' << right.x << ',' << right.y << ',';
  });
}

void MorvaneIrisDetector::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  MorvaneFaceDetector::apply_on_source(record, source);
  // The base call has already added every detected face, so the lookup below finds them.
  const std::shared_ptr<MorvaneAlgorithm> adapter = adapter_of(source);
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    auto faces = record->get_algo_data(source, format);
    // The detector answers for the frame it processed last, the last format's.
    for (const auto& [id, eyes] : adapter->calc_iris_landmarks()) {
      auto it = faces.find(id);
      // Faces that this format lacks are skipped rather than created.
      if (it == faces.end()) continue;
      it->second->set_iris_landmarks(to_points(eyes.first), EYE_SIDE_LEFT);
      it->second->set_iris_landmarks(to_points(eyes.second), EYE_SIDE_RIGHT);
      record->add_algo_data(source, format, id, it->second);
    }
  }
}

}  // namespace zolvex
