/*
 * Reads and writes the encrypted JSON document of a polynomial calibration model. A joint model is
 * stored under plain keys and a separated x/y pair under the _x and _y keys, with primary and
 * secondary separator members saying which layout is present. Reading decrypts the document twice:
 * the base constructor fills model_ with checked weight matrices, then the polynomial subclass
 * reads one scenario per stored matrix into bestScenarios_, x before y. Writing goes the other
 * way: dump writes the matrices, then the scenarios, and encrypts the result.
 */
#include "zolvex/calibration/json_calibrator_parser.h"

#include <limits>
#include <string>

#include "zolvex/calibration/cv_data_handler.h"
#include "zolvex/calibration/model_json.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {

using cross_validation::PolyCrossValidationScenario;
using cross_validation::VectorSeparator;
using model_json::Json;
using model_json::member;

namespace {

using P = JsonPolyCalibratorParser;

// The member names of one model: the joint one, or one axis of a pair.
struct Keys {
  const char* weights;
  const char* width;
  const char* height;
  const char* matType;
  const char* errors;
  const char* avgError;
  const char* ridgeAlpha;
  const char* order;
  const char* interactionsOnly;
  const char* addBias;
};
// Aggregate initialization is positional, so each initializer must follow the member order of
// Keys; swapping two names would write one field under another field's key.
constexpr Keys kJoint{P::WEIGHTS,   P::WIDTH,       P::HEIGHT, P::MAT_TYPE,          P::ERRORS,
                      P::AVG_ERROR, P::RIDGE_ALPHA, P::ORDER,  P::INTERACTIONS_ONLY, P::ADD_BIAS};
constexpr Keys kX{P::WEIGHTS_X,   P::WIDTH_X,       P::HEIGHT_X, P::MAT_TYPE_X,          P::ERRORS_X,
                  P::AVG_ERROR_X, P::RIDGE_ALPHA_X, P::ORDER_X,  P::INTERACTIONS_ONLY_X, P::ADD_BIAS_X};
constexpr Keys kY{P::WEIGHTS_Y,   P::WIDTH_Y,       P::HEIGHT_Y, P::MAT_TYPE_Y,          P::ERRORS_Y,
                  P::AVG_ERROR_Y, P::RIDGE_ALPHA_Y, P::ORDER_Y,  P::INTERACTIONS_ONLY_Y, P::ADD_BIAS_Y};

// Bounds passed to read_integer for fields that fill int32_t values and int-sized matrix
// dimensions.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Flattens row by row: a 2×3 matrix becomes six weights with width 3 and height 2, the order that
// extract_model_from_json refills. The conversion makes mat_type always CV_64F, the only type
// reading accepts.
void write_matrix(Json& document, const cv::Mat& matrix, const Keys& keys) {
  cv::Mat m;
  matrix.convertTo(m, CV_64F);
  std::vector<double> weights;
  weights.reserve(m.total());
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      weights.push_back(m.at<double>(r, c));
    }
  }
  document[keys.weights] = weights;
  document[keys.width] = m.cols;
  document[keys.height] = m.rows;
  document[keys.matType] = m.type();
}

void write_scenario(Json& document, const cross_validation::ScenarioPtr& scenario, const Keys& keys,
                    const char* separatorKey) {
  const PolyCrossValidationScenario& s = cross_validation::as_poly(scenario);
  document[keys.order] = s.order;
  document[keys.interactionsOnly] = s.interactions_only;
  document[keys.addBias] = s.add_bias;
  document[keys.avgError] = s.avg_error;
  document[keys.errors] = s.errors;
  document[keys.ridgeAlpha] = s.ridge_alpha;
  // The scenario's separator goes into the same member that dump_model filled; dump_scenario runs
  // after dump_model, so this value is the one stored.
  document[separatorKey] = static_cast<std::int32_t>(s.separator);
}

std::shared_ptr<cross_validation::CrossValidationScenario> read_scenario(Json& document, const Keys& keys,
                                                                         const char* separatorKey) {
  // member yields null for a missing key, and every reader refuses null with the JSON library's
  // type error, so each key read here is required.
  std::vector<double> errors = model_json::read_finite_array(member(document, keys.errors), keys.errors);
  const double avgError = model_json::read_finite(member(document, keys.avgError), keys.avgError);
  const double ridgeAlpha = model_json::read_finite(member(document, keys.ridgeAlpha), keys.ridgeAlpha);
  // Only separators 0 to 2 are accepted, so the cast cannot produce a value outside those three.
  const auto separator =
      static_cast<VectorSeparator>(model_json::read_integer(member(document, separatorKey), separatorKey, 0, 2));
  // Order also accepts true or false, read as 1 or 0.
  const auto order = static_cast<std::int32_t>(
      model_json::read_integer(member(document, keys.order), keys.order, kInt32Min, kInt32Max, true));
  const bool interactionsOnly = model_json::read_boolean(member(document, keys.interactionsOnly));
  const bool addBias = model_json::read_boolean(member(document, keys.addBias));
  return std::make_shared<PolyCrossValidationScenario>(std::move(errors), avgError, ridgeAlpha, separator, order,
                                                       interactionsOnly, addBias);
}

}  // namespace

