#pragma once

// Pupil finder for one eye crop: a two-class segmentation network run on a
// contrast-normalised grey version of the crop, an ellipse fitted to the
// mask region around the mask's centre of mass, and the ellipse/mask
// overlap (IoU) as confidence.
//
// One instance owns its network buffers (bound once at construction) and
// its CLAHE object, so it serves one caller at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zolvex/core/export.h"
#include "zolvex/pipeline/dl_assessment.h"

namespace zolvex {

enum PupilDetectorType : uint32_t {
  ZV_PUPIL_DETECTOR_SEGMENTATION = 512,
};

struct PupilDetectionAlgorithmConfig {
  PupilDetectorType type = ZV_PUPIL_DETECTOR_SEGMENTATION;
};

// Passed wherever the type is ZV_PUPIL_DETECTOR_SEGMENTATION.
struct PupilDetectionSegmentationAlgorithmConfig : PupilDetectionAlgorithmConfig {
  std::shared_ptr<dl_assessment::DLAssessor> assessor;
  float mask_threshold = 0.5f;
};

class ZV_API PupilDetectionAlgorithm {
 public:
  virtual ~PupilDetectionAlgorithm() = default;
  // {x, y, confidence} in crop pixels; {0, 0, 0} when no pupil is found.
  virtual std::vector<float> estimate(const cv::Mat& eyeCrop) = 0;
  virtual PupilDetectorType get_type() const = 0;

  static std::shared_ptr<PupilDetectionAlgorithm> create_pupil_detection_algorithm(
      const PupilDetectionAlgorithmConfig* config);
};

class ZV_API PupilDetectionSegmentationAlgorithm : public PupilDetectionAlgorithm {
 public:
  explicit PupilDetectionSegmentationAlgorithm(const PupilDetectionSegmentationAlgorithmConfig& config);

  std::vector<float> estimate(const cv::Mat& eyeCrop) override;
  PupilDetectorType get_type() const override { return ZV_PUPIL_DETECTOR_SEGMENTATION; }

 private:
  cv::Mat preprocess(const cv::Mat& eyeCrop);
  std::vector<float> postprocess(const cv::Size& regionSize) const;

  std::shared_ptr<dl_assessment::DLAssessor> assessor_;
  float scale_x_ = 0.f;
  float scale_y_ = 0.f;
  int32_t input_height_ = -1;
  int32_t input_width_ = -1;
  int32_t y_offset_ = 0;
  int32_t x_offset_ = 0;
  float mask_threshold_;
  cv::Ptr<cv::CLAHE> clahe_;
  std::vector<float> input_;
  std::vector<float> output_;
  cv::Mat gamma_table_;  // 1 x 256 floats
};

}  // namespace zolvex
