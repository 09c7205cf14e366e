#pragma once

// One candidate calibration model (a scenario) of the cross-validated
// selection: which input coordinates it uses, its regularisation and, for
// the polynomial kind, the shape of its feature row.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zolvex::cross_validation {

enum VectorSeparator : std::int32_t {
  ZV_SEPARATOR_X = 0,      // first coordinate only: the separated x model
  ZV_SEPARATOR_Y = 1,      // second coordinate only: the separated y model
  ZV_SEPARATOR_JOINT = 2,  // both coordinates
};

struct CrossValidationScenario {
  CrossValidationScenario() = default;
  CrossValidationScenario(std::vector<double> errors, double avgError, double ridgeAlpha, VectorSeparator separator)
      : errors(std::move(errors)), avg_error(avgError), ridge_alpha(ridgeAlpha), separator(separator) {}
  // Polymorphic only so that readers can check the kind they were handed.
  virtual ~CrossValidationScenario() = default;

  std::vector<double> errors;  // one per cross-validation fold
  double avg_error = 0.0;
  double ridge_alpha = 0.0;
  VectorSeparator separator = ZV_SEPARATOR_JOINT;
};

struct PolyCrossValidationScenario : CrossValidationScenario {
  PolyCrossValidationScenario(std::vector<double> errors, double avgError, double ridgeAlpha, VectorSeparator separator,
                              std::int32_t order, bool interactionsOnly, bool addBias)
      : CrossValidationScenario(std::move(errors), avgError, ridgeAlpha, separator),
        order(order),
        interactions_only(interactionsOnly),
        add_bias(addBias) {}

  std::int32_t order = 1;
  bool interactions_only = false;
  bool add_bias = true;
};

using ScenarioList = std::vector<std::shared_ptr<CrossValidationScenario>>;

}  // namespace zolvex::cross_validation
