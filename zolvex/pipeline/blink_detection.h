#pragma once

// Blink stages. The detector runs the eye-open network on both eye crops of
// every face and stores a blink probability (1 - open score) per eye. The
// validator refuses a frame (status 14) when the first face of a source has
// an eye above the blink threshold; the threshold follows a Subject<double>.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/data_action.h"
#include "zolvex/core/observer.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/dl_assessment.h"

namespace zolvex {

class ZV_API BlinkDetectorDataAction : public DataAction {
 public:
  // Only ZV_ASSESSOR_TFLITE; the model's delegate comes from its metadata.
  static std::shared_ptr<BlinkDetectorDataAction> create_blink_detector(AssessorType_enum type,
                                                                        std::string modelPath);
};

class ZV_API BlinkDetectorDataActionImpl : public BlinkDetectorDataAction {
 public:
  static constexpr const char* kInputName = "eye_left_img_square";

  // The model must have the float32 input kInputName of one channel and one
  // float32 output of one value (status 3 otherwise).
  explicit BlinkDetectorDataActionImpl(std::shared_ptr<dl_assessment::DLAssessor> assessor);

  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "blink_detector"; }
  StageContract contract() const override { return {FaceResult::kEyeCrops, FaceResult::kBlink}; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 private:
  float network_value(const ZvImage_struct& image);
  void bind_image(const std::string& name, const ZvImage_struct& image);

  std::shared_ptr<dl_assessment::DLAssessor> assessor_;
  // The parallel face pipeline runs sources at once on this one stage; the
  // network and the kept images serve one call at a time.
  std::mutex network_mutex_;
  std::vector<cv::Mat> kept_images_;
  std::ofstream dump_;
  std::mutex dump_mutex_;
};

class ZV_API BlinkValidator : public DataAction {
 public:
  // Attached to the subject when there is one; keeps 0.5 otherwise.
  static std::shared_ptr<BlinkValidator> create_blink_validator(std::shared_ptr<Subject<double>> threshold);
};

class ZV_API BlinkValidatorImpl : public BlinkValidator, public Observer {
 public:
  explicit BlinkValidatorImpl(std::shared_ptr<Subject<double>> threshold);

  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "blink_validator"; }
  StageContract contract() const override { return {FaceResult::kBlink, FaceResult::kNone}; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  void update() override;
  void unsubscribe() override;

 private:
  std::atomic<double> threshold_{0.5};
  // Weak: the subject holds this observer.
  std::weak_ptr<Subject<double>> subject_;
  std::ofstream dump_;
  std::mutex dump_mutex_;
};

}  // namespace zolvex
