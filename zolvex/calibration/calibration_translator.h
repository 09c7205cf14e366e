#pragma once

// Adapters between processed frames and the calibration models: a record's
// face-0 gaze estimate becomes a model input, a screen point a target, and a
// model output a screen point again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "zolvex/calibration/boundary_adjustment.h"
#include "zolvex/calibration/cv_handler.h"
#include "zolvex/calibration/estimation_algorithm.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/types.h"

namespace zolvex {
class DataRecord;
}

namespace zolvex::calibration {

using Records = std::vector<std::shared_ptr<DataRecord>>;
using GroundTruths = std::vector<ZvPoint2d_struct>;

class CalibrationTranslator {
 public:
  virtual ~CalibrationTranslator() = default;

  // records[i] was taken while the user looked at groundTruths[i]. The new
  // model replaces the fitted one only when the whole fit succeeds.
  virtual void fit(Records records, GroundTruths groundTruths) = 0;
  virtual ZvPoint2d_struct predict(std::shared_ptr<DataRecord> record) = 0;
  virtual std::size_t get_model_size() const = 0;
  virtual void get_model(std::uint8_t* buffer, std::size_t size) const = 0;
  virtual bool is_fitted() const = 0;
  virtual double score(Records records, GroundTruths groundTruths) = 0;

  static std::shared_ptr<CalibrationTranslator> create_grid_calibration_translator(std::uint32_t historySize,
                                                                                   double marginX, double marginY);
  // Types 0 and 1: the polynomial model, 2: the grid model; any other:
  // status 3 "Invalid calibration type".
  static std::shared_ptr<CalibrationTranslator> load_calibration_translator_from_buffer(ZvCalibratorType_enum type,
                                                                                        const std::uint8_t* model,
                                                                                        std::size_t size);
};

template <typename TrainingSet, typename Sample>
class CalibrationTranslatorImpl : public CalibrationTranslator {
 public:
  using Model = EstimationAlgorithm<TrainingSet, Sample>;

  explicit CalibrationTranslatorImpl(std::shared_ptr<Model> model) : model_(std::move(model)) {}

  void fit(Records records, GroundTruths groundTruths) override {
    TrainingSet inputs;
    TrainingSet targets;
    transform_data(records, groundTruths, inputs, targets);
    auto fresh = make_untrained_model();
    fresh->fit(inputs, targets);
    model_ = std::move(fresh);
  }

  ZvPoint2d_struct predict(std::shared_ptr<DataRecord> record) override {
    return transform_data(model_->predict(transform_data(std::move(record))));
  }

  std::size_t get_model_size() const override { return model_->get_buffer_model_size(); }
  void get_model(std::uint8_t* buffer, std::size_t size) const override { model_->get_model_to_buffer(buffer, size); }
  bool is_fitted() const override { return model_->is_trained(); }

  double score(Records records, GroundTruths groundTruths) override {
    TrainingSet inputs;
    TrainingSet targets;
    transform_data(records, groundTruths, inputs, targets);
    return model_->score(inputs, targets);
  }

 protected:
  virtual ZvPoint2d_struct transform_data(const Sample& output) = 0;
  virtual Sample transform_data(std::shared_ptr<DataRecord> record) = 0;
  virtual Sample transform_data(const ZvPoint2d_struct& groundTruth) = 0;

  void transform_data(const Records& records, const GroundTruths& groundTruths, TrainingSet& inputs,
                      TrainingSet& targets) {
    if (records.size() != groundTruths.size()) {
      throw ZvException("Calibration failed. Data and targets' size are not equal", ZV_STATUS_INVALID_ARGUMENT);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      inputs.push_back(transform_data(records[i]));
      targets.push_back(transform_data(groundTruths[i]));
    }
  }

  // An untrained model with the settings of this translator.
  virtual std::shared_ptr<Model> make_untrained_model() const = 0;

  std::shared_ptr<Model> model_;
};

class PolyTranslator : public CalibrationTranslatorImpl<std::vector<std::vector<double>>, std::vector<double>> {
 public:
  // The system grid: order 1 with bias, seven ridge alphas, joint and
  // separate x/y models.
  PolyTranslator();
  PolyTranslator(const std::uint8_t* model, std::size_t size);

 protected:
  ZvPoint2d_struct transform_data(const std::vector<double>& output) override;
  std::vector<double> transform_data(std::shared_ptr<DataRecord> record) override;
  std::vector<double> transform_data(const ZvPoint2d_struct& groundTruth) override;
  using CalibrationTranslatorImpl::transform_data;
  std::shared_ptr<Model> make_untrained_model() const override;
};

class BoundaryAdjustmentTranslator
    : public CalibrationTranslatorImpl<std::vector<std::tuple<double, double>>, std::tuple<double, double>> {
 public:
  BoundaryAdjustmentTranslator(std::uint32_t historySize, double marginX, double marginY);
  BoundaryAdjustmentTranslator(const std::uint8_t* model, std::size_t size);

 protected:
  ZvPoint2d_struct transform_data(const std::tuple<double, double>& output) override;
  std::tuple<double, double> transform_data(std::shared_ptr<DataRecord> record) override;
  std::tuple<double, double> transform_data(const ZvPoint2d_struct& groundTruth) override;
  using CalibrationTranslatorImpl::transform_data;
  // Keeps the history size and margins, also those of a restored model.
  std::shared_ptr<Model> make_untrained_model() const override;
};

}  // namespace zolvex::calibration
