#pragma once

// Turns calibration samples into polynomial feature rows and into the design
// and target matrices of one cross-validation fold.

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "zolvex/calibration/cv_scenario.h"

namespace zolvex::cross_validation {

// Target point (lexicographic order) -> the estimates recorded for it, in
// recording order.
using GroupedSamples = std::map<std::vector<double>, std::vector<std::vector<double>>>;
using SampleGroup = std::pair<std::vector<double>, std::vector<std::vector<double>>>;
using ScenarioPtr = std::shared_ptr<CrossValidationScenario>;

class CVDataHandler {
 public:
  virtual ~CVDataHandler() = default;

  // X and Y of one fold: every group but the held-out one (all of them when
  // allData is set or when there is only one group). Separated scenarios get
  // one target column (x for separator 0, y for 1), the joint one every
  // column. X has as many columns as the held-out group's first feature row;
  // a sample whose row differs in length fails with status 3.
  virtual void prepare_matrices(cv::Mat& X, cv::Mat& Y, const ScenarioPtr& scenario, const GroupedSamples& groups,
                                const SampleGroup& heldOut, bool allData);
  virtual std::vector<double> prepare_vector_data(const std::vector<double>& point, const ScenarioPtr& scenario) = 0;
  // One group: the held-out target's own count (std::out_of_range when it is
  // not that group). Otherwise the other groups' counts, plus its own with
  // allData.
  virtual int calculate_number_of_rows(const std::vector<double>& heldOutTarget, bool allData,
                                       const GroupedSamples& groups) = 0;
  virtual int calculate_number_of_columns(std::size_t inputCoordinates, const ScenarioPtr& scenario) = 0;
  virtual void add_data_to_target_mat(cv::Mat& Y, const std::vector<double>& target, unsigned count,
                                      unsigned firstRow) = 0;
  virtual void add_data_to_input_mat(cv::Mat& X, const std::vector<std::vector<double>>& inputs,
                                     const ScenarioPtr& scenario, unsigned firstRow) = 0;
};

class CVPolyDataHandler : public CVDataHandler {
 public:
  // Coordinates (separator 0 keeps x only, 1 keeps y only), then for order ≥ 2
  // the products v[i]·v[j] (i ≤ j, i < j when interactions only) of every
  // coordinate, then 1.0 when the scenario adds a bias.
  std::vector<double> prepare_vector_data(const std::vector<double>& point, const ScenarioPtr& scenario) override;
  int calculate_number_of_rows(const std::vector<double>& heldOutTarget, bool allData,
                               const GroupedSamples& groups) override;
  // The count the feature-row layout gives for order 1 and for joint order 2;
  // the matrices are sized from the feature rows themselves.
  int calculate_number_of_columns(std::size_t inputCoordinates, const ScenarioPtr& scenario) override;
  void add_data_to_target_mat(cv::Mat& Y, const std::vector<double>& target, unsigned count,
                              unsigned firstRow) override;
  void add_data_to_input_mat(cv::Mat& X, const std::vector<std::vector<double>>& inputs, const ScenarioPtr& scenario,
                             unsigned firstRow) override;
  // Appends the products of step 2 of the feature row to out.
  void mul_each_member(const std::vector<double>& point, std::vector<double>& out, const ScenarioPtr& scenario);
};

// The polynomial fields of a scenario; status 3 for a scenario of another kind.
const PolyCrossValidationScenario& as_poly(const ScenarioPtr& scenario);

// The target columns a scenario is fitted on: x for separator 0, y for 1,
// every coordinate for the joint model.
std::vector<double> scenario_target(const std::vector<double>& target, VectorSeparator separator);

}  // namespace zolvex::cross_validation
