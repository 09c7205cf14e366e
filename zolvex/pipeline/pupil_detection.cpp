/*
 * Locates a pupil in one eye crop with a two-class segmentation network. The constructor checks
 * that the network has a single float32 input and output with matching height and width, then
 * allocates both buffers and binds them to the assessor once. estimate fills the input in place
 * through preprocess, runs the network, and reads the output through postprocess. preprocess also
 * sets the row offset that postprocess adds back, so the two must run in that order on the same
 * crop.
 */
#include "zolvex/pipeline/pupil_detection.h"

#include <cmath>
#include <limits>

#include "zolvex/core/exception.h"

namespace zolvex {

using dl_assessment::Shape;

namespace {

constexpr const char* kSingleIo = "PupilDetector Segmentation must have a single output and single input";
constexpr const char* kShapeMismatch = "PupilDetector Segmentation input shape must be the same as output shape";
// Guards the buffer sizes against absurd shapes in a damaged model.
constexpr uint64_t kMaxElements = uint64_t{1} << 26;

// Multiplies all dimensions. A zero dimension, an overflowing product or more than 2^26 elements
// fails with the shape message.
uint64_t element_count(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (d == 0 || __builtin_mul_overflow(n, d, &n) || n > kMaxElements) {
      throw ZvException(kShapeMismatch, ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  return n;
}

[[noreturn]] void no_pupil_region() {
  throw ZvException("Pupil detection failed.", ZV_STATUS_PUPIL_DETECTION_FAILED);
}

}  // namespace

std::shared_ptr<PupilDetectionAlgorithm> PupilDetectionAlgorithm::create_pupil_detection_algorithm(
    const PupilDetectionAlgorithmConfig* config) {
  if (config == nullptr) throw ZvException("Pupil detection algorithm config in NULL.", ZV_STATUS_INVALID_OBJECT);
  if (config->type != ZV_PUPIL_DETECTOR_SEGMENTATION) {
    throw ZvException("Invalid pupil detector algorithm type.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // The downcast relies on the caller passing a segmentation config whenever type says
  // segmentation.
  return std::make_shared<PupilDetectionSegmentationAlgorithm>(
      *static_cast<const PupilDetectionSegmentationAlgorithmConfig*>(config));
}

PupilDetectionSegmentationAlgorithm::PupilDetectionSegmentationAlgorithm(
    const PupilDetectionSegmentationAlgorithmConfig& config)
    : assessor_(config.assessor), mask_threshold_(config.mask_threshold), clahe_(cv::createCLAHE(1.5, {8, 8})) {
  // A gamma of 0.8 brightens dark tones: 64 maps to about 84.4, and 255 stays 255.
  gamma_table_.create(1, 256, CV_32F);
  for (int i = 0; i < 256; ++i) {
    gamma_table_.at<float>(i) = static_cast<float>(255.0 * std::pow(i / 255.0, 0.8));
  }
  if (!assessor_) throw ZvException("Pupil detection algorithm has no network.", ZV_STATUS_INVALID_OBJECT);

  const auto inputs = assessor_->get_input_features_names();
  const auto outputs = assessor_->get_output_features_names();
  if (inputs.size() != 1 || outputs.size() != 1) throw ZvException(kSingleIo, ZV_STATUS_INVALID_ARGUMENT);
  const Shape in = assessor_->get_feature_shape(inputs[0]);
  const Shape out = assessor_->get_feature_shape(outputs[0]);
  if (in.size() < out.size()) throw ZvException(kShapeMismatch, ZV_STATUS_INVALID_ARGUMENT);
  // Post-processing reads the output as an H x W two-channel image of the
  // input's H and W, and only H x W floats of input are written: anything
  // else would read past the buffer or feed stale values.
  const size_t n = in.size();
  const size_t m = out.size();
  // Example: input {1, 64, 96, 1} and output {1, 64, 96, 2} pass: one channel in, two channels
  // out, and the same height and width.
  if (n < 3 || in[n - 1] != 1 || out[m - 1] != 2 || out[m - 3] != in[n - 3] || out[m - 2] != in[n - 2]) {
    throw ZvException(kShapeMismatch, ZV_STATUS_INVALID_ARGUMENT);
  }
  if (assessor_->get_feature_dtype(inputs[0]) != ZV_DTYPE_FLOAT32 ||
      assessor_->get_feature_dtype(outputs[0]) != ZV_DTYPE_FLOAT32) {
    throw ZvException("PupilDetector Segmentation features must be float32", ZV_STATUS_INVALID_ARGUMENT);
  }
  const uint64_t inCount = element_count(in);
  const uint64_t outCount = element_count(out);
  // Continuing the example: 6144 input elements equal 64 * 96, and 12288 output elements are twice
  // that. A batch of 2 gives 12288 input elements and fails.
  if (in[n - 3] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
      in[n - 2] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
      inCount != in[n - 3] * in[n - 2] || outCount != 2 * inCount) {
    // A batch above 1 would leave most of both buffers unused.
    throw ZvException(kShapeMismatch, ZV_STATUS_INVALID_ARGUMENT);
  }
  input_height_ = static_cast<int32_t>(in[n - 3]);
  input_width_ = static_cast<int32_t>(in[n - 2]);
  input_.assign(inCount, 0.f);
  output_.assign(outCount, 0.f);
  // The assessor keeps these pointers, so input_ and output_ must never be resized after this.
  assessor_->set_feature_data_ptr(inputs[0], input_.data(), input_.size() * sizeof(float), in, ZV_DTYPE_FLOAT32);
  assessor_->set_feature_data_ptr(outputs[0], output_.data(), output_.size() * sizeof(float), out, ZV_DTYPE_FLOAT32);
}

std::vector<float> PupilDetectionSegmentationAlgorithm::estimate(const cv::Mat& eyeCrop) {
  const cv::Mat region = preprocess(eyeCrop);
  assessor_->invoke();
  return postprocess(region.size());
}

cv::Mat PupilDetectionSegmentationAlgorithm::preprocess(const cv::Mat& eyeCrop) {
  // An empty or non-2-D crop counts as a detection failure.
  if (eyeCrop.empty() || eyeCrop.dims != 2) no_pupil_region();
  const int rows = eyeCrop.rows;
  y_offset_ = rows / 8;
  x_offset_ = 0;
  // Drops an eighth of the rows, rounded down, at the top and at the bottom: a 40-row crop keeps
  // rows 5 to 34. Below 8 rows nothing is dropped.
  const cv::Mat region = eyeCrop(cv::Rect(0, y_offset_, eyeCrop.cols, rows - 2 * (rows / 8)));

  cv::Mat grey;
  switch (region.channels()) {
    case 1: grey = region; break;
    case 3: cv::cvtColor(region, grey, cv::COLOR_BGR2GRAY); break;
    case 4: cv::cvtColor(region, grey, cv::COLOR_BGRA2GRAY); break;
    default: throw ZvException("Pupil detection needs a grey or BGR eye crop.", ZV_STATUS_INVALID_ARGUMENT);
  }
  cv::Mat grey8;
  // cv::LUT needs 8-bit input; deeper values saturate at 255.
  grey.convertTo(grey8, CV_8U, 1.0, 0.0);

  scale_x_ = static_cast<float>(region.cols) / static_cast<float>(input_width_);
  scale_y_ = static_cast<float>(region.rows) / static_cast<float>(input_height_);

  cv::Mat gammaF;
  // With a float table, LUT gives float values, which are rounded back to 8 bits for CLAHE.
  cv::LUT(grey8, gamma_table_, gammaF);
  cv::Mat gamma8;
  gammaF.convertTo(gamma8, CV_8U);
  cv::Mat equalised;
  // CLAHE with clip limit 1.5 over an 8 x 8 tile grid.
  clahe_->apply(gamma8, equalised);

  cv::Mat asFloat;
  equalised.convertTo(asFloat, CV_32F, 1.0, 0.0);
  cv::Mat resized;
  cv::resize(asFloat, resized, cv::Size(input_width_, input_height_), 0, 0, cv::INTER_LINEAR);
  cv::Mat networkInput(input_height_, input_width_, CV_32F, input_.data());
  resized.copyTo(networkInput);  // same size and type: writes in place
  return region;
}

std::vector<float> PupilDetectionSegmentationAlgorithm::postprocess(const cv::Size& regionSize) const {
  // Wraps output_ without copying, as H x W two-channel floats matching the checked output shape.
  const cv::Mat logits(input_height_, input_width_, CV_32FC2, const_cast<float*>(output_.data()));
  cv::Mat back;
  // An explicit size: scaling by the factors can round one pixel off.
  cv::resize(logits, back, regionSize, 0, 0, cv::INTER_LINEAR);
  cv::Mat channels[2];
  cv::split(back, channels);

  // 1 / (1 + exp(c0 - c1)) is the softmax of channel 1 without the
  // overflow of exp(c1) for large logits.
  cv::Mat e;
  cv::exp(channels[0] - channels[1], e);
  cv::Mat probability;
  cv::divide(1.0, 1.0 + e, probability);
  cv::Mat mask;
  // Pixels with probability above mask_threshold_ become 255. At 0.5 that means channel 1 exceeds
  // channel 0.
  cv::compare(probability, static_cast<double>(mask_threshold_), mask, cv::CMP_GT);

  const std::vector<float> none{0.f, 0.f, 0.f};
  const cv::Moments m = cv::moments(mask, true);
  // An empty mask means no pupil, so three zeros are returned.
  if (m.m00 <= 0.0) return none;
  const int cx = static_cast<int>(m.m10 / m.m00);
  // The centroid is truncated to whole pixels.
  const int cy = static_cast<int>(m.m01 / m.m00);

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  const std::vector<cv::Point>* around = nullptr;
  for (const auto& contour : contours) {
    // Uses the first contour that holds the centroid strictly inside. A centroid on an edge or in
    // a gap between regions finds none.
    if (cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)), false) > 0) {
      around = &contour;
      break;
    }
  }
  // fitEllipse needs at least five points.
  if (around == nullptr || around->size() < 5) return none;

  const cv::RotatedRect fitted = cv::fitEllipse(*around);
  // Collinear points give a degenerate fit that cannot be drawn.
  if (!std::isfinite(fitted.center.x) || !std::isfinite(fitted.center.y) || !std::isfinite(fitted.size.width) ||
      !std::isfinite(fitted.size.height) || fitted.size.width <= 0.f || fitted.size.height <= 0.f) {
    return none;
  }
  cv::Mat ellipse = cv::Mat::zeros(mask.size(), CV_8U);
  cv::ellipse(ellipse, fitted, cv::Scalar(255), -1, -1);
  // Confidence is the intersection over union of the filled ellipse and the whole mask, between 0
  // and 1.
  const double unionCount = cv::countNonZero(ellipse | mask);
  const double overlap = unionCount > 0 ? cv::countNonZero(ellipse & mask) / unionCount : 0.0;
  // Adding the offsets gives the centre in the crop's coordinates, not in the trimmed region's.
  return {fitted.center.x + static_cast<float>(x_offset_), fitted.center.y + static_cast<float>(y_offset_),
          static_cast<float>(overlap)};
}

}  // namespace zolvex
