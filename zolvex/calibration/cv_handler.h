#pragma once

// Cross-validated selection of the polynomial calibration model. The grid
// lists candidate scenarios; the handler scores each by leaving one target
// point out at a time, keeps the best per separator, takes the joint model
// when it beats the separated pair, refits the choice on every sample and
// then predicts calibrated points with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zolvex/calibration/cv_data_handler.h"
#include "zolvex/calibration/cv_scenario.h"
#include "zolvex/calibration/estimation_algorithm.h"
#include "zolvex/calibration/fitting_algorithm.h"

namespace zolvex::cross_validation {

class ParamGrid {
 public:
  virtual ~ParamGrid() = default;
  // The scenario objects are shared, the list is a copy.
  virtual ScenarioList get_cv_strategy() = 0;
};

// Scenarios in a fixed order: orders, then interaction variants, then the
// no-bias copies, then one copy per further ridge alpha, then one copy per
// further separator, each step appending to the list. The system grid
// ({1}, false, true, {10, 1, 0, 0.1, 0.01, 0.001, 0.0001}, {2, 0, 1}) gives
// 42 scenarios: joint with bias at α 0, joint without bias at α 0, the
// other alphas with and without bias, then the x and y copies of each.
class PolyParamGrid : public ParamGrid {
 public:
  PolyParamGrid(std::vector<int> orders, bool interactionsOnly, bool addBias, std::vector<double> ridgeAlphas,
                std::vector<VectorSeparator> separators);
  ScenarioList get_cv_strategy() override { return scenarios_; }
  // Runs the build steps again over the current list.
  void create_cross_validation_strategy();

 private:
  ScenarioList scenarios_;
  std::vector<int> orders_;
  bool interactionsOnly_;
  bool addBias_;
  std::vector<double> ridgeAlphas_;
  std::vector<VectorSeparator> separators_;
};

using Samples = std::vector<std::vector<double>>;

class CVHandler : public EstimationAlgorithm<Samples, std::vector<double>> {
 public:
  CVHandler(ScenarioList scenarios, std::shared_ptr<FittingAlgorithmContainer> container,
            std::shared_ptr<CVDataHandler> dataHandler);
  // A trained handler from a stored polynomial document. Null or empty:
  // status 3 "Invalid size or model"; a document whose matrices do not fit
  // its scenarios: status 3 "Invalid calibration type or model or size".
  CVHandler(ScenarioList scenarios, std::shared_ptr<FittingAlgorithmContainer> container,
            std::shared_ptr<CVDataHandler> dataHandler, const std::uint8_t* model, std::size_t size);

  // inputs[i] was recorded for targets[i]. No samples, lists of different
  // lengths or values that are not finite: status 3. Fold errors start empty
  // on every fit.
  void fit(const Samples& inputs, const Samples& targets) override;
  // Before a fit: status 6 "Calibrator prediction returned invalid data".
  std::vector<double> predict(const std::vector<double>& input) override;
  // Returns the mean squared error of the uncalibrated inputs and writes the
  // calibrated one into the chosen scenarios' avg_error.
  double score(const Samples& inputs, const Samples& targets) override;

  // One joint scenario, or the x and y scenarios in that order.
  ScenarioList get_best_scenarios() const { return best_; }

 private:
  void dump_model() override;
  virtual void print_best_scenario_log();

  GroupedSamples map_data(const Samples& inputs, const Samples& targets);
  void fit_by_scenario(const ScenarioPtr& scenario, const GroupedSamples& groups);
  double calculate_scenario_score(const ScenarioPtr& scenario, const SampleGroup& group);
  ScenarioList calculate_best_scenario(const GroupedSamples& groups);
  void update_calibrated_mat(cv::Mat& out, const std::vector<double>& input, int row, std::size_t inputCoordinates,
                             const ScenarioPtr& scenario);
  cv::Mat feature_row(const std::vector<double>& input, const ScenarioPtr& scenario);
  void check_restored_model(const SeparatorMats& weights);

  ScenarioList scenarios_;
  std::shared_ptr<CVDataHandler> dataHandler_;
  ScenarioList best_;
  std::shared_ptr<FittingAlgorithmContainer> container_;
};

}  // namespace zolvex::cross_validation
