/*
 * Turns grouped calibration samples into the design matrix X and the target matrix Y of one
 * cross-validation fold. `prepare_matrices` sizes both matrices from the held-out group's first
 * feature row and its target. It then walks the groups in map order, writing each included group's
 * target into consecutive Y rows and its feature rows into the same X rows. `CVPolyDataHandler`
 * defines the feature row: the kept coordinates, pairwise products for order 2 and above, and an
 * optional bias. `as_poly` gates every scenario access and rejects scenarios of another kind.
 */
#include "zolvex/calibration/cv_data_handler.h"

#include "zolvex/core/exception.h"

namespace zolvex::cross_validation {

const PolyCrossValidationScenario& as_poly(const ScenarioPtr& scenario) {
  // `dynamic_cast` returns null for a scenario that is not a `PolyCrossValidationScenario`, which
  // is turned into status 3.
  const auto* poly = dynamic_cast<const PolyCrossValidationScenario*>(scenario.get());
  if (poly == nullptr) {
    throw ZvException("Invalid cross-validation scenario.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return *poly;
}

std::vector<double> scenario_target(const std::vector<double>& target, VectorSeparator separator) {
  if (separator == ZV_SEPARATOR_JOINT) {
    return target;
  }
  // Only the X and Y separators reach this point; X reads column 0 and Y column 1.
  const std::size_t column = separator == ZV_SEPARATOR_X ? 0 : 1;
  if (column >= target.size()) {
    throw ZvException("Invalid calibration target size.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return {target[column]};
}

void CVDataHandler::prepare_matrices(cv::Mat& X, cv::Mat& Y, const ScenarioPtr& scenario, const GroupedSamples& groups,
                                     const SampleGroup& heldOut, bool allData) {
  // The first held-out sample is the only source of the matrix width, so a group without samples
  // cannot size X.
  if (heldOut.second.empty()) {
    throw ZvException("Invalid calibration data: a target without samples.", ZV_STATUS_INVALID_ARGUMENT);
  }
  const std::size_t columns = prepare_vector_data(heldOut.second.front(), scenario).size();
  // Must agree with the rows the loop below fills, since the target and input writers throw on
  // overflow. Example: groups of 4, 5 and 6 samples with the 5-sample group held out give 10 rows.
  const int rows = calculate_number_of_rows(heldOut.first, allData, groups);
  const std::size_t targetColumns = scenario_target(heldOut.first, scenario->separator).size();
  X = cv::Mat(rows, static_cast<int>(columns), CV_64F);
  Y = cv::Mat(rows, static_cast<int>(targetColumns), CV_64F);
  unsigned row = 0;
  for (const auto& [target, inputs] : groups) {
    // The single-group case matches `calculate_number_of_rows`, which counts the lone group even
    // when it is held out.
    if (target != heldOut.first || allData || groups.size() == 1) {
      const std::vector<double> y = scenario_target(target, scenario->separator);
      if (y.size() != targetColumns) {
        throw ZvException("Invalid calibration data: targets of different sizes.", ZV_STATUS_INVALID_ARGUMENT);
      }
      add_data_to_target_mat(Y, y, static_cast<unsigned>(inputs.size()), row);
      add_data_to_input_mat(X, inputs, scenario, row);
      // Groups fill consecutive row blocks in map order, so Y and X rows stay paired.
      row += static_cast<unsigned>(inputs.size());
    }
  }
}

std::vector<double> CVPolyDataHandler::prepare_vector_data(const std::vector<double>& point,
                                                           const ScenarioPtr& scenario) {
  const PolyCrossValidationScenario& s = as_poly(scenario);
  // Example with point (2,3), order 2, no interactions-only and a bias: the joint row is
  // [2,3,4,6,9,1]. With separator X it is [2,4,6,9,1], because the products come from the full
  // point, not from the trimmed row.
  std::vector<double> row = point;
  if (point.size() >= 2) {
    if (s.separator == ZV_SEPARATOR_X) {
      row.erase(row.begin() + 1);
    } else if (s.separator == ZV_SEPARATOR_Y) {
      row.erase(row.begin());
    }
  }
  // Any order from 2 upward appends the same pairwise products.
  if (s.order >= 2 && !point.empty()) {
    mul_each_member(point, row, scenario);
  }
  if (s.add_bias) {
    row.push_back(1.0);
  }
  return row;
}

void CVPolyDataHandler::mul_each_member(const std::vector<double>& point, std::vector<double>& out,
                                        const ScenarioPtr& scenario) {
  const PolyCrossValidationScenario& s = as_poly(scenario);
  for (std::size_t i = 0; i < point.size(); ++i) {
    for (std::size_t j = i; j < point.size(); ++j) {
      // Interactions-only skips the squares and keeps only the cross terms, such as 2·3 for (2,3).
      if (i == j && s.interactions_only) {
        continue;
      }
      out.push_back(point[i] * point[j]);
    }
  }
}

int CVPolyDataHandler::calculate_number_of_rows(const std::vector<double>& heldOutTarget, bool allData,
                                                const GroupedSamples& groups) {
  if (groups.size() == 1) {
    // With one group, the held-out target must be that group's key, or `map_at` throws.
    return static_cast<int>(map_at(groups, heldOutTarget).size());
  }
  std::size_t rows = 0;
  for (const auto& [target, inputs] : groups) {
    if (target != heldOutTarget || allData) {
      rows += inputs.size();
    }
  }
  return static_cast<int>(rows);
}

int CVPolyDataHandler::calculate_number_of_columns(std::size_t inputCoordinates, const ScenarioPtr& scenario) {
  const PolyCrossValidationScenario& s = as_poly(scenario);
  std::size_t n = inputCoordinates;
  // Example: 2 coordinates, joint, order 2 and a bias give 1 + 2·2 + 1 = 6, the length of the
  // joint row above.
  if (s.separator != ZV_SEPARATOR_JOINT && n > 1) {
    n -= 1;
  }
  std::size_t columns = s.add_bias ? 1 : 0;
  if (s.order == 1) {
    columns += n;
  } else if (s.order > 1 && s.interactions_only) {
    columns += n + n * (n - 1) / 2;
  } else if (s.order > 1) {
    columns += static_cast<std::size_t>(s.order) * n + n * (n - 1) / 2;
  }
  return static_cast<int>(columns);
}

void CVPolyDataHandler::add_data_to_target_mat(cv::Mat& Y, const std::vector<double>& target, unsigned count,
                                               unsigned firstRow) {
  // Guards the unchecked `at<double>` writes below; `firstRow + count` is summed in `size_t` so it
  // cannot wrap.
  if (static_cast<std::size_t>(Y.cols) != target.size() ||
      static_cast<std::size_t>(firstRow) + count > static_cast<std::size_t>(Y.rows)) {
    throw ZvException("Invalid calibration data: target matrix size.", ZV_STATUS_INVALID_ARGUMENT);
  }
  for (unsigned r = 0; r < count; ++r) {
    for (std::size_t c = 0; c < target.size(); ++c) {
      // Every sample of a group gets the same target row.
      Y.at<double>(static_cast<int>(firstRow + r), static_cast<int>(c)) = target[c];
    }
  }
}

void CVPolyDataHandler::add_data_to_input_mat(cv::Mat& X, const std::vector<std::vector<double>>& inputs,
                                              const ScenarioPtr& scenario, unsigned firstRow) {
  if (static_cast<std::size_t>(firstRow) + inputs.size() > static_cast<std::size_t>(X.rows)) {
    throw ZvException("Invalid calibration data: input matrix size.", ZV_STATUS_INVALID_ARGUMENT);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<double> row = prepare_vector_data(inputs[i], scenario);
    // One source of truth for the width: the feature row, never a count
    // that could disagree with it.
    if (row.size() != static_cast<std::size_t>(X.cols)) {
      throw ZvException("Invalid calibration data: samples of different sizes.", ZV_STATUS_INVALID_ARGUMENT);
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      X.at<double>(static_cast<int>(firstRow + i), static_cast<int>(c)) = row[c];
    }
  }
}

}  // namespace zolvex::cross_validation
