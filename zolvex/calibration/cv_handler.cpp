/*
 * Picks polynomial ridge models by cross-validation and serves predictions from the chosen ones.
 * `PolyParamGrid` expands lists of orders, alphas and separators into a list of candidate
 * scenarios. `CVHandler::fit` groups the samples by target, scores every scenario
 * leave-one-group-out, keeps the best per separator, then takes either the joint model or the X/Y
 * pair and refits it on all data. `best_` and the container's fitted matrices are shared state:
 * `predict`, `score` and `dump_model` need a prior `fit`, or a restoring constructor that loads
 * both from a JSON model.
 */
#include "zolvex/calibration/cv_handler.h"

#include <cmath>
#include <map>
#include <numeric>

#include "zolvex/calibration/json_calibrator_parser.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex::cross_validation {

namespace {

std::shared_ptr<PolyCrossValidationScenario> copy_of(const ScenarioPtr& scenario) {
  return std::make_shared<PolyCrossValidationScenario>(as_poly(scenario));
}

double mean(const std::vector<double>& values) {
  // An empty list gives 0/0, which is NaN.
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

bool all_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void throw_invalid_prediction() {
  throw ZvException("Calibrator prediction returned invalid data", ZV_STATUS_FAILURE);
}

}  // namespace

PolyParamGrid::PolyParamGrid(std::vector<int> orders, bool interactionsOnly, bool addBias,
                             std::vector<double> ridgeAlphas, std::vector<VectorSeparator> separators)
    : orders_(std::move(orders)),
      interactionsOnly_(interactionsOnly),
      addBias_(addBias),
      ridgeAlphas_(std::move(ridgeAlphas)),
      separators_(std::move(separators)) {
  create_cross_validation_strategy();
}

void PolyParamGrid::create_cross_validation_strategy() {
  // Each later loop walks only the scenarios that existed when it began, so copies made in a step
  // are not expanded again by that same step.
  for (int order : orders_) {
    scenarios_.push_back(std::make_shared<PolyCrossValidationScenario>(std::vector<double>{}, 0.0, 0.0,
                                                                       ZV_SEPARATOR_JOINT, order, false, true));
  }
  for (std::size_t i = 0, n = scenarios_.size(); i < n; ++i) {
    auto& s = dynamic_cast<PolyCrossValidationScenario&>(*scenarios_[i]);
    if (s.order <= 1) {
      continue;
    }
    // Orders of 2 and above either switch to interactions-only in place or gain an
    // interactions-only copy, so both variants are tried.
    if (interactionsOnly_) {
      s.interactions_only = true;
    } else {
      auto copy = copy_of(scenarios_[i]);
      copy->interactions_only = true;
      scenarios_.push_back(copy);
    }
  }
  for (std::size_t i = 0, n = scenarios_.size(); i < n; ++i) {
    // With bias enabled, every scenario gains a copy without bias; otherwise bias is removed in
    // place.
    if (addBias_) {
      auto copy = copy_of(scenarios_[i]);
      copy->add_bias = false;
      scenarios_.push_back(copy);
    } else {
      dynamic_cast<PolyCrossValidationScenario&>(*scenarios_[i]).add_bias = false;
    }
  }
  for (std::size_t i = 0, n = scenarios_.size(); i < n; ++i) {
    for (double alpha : ridgeAlphas_) {
      // One copy per listed alpha that differs from the scenario's own. An alpha listed twice
      // yields two identical copies.
      if (alpha != scenarios_[i]->ridge_alpha) {
        auto copy = copy_of(scenarios_[i]);
        copy->ridge_alpha = alpha;
        scenarios_.push_back(copy);
      }
    }
  }
  for (std::size_t i = 0, n = scenarios_.size(); i < n; ++i) {
    for (VectorSeparator separator : separators_) {
      // Example: separators {X, Y} on a joint scenario add two copies, tripling the list.
      if (separator != scenarios_[i]->separator) {
        auto copy = copy_of(scenarios_[i]);
        copy->separator = separator;
        scenarios_.push_back(copy);
      }
    }
  }
}

CVHandler::CVHandler(ScenarioList scenarios, std::shared_ptr<FittingAlgorithmContainer> container,
                     std::shared_ptr<CVDataHandler> dataHandler)
    : scenarios_(std::move(scenarios)), dataHandler_(std::move(dataHandler)), container_(std::move(container)) {
  // Every method dereferences both objects, so null is rejected at construction.
  if (!container_ || !dataHandler_) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
}

CVHandler::CVHandler(ScenarioList scenarios, std::shared_ptr<FittingAlgorithmContainer> container,
                     std::shared_ptr<CVDataHandler> dataHandler, const std::uint8_t* model, std::size_t size)
    : CVHandler(std::move(scenarios), std::move(container), std::move(dataHandler)) {
  // A model is parsed only when bytes are actually present.
  if (model == nullptr || size == 0) {
    throw ZvException("Invalid size or model", ZV_STATUS_INVALID_ARGUMENT);
  }
  auto parser = JsonCalibratorParser::create_json_calibrator_parser(model, size);
  best_ = parser->get_best_scenario();
  const SeparatorMats weights = parser->get_model();
  // Checked before `set_model`, so a malformed model never replaces the container's matrices.
  check_restored_model(weights);
  container_->set_model(weights);
  trained_ = true;
}

// A stored model must predict what it claims: the matrices of its
// scenarios' separators, as many rows as their feature rows of a 2-D point
// and one output column per coordinate they serve.
void CVHandler::check_restored_model(const SeparatorMats& weights) {
  if (best_.empty() && weights.empty()) {
    return;  // nothing was read; predictions fail as before any fit
  }
  // One joint scenario or an X/Y pair. The cast of index 0 and 1 relies on X and Y being
  // separators 0 and 1.
  bool valid = weights.size() == best_.size() && (best_.size() == 1 || best_.size() == 2);
  const auto models = container_->is_trained();
  for (std::size_t i = 0; valid && i < best_.size(); ++i) {
    const VectorSeparator expected = best_.size() == 1 ? ZV_SEPARATOR_JOINT : static_cast<VectorSeparator>(i);
    auto w = weights.find(expected);
    valid = best_[i]->separator == expected && w != weights.end() && models.count(expected) == 1 &&
            w->second.cols == (expected == ZV_SEPARATOR_JOINT ? 2 : 1) &&
            static_cast<std::size_t>(w->second.rows) == dataHandler_->prepare_vector_data({0.0, 0.0}, best_[i]).size();
  }
  if (!valid) {
    log::warn("Calibration model refused: its matrices do not fit its scenarios");
    throw ZvException("Invalid calibration type or model or size", ZV_STATUS_INVALID_ARGUMENT);
  }
}

GroupedSamples CVHandler::map_data(const Samples& inputs, const Samples& targets) {
  if (inputs.size() != targets.size()) {
    throw ZvException("Calibration failed. Inputs and targets sizes are not equal.", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (inputs.empty()) {
    throw ZvException("Calibration failed. No calibration data.", ZV_STATUS_INVALID_ARGUMENT);
  }
  GroupedSamples groups;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // A NaN key would break the map's ordering.
    if (!all_finite(inputs[i]) || !all_finite(targets[i])) {
      throw ZvException("Calibration failed. Calibration data holds values that are not finite.",
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    // Targets are exact keys, so samples group only when their targets are bit-for-bit equal.
    groups[targets[i]].push_back(inputs[i]);
  }
  return groups;
}

cv::Mat CVHandler::feature_row(const std::vector<double>& input, const ScenarioPtr& scenario) {
  std::vector<double> row = dataHandler_->prepare_vector_data(input, scenario);
  // `clone` copies the data out of `row`, whose buffer is freed when the function returns.
  return cv::Mat(1, static_cast<int>(row.size()), CV_64F, row.data()).clone();
}

double CVHandler::calculate_scenario_score(const ScenarioPtr& scenario, const SampleGroup& group) {
  const VectorSeparator separator = scenario->separator;
  const std::vector<double> target = scenario_target(group.first, separator);
  const int rows = static_cast<int>(group.second.size());
  cv::Mat T(rows, static_cast<int>(target.size()), CV_64F);
  cv::Mat P;
  for (int i = 0; i < rows; ++i) {
    // Samples are predicted one at a time; `P` is sized from the first prediction's column count.
    const cv::Mat out = container_->predict({{separator, feature_row(group.second[i], scenario)}})[separator];
    if (P.empty()) {
      P = cv::Mat(rows, out.cols, CV_64F);
    }
    out.row(0).copyTo(P.row(i));
    for (std::size_t c = 0; c < target.size(); ++c) {
      T.at<double>(i, static_cast<int>(c)) = target[c];
    }
  }
  return container_->score({{separator, P}}, {{separator, T}});
}

void CVHandler::fit_by_scenario(const ScenarioPtr& scenario, const GroupedSamples& groups) {
  for (const auto& group : groups) {
    cv::Mat X, Y;
    // Each group is held out in turn, so `errors` gets exactly one score per group. With a single
    // group it is also in the training set.
    dataHandler_->prepare_matrices(X, Y, scenario, groups, group, false);
    container_->fit({{scenario->separator, X}}, {{scenario->separator, Y}},
                    {{scenario->separator, scenario->ridge_alpha}});
    scenario->errors.push_back(calculate_scenario_score(scenario, group));
  }
}

ScenarioList CVHandler::calculate_best_scenario(const GroupedSamples& groups) {
  std::map<VectorSeparator, ScenarioPtr> best;
  for (const ScenarioPtr& scenario : scenarios_) {
    scenario->errors.clear();
    fit_by_scenario(scenario, groups);
    scenario->avg_error = mean(scenario->errors);
    if (std::isnan(scenario->avg_error)) {
      continue;  // never chosen
    }
    auto it = best.find(scenario->separator);
    if (it == best.end()) {
      best[scenario->separator] = scenario;
    } else if (it->second->avg_error > scenario->avg_error) {
      it->second = scenario;  // strictly better; ties keep the earlier one
    }
  }
  const auto joint = best.find(ZV_SEPARATOR_JOINT);
  const auto x = best.find(ZV_SEPARATOR_X);
  const auto y = best.find(ZV_SEPARATOR_Y);
  const bool haveSeparated = x != best.end() && y != best.end();
  if (joint != best.end() &&
      (!haveSeparated || joint->second->avg_error < x->second->avg_error + y->second->avg_error)) {
    return {joint->second};
  }
  if (haveSeparated) {
    return {x->second, y->second};
  }
  throw ZvException("Failed to calibrate", ZV_STATUS_FAILURE);
}

void CVHandler::fit(const Samples& inputs, const Samples& targets) {
  const GroupedSamples groups = map_data(inputs, targets);
  best_ = calculate_best_scenario(groups);
  for (const ScenarioPtr& scenario : best_) {
    cv::Mat X, Y;
    // With `allData` set, every group is used; the first group only supplies the matrix width.
    dataHandler_->prepare_matrices(X, Y, scenario, groups, *groups.begin(), true);
    container_->fit({{scenario->separator, X}}, {{scenario->separator, Y}},
                    {{scenario->separator, scenario->ridge_alpha}});
    scenario->avg_error = mean(scenario->errors);
  }
  print_best_scenario_log();
  trained_ = true;
}

std::vector<double> CVHandler::predict(const std::vector<double>& input) {
  SeparatorMats outputs;
  for (const ScenarioPtr& scenario : best_) {
    const VectorSeparator separator = scenario->separator;
    outputs[separator] = container_->predict({{separator, feature_row(input, scenario)}})[separator];
  }
  auto x = outputs.find(ZV_SEPARATOR_X);
  auto y = outputs.find(ZV_SEPARATOR_Y);
  // A pair answers with the first value of each prediction as x and y.
  if (x != outputs.end() && y != outputs.end()) {
    if (x->second.empty() || y->second.empty()) {
      throw_invalid_prediction();
    }
    return {x->second.at<double>(0, 0), y->second.at<double>(0, 0)};
  }
  auto joint = outputs.find(ZV_SEPARATOR_JOINT);
  // A joint model answers with every column of its single row.
  if (joint != outputs.end() && joint->second.rows == 1) {
    std::vector<double> result(static_cast<std::size_t>(joint->second.cols));
    for (int c = 0; c < joint->second.cols; ++c) {
      result[static_cast<std::size_t>(c)] = joint->second.at<double>(0, c);
    }
    return result;
  }
  throw_invalid_prediction();
}

void CVHandler::update_calibrated_mat(cv::Mat& out, const std::vector<double>& input, int row,
                                      std::size_t inputCoordinates, const ScenarioPtr& scenario) {
  // Also rejects an out-of-range row before any prediction is made.
  if (row < 0 || row >= out.rows || inputCoordinates == 0) {
    throw ZvException("Failed to update calibrated matrix.", ZV_STATUS_INVALID_ARGUMENT);
  }
  const cv::Mat prediction =
      container_->predict({{scenario->separator, feature_row(input, scenario)}})[scenario->separator];
  if (prediction.rows != 1 || prediction.cols != out.cols) {
    throw ZvException("Failed to update calibrated matrix.", ZV_STATUS_INVALID_ARGUMENT);
  }
  prediction.copyTo(out.row(row));
}

double CVHandler::score(const Samples& inputs, const Samples& targets) {
  if (best_.empty()) {
    throw_invalid_prediction();
  }
  const GroupedSamples groups = map_data(inputs, targets);
  const int rows = dataHandler_->calculate_number_of_rows(groups.begin()->first, true, groups);
  std::size_t inputCoordinates = groups.begin()->second.front().size();
  // `inputCoordinates` is passed on only to `update_calibrated_mat`, which rejects zero.
  if (best_.front()->separator != ZV_SEPARATOR_JOINT && inputCoordinates > 0) {
    inputCoordinates -= 1;
  }
  SeparatorMats inputMats, targetMats, predictionMats;
  for (const ScenarioPtr& scenario : best_) {
    const VectorSeparator separator = scenario->separator;
    const int width = separator == ZV_SEPARATOR_JOINT ? 2 : 1;
    cv::Mat in(rows, width, CV_64F), target(rows, width, CV_64F), prediction(rows, width, CV_64F);
    int row = 0;
    for (const auto& [point, estimates] : groups) {
      for (const std::vector<double>& estimate : estimates) {
        if (estimate.size() < 2 || point.size() < 2) {
          throw ZvException("Failed to update calibrated matrix.", ZV_STATUS_INVALID_ARGUMENT);
        }
        for (int c = 0; c < width; ++c) {
          // Separated models read the coordinate equal to their separator: 0 for x, 1 for y.
          const std::size_t coordinate =
              separator == ZV_SEPARATOR_JOINT ? static_cast<std::size_t>(c) : static_cast<std::size_t>(separator);
          in.at<double>(row, c) = estimate[coordinate];
          target.at<double>(row, c) = point[coordinate];
        }
        update_calibrated_mat(prediction, estimate, row, inputCoordinates, scenario);
        ++row;
      }
    }
    inputMats[separator] = in;
    targetMats[separator] = target;
    predictionMats[separator] = prediction;
  }
  // The calibrated error is stored on the chosen scenarios, while the returned value is the error
  // of the raw estimates against the targets.
  const double calibrated = container_->score(predictionMats, targetMats);
  for (const ScenarioPtr& scenario : best_) {
    scenario->avg_error = calibrated;
  }
  return container_->score(inputMats, targetMats);
}

void CVHandler::dump_model() {
  const SeparatorMats all = container_->get_model();
  SeparatorMats chosen;
  for (const ScenarioPtr& scenario : best_) {
    // Only the chosen separators' matrices are written, which is what `check_restored_model`
    // expects when the model is loaded back.
    chosen[scenario->separator] = map_at(all, scenario->separator);
  }
  auto parser = JsonCalibratorParser::create_json_calibrator_parser(chosen);
  parser->set_best_scenario(best_);
  model_ = parser->dump();
}

void CVHandler::print_best_scenario_log() {
  for (const ScenarioPtr& scenario : best_) {
    log::debug("Best scenario properties:\nAverage error: {:f}\tRidge alpha: {:f}\n", scenario->avg_error,
               scenario->ridge_alpha);
  }
}

}  // namespace zolvex::cross_validation
