#include "zolvex/pipeline/gaze_assessor.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

namespace {

std::shared_ptr<AlgoProcessedData> first_face_of_source_0(const std::shared_ptr<DataRecord>& record) {
  const auto formats = record->get_supported_image_formats();
  if (formats.empty()) {
    throw ZvException("Record holds no image.", ZV_STATUS_INVALID_ARGUMENT);
  }
  const auto faces = record->get_algo_data(0, *formats.begin());
  if (faces.empty() || !faces.begin()->second) {
    throw ZvException("No face to estimate the gaze of.", ZV_STATUS_NO_FACE);
  }
  return faces.begin()->second;
}

// The eye box is cut on whole pixels around the eye centre: its own centre
// may lie this far from it. A centre farther off was moved after the cut.
constexpr double kCentreSlackPx = 4.0;

cv::Mat crop_of(AlgoProcessedData& face, EyeSide_enum side, const EyeImageShape& shape) {
  const BoundingBoxCrop crop = face.get_eye_crop(side);
  if (!crop.crop) {
    throw ZvException("Failed to get eye crop", ZV_STATUS_INVALID_ARGUMENT);
  }
  std::optional<ZvPoint2d_struct> centre;
  try {
    centre = face.get_eye_center(side);
  } catch (const std::out_of_range&) {
  }
  // The box's side before it was cut to whole pixels: the scale the network
  // assumes, which the cut side misses by up to a pixel.
  const double uncut = face.get_eye_bounding_box_props().eye_box_scale * face.get_face_bounding_box().width;
  return gaze_eye_image(opencv_utils::to_cv_mat(*crop.crop), crop.box, centre ? &*centre : nullptr, shape, uncut);
}

EyeImageShape eye_image_shape(dl_assessment::DLAssessor& network, const char* feature) {
  for (const std::string& name : network.get_input_features_names()) {
    if (name.find(feature) == std::string::npos) continue;
    const dl_assessment::Shape shape = network.get_feature_shape(name);
    const std::size_t n = shape.size();
    // A network that says nothing sensible gets the crop as it is, and
    // refuses it where the Part's binding does.
    constexpr std::uint64_t kLargest = 1024;
    if (n < 3 || shape[n - 3] == 0 || shape[n - 2] == 0 || shape[n - 3] > kLargest || shape[n - 2] > kLargest)
      return {};
    const std::uint64_t channels = n >= 4 ? shape[n - 1] : 1;
    return {static_cast<int>(shape[n - 2]), static_cast<int>(shape[n - 3]),
            channels == 1 || channels == 3 ? static_cast<int>(channels) : 0};
  }
  return {};
}

}  // namespace

