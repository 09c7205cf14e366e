/*
 * Builds and runs the two blink stages. The detector factory accepts only the TFLite assessor. The
 * constructor checks the model's input and output types and shapes once, so network_value can
 * later bind a resized grey float crop and a 4-byte result with no further size checks.
 * apply_on_source runs the network on the left and then the right eye crop of each face and stores
 * one minus the network value. The validator compares the first face of each format against an
 * atomic threshold that update() refreshes from its subject. Each dump opens its CSV on first use
 * under its own mutex and appends a line per face.
 */
#include "zolvex/pipeline/blink_detection.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

using dl_assessment::DLAssessor;
using dl_assessment::Shape;

namespace {

// Left comes first, so a missing right crop throws only after the left probability has been
// stored.
constexpr EyeSide_enum kSides[] = {EYE_SIDE_LEFT, EYE_SIDE_RIGHT};

[[noreturn]] void unusable_model(const std::string& why) {
  throw ZvException("Blink model not usable: " + why, ZV_STATUS_INVALID_ARGUMENT);
}

// Multiplies every dimension with an overflow check; an empty shape gives 1. Example: {1,64,64,1}
// gives 4096.
uint64_t element_count(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) unusable_model("feature too large");
  }
  return n;
}

void open_csv(std::ofstream& stream, const std::string& path, const char* header) {
  if (open_dump_csv(stream, path, header)) stream.flush();
}

}  // namespace

std::shared_ptr<BlinkDetectorDataAction> BlinkDetectorDataAction::create_blink_detector(AssessorType_enum type,
                                                                                        std::string modelPath) {
  // Any other assessor type throws before the model file is touched.
  if (type != ZV_ASSESSOR_TFLITE) {
    throw ZvException("Assesor type is not supported : " + std::to_string(static_cast<uint32_t>(type)),
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  return std::make_shared<BlinkDetectorDataActionImpl>(
      dl_assessment::DLAssessmentFactory::get_assessor_from_file(modelPath, ZV_DELEGATE_FROM_METADATA));
}

BlinkDetectorDataActionImpl::BlinkDetectorDataActionImpl(std::shared_ptr<DLAssessor> assessor)
    : assessor_(std::move(assessor)) {
  if (!assessor_) throw ZvException("Blink detector has no network.", ZV_STATUS_INVALID_OBJECT);
  // Checked here so that binding a 4-byte result or a grey float image can
  // never meet a wider tensor.
  const auto inputs = assessor_->get_input_features_names();
  if (std::find(inputs.begin(), inputs.end(), kInputName) == inputs.end()) {
    unusable_model(std::string("no input ") + kInputName);
  }
  const Shape in = assessor_->get_feature_shape(kInputName);
  // The element count must equal height times width, taken from the third- and second-last
  // dimensions, so all other dimensions must multiply to 1. Example: {1,64,64,1} passes (4096 =
  // 64*64); {1,64,64,3} fails (12288). The size check runs first, so a shape under three
  // dimensions is never indexed.
  if (assessor_->get_feature_dtype(kInputName) != ZV_DTYPE_FLOAT32 || in.size() < 3 ||
      element_count(in) != in[in.size() - 3] * in[in.size() - 2] || element_count(in) == 0) {
    unusable_model(std::string(kInputName) + " must be one float32 image channel");
  }
  const auto outputs = assessor_->get_output_features_names();
  // Exactly one output holding one float, matching the single float that network_value binds.
  if (outputs.size() != 1 || assessor_->get_feature_dtype(outputs[0]) != ZV_DTYPE_FLOAT32 ||
      element_count(assessor_->get_feature_shape(outputs[0])) != 1) {
    unusable_model("needs one output of one float32 value");
  }
}

void BlinkDetectorDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum, std::uint32_t, const auto& face) {
    for (EyeSide_enum side : kSides) {
      const BoundingBoxCrop crop = face->get_eye_crop(side);
      // A face without a crop aborts the whole source, so the eye-crop stages must run before this
      // one.
      if (!crop.crop) throw ZvException("Eye crop is missing.", ZV_STATUS_INVALID_ARGUMENT);
      const float x = network_value(*crop.crop);
      // Example: a network value of 0.9 is stored as a blink probability of 0.1.
      face->set_eye_blink_probability(side, 1.0f - x);
    }
  });
}

float BlinkDetectorDataActionImpl::network_value(const ZvImage_struct& image) {
  std::lock_guard lock(network_mutex_);
  // Clears the kept images on every exit, including a throw from bind_image or invoke. The images
  // must live until invoke finishes, because the assessor receives only a pointer to their pixels.
  struct Release {
    std::vector<cv::Mat>& images;
    ~Release() { images.clear(); }
  } release{kept_images_};
  // Only the input named kInputName is bound; any other input is left as it was.
  for (const std::string& name : assessor_->get_input_features_names()) {
    if (name == kInputName) bind_image(name, image);
  }
  float result = 0.f;
  for (const std::string& name : assessor_->get_output_features_names()) {
    assessor_->set_feature_data_ptr(name, &result, sizeof result, assessor_->get_feature_shape(name), ZV_DTYPE_FLOAT32);
  }
  assessor_->invoke();
  return result;
}

