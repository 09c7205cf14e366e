#pragma once

// The polynomial calibration model document: the weight matrices of the
// chosen separators and their scenarios as compact JSON, encrypted with the
// calibration-model key string at stride 1. A joint model (separator 2) is
// written with plain keys, a separated pair (0 and 1) with "_x" and "_y" keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "zolvex/calibration/cv_scenario.h"
#include "zolvex/calibration/fitting_algorithm.h"

namespace zolvex {

class JsonCalibratorParser {
 public:
  static constexpr const char* WEIGHTS = "weights";
  static constexpr const char* WEIGHTS_X = "weights_x";
  static constexpr const char* WEIGHTS_Y = "weights_y";
  static constexpr const char* WIDTH = "width";
  static constexpr const char* WIDTH_X = "width_x";
  static constexpr const char* WIDTH_Y = "width_y";
  static constexpr const char* HEIGHT = "height";
  static constexpr const char* HEIGHT_X = "height_x";
  static constexpr const char* HEIGHT_Y = "height_y";
  static constexpr const char* MAT_TYPE = "mat_type";
  static constexpr const char* MAT_TYPE_X = "mat_type_x";
  static constexpr const char* MAT_TYPE_Y = "mat_type_y";
  static constexpr const char* PRIMARY_SEPARATOR = "primary_separator";
  static constexpr const char* SECONDARY_SEPARATOR = "secondary_separator";
  static constexpr const char* ERRORS = "errors";
  static constexpr const char* ERRORS_X = "errors_x";
  static constexpr const char* ERRORS_Y = "errors_y";
  static constexpr const char* AVG_ERROR = "avg_error";
  static constexpr const char* AVG_ERROR_X = "avg_error_x";
  static constexpr const char* AVG_ERROR_Y = "avg_error_y";
  static constexpr const char* RIDGE_ALPHA = "ridge_alpha";
  static constexpr const char* RIDGE_ALPHA_X = "ridge_alpha_x";
  static constexpr const char* RIDGE_ALPHA_Y = "ridge_alpha_y";
  static constexpr const char* CALIBRATOR_TYPE = "calibrator_type";

  virtual ~JsonCalibratorParser() = default;

  // Reads a stored document. Every ZvException of the reading becomes
  // status 3 "Invalid calibration type or model or size" (the reason is
  // logged); the JSON library's parse and type errors pass unchanged.
  static std::shared_ptr<JsonCalibratorParser> create_json_calibrator_parser(const std::uint8_t* bytes,
                                                                             std::size_t size);
  // A writer for these matrices; give it the scenarios before dump().
  static std::shared_ptr<JsonCalibratorParser> create_json_calibrator_parser(SeparatorMats weights);

  // The encrypted document.
  std::vector<unsigned char> dump();
  SeparatorMats get_model() const { return model_; }
  cross_validation::ScenarioList get_best_scenario() const { return bestScenarios_; }
  void set_best_scenario(cross_validation::ScenarioList scenarios) { bestScenarios_ = std::move(scenarios); }

 protected:
  // Reads the weight matrices of a stored document.
  JsonCalibratorParser(const std::uint8_t* bytes, std::size_t size);
  explicit JsonCalibratorParser(SeparatorMats weights);

  virtual void dump_model(nlohmann::json& document);
  virtual void dump_scenario(nlohmann::json& document) = 0;
  virtual void extract_scenario_from_json(nlohmann::json& document) = 0;
  // One matrix: width and height at most 2^31 - 1, type 6 only, exactly
  // width × height finite weights; otherwise status 3 before anything is
  // allocated.
  virtual void extract_model_from_json(nlohmann::json& document, const char* widthKey, const char* heightKey,
                                       const char* weightsKey, const char* matTypeKey,
                                       cross_validation::VectorSeparator separator);
  virtual void extract_model_from_json(nlohmann::json& document);

  SeparatorMats model_;
  cross_validation::ScenarioList bestScenarios_;
};

class JsonPolyCalibratorParser : public JsonCalibratorParser {
 public:
  static constexpr const char* ORDER = "order";
  static constexpr const char* ORDER_X = "order_x";
  static constexpr const char* ORDER_Y = "order_y";
  static constexpr const char* INTERACTIONS_ONLY = "interactions_only";
  static constexpr const char* INTERACTIONS_ONLY_X = "interactions_only_x";
  static constexpr const char* INTERACTIONS_ONLY_Y = "interactions_only_y";
  static constexpr const char* ADD_BIAS = "add_bias";
  static constexpr const char* ADD_BIAS_X = "add_bias_x";
  static constexpr const char* ADD_BIAS_Y = "add_bias_y";

  JsonPolyCalibratorParser(const std::uint8_t* bytes, std::size_t size);
  explicit JsonPolyCalibratorParser(SeparatorMats weights);

 protected:
  void dump_scenario(nlohmann::json& document) override;
  void extract_scenario_from_json(nlohmann::json& document) override;
};

}  // namespace zolvex