JsonCalibratorParser::JsonCalibratorParser(const std::uint8_t* bytes, std::size_t size) {
  // Reads the matrices only. Scenarios are read by the subclass constructor, because a virtual
  // call made from this constructor cannot reach the JsonPolyCalibratorParser override.
  Json document = model_json::decrypt_document(bytes, size);
  extract_model_from_json(document);
}

JsonCalibratorParser::JsonCalibratorParser(SeparatorMats weights) : model_(std::move(weights)) {}

std::shared_ptr<JsonCalibratorParser> JsonCalibratorParser::create_json_calibrator_parser(const std::uint8_t* bytes,
                                                                                          std::size_t size) {
  try {
    // Only ZvException is rewrapped; the JSON library's parse and type errors escape unchanged.
    return std::make_shared<JsonPolyCalibratorParser>(bytes, size);
  } catch (const ZvException& e) {
    log::warn("Calibration model refused: {}", e.what());
    throw ZvException("Invalid calibration type or model or size", ZV_STATUS_INVALID_ARGUMENT);
  }
}

std::shared_ptr<JsonCalibratorParser> JsonCalibratorParser::create_json_calibrator_parser(SeparatorMats weights) {
  return std::make_shared<JsonPolyCalibratorParser>(std::move(weights));
}

std::vector<unsigned char> JsonCalibratorParser::dump() {
  Json document;
  // The model is written before the scenario. So a map with neither a joint nor an x matrix writes
  // no matrices and no scenarios, and a pair missing y throws before any scenario is needed.
  dump_model(document);
  dump_scenario(document);
  return model_json::encrypt_document(document);
}

void JsonCalibratorParser::dump_model(Json& document) {
  // A joint model takes precedence; x or y matrices held alongside it are not written.
  auto joint = model_.find(cross_validation::ZV_SEPARATOR_JOINT);
  if (joint != model_.end()) {
    document[PRIMARY_SEPARATOR] = static_cast<std::int32_t>(cross_validation::ZV_SEPARATOR_JOINT);
    write_matrix(document, joint->second, kJoint);
    return;
  }
  auto x = model_.find(cross_validation::ZV_SEPARATOR_X);
  // With neither a joint nor an x matrix nothing is written, which leaves the document without a
  // primary separator.
  if (x == model_.end()) {
    return;
  }
  auto y = model_.find(cross_validation::ZV_SEPARATOR_Y);
  if (y == model_.end()) {
    throw ZvException("Invalid calibration model: a separated model without its y part.", ZV_STATUS_INVALID_ARGUMENT);
  }
  document[PRIMARY_SEPARATOR] = static_cast<std::int32_t>(cross_validation::ZV_SEPARATOR_X);
  write_matrix(document, x->second, kX);
  document[SECONDARY_SEPARATOR] = static_cast<std::int32_t>(cross_validation::ZV_SEPARATOR_Y);
  write_matrix(document, y->second, kY);
}

void JsonCalibratorParser::extract_model_from_json(Json& document, const char* widthKey, const char* heightKey,
                                                   const char* weightsKey, const char* matTypeKey,
                                                   VectorSeparator separator) {
  // Dimensions are capped at the int32 maximum, so the int casts below cannot overflow. The
  // product check cannot overflow 64 bits either, since both factors are below 2^31.
  const std::int64_t width = model_json::read_integer(member(document, widthKey), widthKey, 0, kInt32Max);
  const std::int64_t height = model_json::read_integer(member(document, heightKey), heightKey, 0, kInt32Max);
  const std::int64_t type = model_json::read_integer(member(document, matTypeKey), matTypeKey, kInt32Min, kInt32Max);
  const std::vector<double> weights = model_json::read_finite_array(member(document, weightsKey), weightsKey);
  if (type != CV_64F) {
    model_json::throw_invalid((std::string("\"") + matTypeKey + "\" must be 6").c_str());
  }
  // Checked before allocation: a document claiming a 100000×100000 matrix with a short weights
  // array is refused here instead of allocating.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != weights.size()) {
    model_json::throw_invalid((std::string("\"") + weightsKey + "\" does not hold width x height values").c_str());
  }
  // Refuses a second matrix for a separator already held, so one document cannot replace a matrix
  // read earlier.
  if (model_.count(separator) != 0) {
    model_json::throw_invalid("two matrices for one separator");
  }
  // Refilled row by row in the order write_matrix produced, so weights[i] lands at row i / width,
  // column i % width.
  cv::Mat matrix(static_cast<int>(height), static_cast<int>(width), CV_64F);
  std::size_t i = 0;
  for (int r = 0; r < matrix.rows; ++r) {
    for (int c = 0; c < matrix.cols; ++c) {
      matrix.at<double>(r, c) = weights[i++];
    }
  }
  model_[separator] = matrix;
}