void BlinkDetectorDataActionImpl::bind_image(const std::string& name, const ZvImage_struct& image) {
  if (image.format != ZV_IMAGE_FORMAT_BGR && image.format != ZV_IMAGE_FORMAT_Y8) {
    throw ZvException("Blink filter does not support this image format: " +
                          std::to_string(static_cast<int>(image.format)),
                      ZV_STATUS_FAILURE);
  }
  if (image.width == 0 || image.height == 0) throw ZvException("Eye crop is empty.", ZV_STATUS_INVALID_ARGUMENT);
  const cv::Mat view = opencv_utils::to_cv_mat(image);
  cv::Mat grey;
  // BGR is reduced to one grey channel. Y8 is used through the same view without conversion.
  if (image.format == ZV_IMAGE_FORMAT_BGR) {
    cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = view;
  }
  cv::Mat asFloat;
  // Scale 1 and offset 0 keep the pixel values in 0..255; no normalisation is applied here.
  grey.convertTo(asFloat, CV_32F, 1.0, 0.0);
  const Shape shape = assessor_->get_feature_shape(name);
  // Uses the same layout the constructor checked. Example: {1,64,64,1} resizes the crop to 64x64.
  const int height = static_cast<int>(shape[shape.size() - 3]);
  const int width = static_cast<int>(shape[shape.size() - 2]);
  cv::Mat resized;
  cv::resize(asFloat, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  kept_images_.push_back(resized);
  assessor_->set_feature_data_ptr(name, resized.data, resized.total() * resized.elemSize(), shape,
                                  assessor_->get_feature_dtype(name));
}

void BlinkDetectorDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  // The CSV opens on the first call with that call's folder; folders passed in later calls are
  // ignored.
  std::lock_guard lock(dump_mutex_);
  if (!dump_.is_open()) {
    open_csv(dump_, folder + "/" + get_name() + ".csv",
             "record_id,source_id,format,face_id,l_eye_probability,r_eye_probability,");
  }
  write_face_line(dump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& face) {
    dump_ << face->get_eye_blink_probability(EYE_SIDE_LEFT) << ',' << face->get_eye_blink_probability(EYE_SIDE_RIGHT)
          << ',';
  });
}

std::shared_ptr<BlinkValidator> BlinkValidator::create_blink_validator(std::shared_ptr<Subject<double>> threshold) {
  auto validator = std::make_shared<BlinkValidatorImpl>(threshold);
  if (threshold) threshold->attach(validator);
  return validator;
}

BlinkValidatorImpl::BlinkValidatorImpl(std::shared_ptr<Subject<double>> threshold) : subject_(threshold) {}

void BlinkValidatorImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  // Read once, so every format in this call is tested against the same value even if update() runs
  // at the same time.
  const double threshold = threshold_.load();
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    const auto faces = record->get_algo_data(source, format);
    // A record with no faces in any format passes.
    if (faces.empty()) continue;
    // Only the first face in the map's order is checked. The comparison is strict: with a
    // threshold of 0.5, a probability of 0.5 passes and 0.51 throws. The left eye is checked
    // first, so the message names the left eye when both eyes exceed the threshold.
    const auto& first = faces.begin()->second;
    if (static_cast<double>(first->get_eye_blink_probability(EYE_SIDE_LEFT)) > threshold) {
      throw ZvException("Detected a blink in left eye.Proceeding to next frame.", ZV_STATUS_BLINK_DETECTED);
    }
    if (static_cast<double>(first->get_eye_blink_probability(EYE_SIDE_RIGHT)) > threshold) {
      throw ZvException("Detected a blink in right eye.Proceeding to next frame.", ZV_STATUS_BLINK_DETECTED);
    }
  }
}

void BlinkValidatorImpl::update() {
  // Once the subject is gone, the last threshold is kept.
  if (auto subject = subject_.lock()) threshold_.store(subject->get_state());
}

void BlinkValidatorImpl::unsubscribe() {
  if (auto subject = subject_.lock()) subject->detach(this);
}

void BlinkValidatorImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dump_mutex_);
  if (!dump_.is_open()) {
    open_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,format,face_id,probability_threshold,");
  }
  // Writes the threshold at dump time, which may differ from the one used in apply_on_source.
  write_face_line(dump_, *record,
                  [&](std::uint32_t, ZvImageFormat_enum, const auto&) { dump_ << threshold_.load() << ','; });
}

}  // namespace zolvex