cv::Mat gaze_eye_image(const cv::Mat& crop, const ZvBoundingBox_struct& box, const ZvPoint2d_struct* centre,
                       const EyeImageShape& shape, double side) {
  if (crop.empty() || shape.width <= 0 || shape.height <= 0) return crop;
  cv::Mat source = crop;
  if (shape.channels == 1 && crop.channels() == 3) cv::cvtColor(crop, source, cv::COLOR_BGR2GRAY);
  if (shape.channels == 3 && crop.channels() == 1) cv::cvtColor(crop, source, cv::COLOR_GRAY2BGR);
  // A side that does not belong to this crop (the box was moved or resized
  // after the cut) leaves the crop's own size.
  const bool exact = std::abs(side - crop.cols) < 1.0 && std::abs(side - crop.rows) < 1.0;
  const double sx = (exact ? side : crop.cols) / shape.width;
  const double sy = (exact ? side : crop.rows) / shape.height;
  double cx = (crop.cols - 1) / 2.0;
  double cy = (crop.rows - 1) / 2.0;
  if (centre != nullptr) {
    const double x = centre->x - box.x;
    const double y = centre->y - box.y;
    if (std::abs(x - cx) <= kCentreSlackPx && std::abs(y - cy) <= kCentreSlackPx) {
      cx = x;
      cy = y;
    }
  }
  // Shrinking: smooth first, so that the grain of a large crop does not alias.
  if (sx > 1.25 || sy > 1.25) {
    cv::Mat smoothed;
    cv::GaussianBlur(source, smoothed, cv::Size(0, 0), 0.5 * std::sqrt(std::max(sx * sx - 1, 0.01)),
                     0.5 * std::sqrt(std::max(sy * sy - 1, 0.01)), cv::BORDER_REPLICATE);
    source = smoothed;
  }
  // Network pixel (u, v) samples the crop at (cx + (u - (W - 1) / 2) sx, ...):
  // the crop's scale, with the eye centre in the middle.
  const cv::Matx23d map(sx, 0, cx - (shape.width - 1) / 2.0 * sx, 0, sy, cy - (shape.height - 1) / 2.0 * sy);
  cv::Mat out;
  cv::warpAffine(source, out, map, cv::Size(shape.width, shape.height), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  return out;
}

GazeInput_s to_gaze_input(AlgoProcessedData& face, const EyeImageShape& left, const EyeImageShape& right) {
  GazeInput_s input;
  input.left_eye_crop = crop_of(face, EYE_SIDE_LEFT, left);
  input.right_eye_crop = crop_of(face, EYE_SIDE_RIGHT, right);
  input.head_pose = face.get_head_pose();
  return input;
}

std::shared_ptr<Assessor> Assessor::create_assessor(const std::string& modelPath,
                                                    std::shared_ptr<ReferenceSubject> references) {
  using dl_assessment::DLAssessmentFactory;
  auto reference = DLAssessmentFactory::get_assessor_from_file(modelPath, ZV_DELEGATE_XNNPACK);
  auto estimation = DLAssessmentFactory::get_assessor_from_file(modelPath, ZV_DELEGATE_FROM_METADATA);
  auto stage = std::make_shared<GazeAssessorImpl>(std::move(estimation), references, std::move(reference));
  if (references) {
    references->attach(stage);
  }
  return stage;
}

GazeAssessorImpl::GazeAssessorImpl(std::shared_ptr<dl_assessment::DLAssessor> estimation,
                                   std::shared_ptr<ReferenceSubject> references,
                                   std::shared_ptr<dl_assessment::DLAssessor> reference)
    : left_(estimation ? eye_image_shape(*estimation, "eye_left_img_square") : EyeImageShape{}),
      right_(estimation ? eye_image_shape(*estimation, "eye_right_img_square") : EyeImageShape{}),
      estimation_(std::move(estimation)),
      reference_(std::move(reference)),
      references_(references) {}

void GazeAssessorImpl::apply(std::shared_ptr<DataRecord> record) {
  const auto face = first_face_of_source_0(record);
  record->set_estimation(estimation_.estimate(to_gaze_input(*face, left_, right_)), 0);
}

std::uint32_t GazeAssessorImpl::get_number_of_references() const { return estimation_.get_number_of_references(); }

void GazeAssessorImpl::update() {
  const auto subject = references_.lock();
  if (!subject) {
    return;
  }
  std::vector<std::pair<ZvPoint2d_struct, GazeInput_s>> inputs;
  for (const auto& [target, record] : subject->get_state()) {
    if (!record) {
      throw ZvException("Reference frame without a record.", ZV_STATUS_INVALID_OBJECT);
    }
    inputs.emplace_back(target, to_gaze_input(*first_face_of_source_0(record), left_, right_));
  }
  reference_.set_refs_features(inputs);
  estimation_.set_representations(reference_.get_representations());
}

void GazeAssessorImpl::unsubscribe() {
  if (const auto subject = references_.lock()) {
    subject->detach(this);
  }
}

void GazeAssessorImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  if (!dump_.is_open()) {
    if (!open_dump_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,x,y")) return;
  }
  dump_ << record->get_record_id() << ',';
  for (std::uint64_t i = 0; i < record->get_number_of_sources(); ++i) {
    const ZvPoint2d_struct p = record->get_estimation(static_cast<std::uint32_t>(i));
    dump_ << i << ',' << p.x << ',' << p.y << ',';
  }
  dump_ << '\n';
  dump_.flush();
}

}  // namespace zolvex