void JsonCalibratorParser::extract_model_from_json(Json& document) {
  const std::int64_t primary =
      model_json::read_integer(member(document, PRIMARY_SEPARATOR), PRIMARY_SEPARATOR, kInt32Min, kInt32Max);
  // A primary value other than the joint or x separator reads no matrix and leaves model_ empty;
  // extract_scenario_from_json then reads no scenario either.
  if (primary == cross_validation::ZV_SEPARATOR_JOINT) {
    extract_model_from_json(document, WIDTH, HEIGHT, WEIGHTS, MAT_TYPE, cross_validation::ZV_SEPARATOR_JOINT);
  } else if (primary == cross_validation::ZV_SEPARATOR_X) {
    extract_model_from_json(document, WIDTH_X, HEIGHT_X, WEIGHTS_X, MAT_TYPE_X, cross_validation::ZV_SEPARATOR_X);
    // Only the y model may follow the x model: any other separator would
    // refill or replace a matrix of another shape.
    const std::int64_t secondary =
        model_json::read_integer(member(document, SECONDARY_SEPARATOR), SECONDARY_SEPARATOR, kInt32Min, kInt32Max);
    if (secondary != cross_validation::ZV_SEPARATOR_Y) {
      model_json::throw_invalid("\"secondary_separator\" must be 1");
    }
    extract_model_from_json(document, WIDTH_Y, HEIGHT_Y, WEIGHTS_Y, MAT_TYPE_Y, cross_validation::ZV_SEPARATOR_Y);
  }
}

JsonPolyCalibratorParser::JsonPolyCalibratorParser(const std::uint8_t* bytes, std::size_t size)
    : JsonCalibratorParser(bytes, size) {
  // The document is decrypted a second time because the base constructor does not keep it.
  Json document = model_json::decrypt_document(bytes, size);
  extract_scenario_from_json(document);
}

JsonPolyCalibratorParser::JsonPolyCalibratorParser(SeparatorMats weights) : JsonCalibratorParser(std::move(weights)) {}

void JsonPolyCalibratorParser::dump_scenario(Json& document) {
  if (model_.count(cross_validation::ZV_SEPARATOR_JOINT) != 0) {
    // A joint model needs one scenario at index 0; any extra scenarios are ignored.
    if (bestScenarios_.empty()) {
      throw ZvException("Invalid calibration model: no scenario.", ZV_STATUS_INVALID_ARGUMENT);
    }
    write_scenario(document, bestScenarios_[0], kJoint, PRIMARY_SEPARATOR);
  } else if (model_.count(cross_validation::ZV_SEPARATOR_X) != 0) {
    // A pair needs two scenarios, x at index 0 and y at index 1, the same order in which
    // extract_scenario_from_json pushes them.
    if (bestScenarios_.size() < 2) {
      throw ZvException("Invalid calibration model: no scenario.", ZV_STATUS_INVALID_ARGUMENT);
    }
    write_scenario(document, bestScenarios_[0], kX, PRIMARY_SEPARATOR);
    write_scenario(document, bestScenarios_[1], kY, SECONDARY_SEPARATOR);
  }
}

void JsonPolyCalibratorParser::extract_scenario_from_json(Json& document) {
  // Follows the layout that model_ already holds, so a document whose primary separator named
  // neither layout reads no scenario.
  if (model_.count(cross_validation::ZV_SEPARATOR_JOINT) != 0) {
    bestScenarios_.push_back(read_scenario(document, kJoint, PRIMARY_SEPARATOR));
  } else if (model_.count(cross_validation::ZV_SEPARATOR_X) != 0) {
    bestScenarios_.push_back(read_scenario(document, kX, PRIMARY_SEPARATOR));
    bestScenarios_.push_back(read_scenario(document, kY, SECONDARY_SEPARATOR));
  }
}

}  // namespace zolvex
