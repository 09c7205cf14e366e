/*
 * Checks the calibration model documents the library writes and reads: polynomial model documents
 * from JsonCalibratorParser, the calibration envelope, and the boundary-adjustment readers. Every
 * document is sealed with the calibration model key, and opened with it again, so tests can
 * inspect the JSON behind writer output and build hand-written documents. Round-trip tests write a
 * model, check a few JSON fields, read it back and compare matrices and scenarios field by field.
 * The malformed-document table feeds sealed texts to each reader and checks whether a ZvException
 * or a JSON library error comes out, with which message and status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/zvThrown.h"
#include "zolvex/calibration/boundary_adjustment.h"
#include "zolvex/calibration/calibration_envelope.h"
#include "zolvex/calibration/cv_handler.h"
#include "zolvex/calibration/json_calibrator_parser.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"

using namespace zolvex;
using namespace zolvex::cross_validation;
using ::testing::HasSubstr;
using zolvex::testing::thrown_by;

namespace {

const std::string kKey(encryption::keys::kCalibrationModel);

// Encrypts JSON text under the calibration model key with the same third argument, 1, that open
// uses, giving the stored form every reader in this file expects.
std::vector<std::uint8_t> seal(const std::string& text) {
  const std::string encrypted = encryption::encrypt_string(text, kKey, 1);
  return {encrypted.begin(), encrypted.end()};
}

// Inverse of seal; used only to look at the JSON text behind the bytes a writer produced.
std::string open(const std::vector<unsigned char>& bytes) {
  return encryption::decrypt_string(std::string(bytes.begin(), bytes.end()), kKey, 1);
}

// The Mat header only borrows the vector's storage, which dies when the function returns, so the
// clone is what keeps the values. Values are row-major: mat(2, 2, {1, 2, 3, 4}) has 1 and 2 in its
// first row.
cv::Mat mat(int rows, int cols, std::vector<double> values) {
  return cv::Mat(rows, cols, CV_64F, values.data()).clone();
}

// avg_error is the mean of errors, e.g. {0.25, 0.75} gives 0.5; an empty list gives 0 instead of
// dividing by zero. Order is fixed at 1 and interactions-only at false.
ScenarioPtr scenario(VectorSeparator separator, double alpha, bool bias, std::vector<double> errors) {
  double avg = 0;
  for (double e : errors) avg += e;
  avg = errors.empty() ? 0.0 : avg / static_cast<double>(errors.size());
  return std::make_shared<PolyCrossValidationScenario>(errors, avg, alpha, separator, 1, false, bias);
}

// Compares with exact equality, not a tolerance, so a round trip must keep each double bit for
// bit.
void expect_same_matrix(const cv::Mat& a, const cv::Mat& b) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  ASSERT_EQ(a.type(), b.type());
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) EXPECT_EQ(a.at<double>(r, c), b.at<double>(r, c));
}

// The reference dynamic_cast throws std::bad_cast if either scenario is not a polynomial one.
void expect_same_scenario(const ScenarioPtr& a, const ScenarioPtr& b) {
  const auto& pa = dynamic_cast<const PolyCrossValidationScenario&>(*a);
  const auto& pb = dynamic_cast<const PolyCrossValidationScenario&>(*b);
  EXPECT_EQ(pa.separator, pb.separator);
  EXPECT_EQ(pa.order, pb.order);
  EXPECT_EQ(pa.interactions_only, pb.interactions_only);
  EXPECT_EQ(pa.add_bias, pb.add_bias);
  EXPECT_EQ(pa.ridge_alpha, pb.ridge_alpha);
  EXPECT_EQ(pa.avg_error, pb.avg_error);
  EXPECT_EQ(pa.errors, pb.errors);
}

// Holds a polynomial regression for the joint, x and y separators, so a handler restored through
// it can take joint or separated documents.
std::shared_ptr<FittingAlgorithmContainer> system_container() {
  return std::make_shared<FittingAlgorithmContainer>(
      std::vector<VectorSeparator>{ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
      std::make_shared<PolynomialRegression>());
}

// The buffer is sized by get_buffer_model_size before filling; FittedHandlerRoundTrip shows a
// buffer of any other size is refused.
std::vector<std::uint8_t> saved(EstimationAlgorithm<Samples, std::vector<double>>& model) {
  std::vector<std::uint8_t> bytes(model.get_buffer_model_size());
  model.get_model_to_buffer(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

TEST(PolynomialModelDocument, JointRoundTrip) {
  // 2.0000000000000004 is the next double above 2, so the document text must keep full precision
  // for the exact comparison below to pass.
  const cv::Mat w = mat(3, 2, {1.2, 0.1, 0.5, 0.9, -3, 2.0000000000000004});
  auto writer = JsonCalibratorParser::create_json_calibrator_parser(SeparatorMats{{ZV_SEPARATOR_JOINT, w}});
  const ScenarioPtr s = scenario(ZV_SEPARATOR_JOINT, 0.01, true, {0.25, 0.75});
  writer->set_best_scenario({s});
  const std::vector<unsigned char> bytes = writer->dump();

  const nlohmann::json doc = nlohmann::json::parse(open(bytes));
  // For this model the document stores the joint separator as 2 and CV_64F as its OpenCV type code
  // 6.
  EXPECT_EQ(doc["primary_separator"], 2);
  EXPECT_EQ(doc["mat_type"], 6);
  // Eleven keys: the seven scenario fields listed in the joint string of the malformed-document
  // test plus height, mat_type, weights and width.
  EXPECT_EQ(doc.size(), 11u);

  auto reader = JsonCalibratorParser::create_json_calibrator_parser(bytes.data(), bytes.size());
  const SeparatorMats model = reader->get_model();
  ASSERT_EQ(model.size(), 1u);
  expect_same_matrix(model.at(ZV_SEPARATOR_JOINT), w);
  ASSERT_EQ(reader->get_best_scenario().size(), 1u);
  expect_same_scenario(reader->get_best_scenario()[0], s);
}

TEST(PolynomialModelDocument, SeparatedRoundTripKeepsXFirst) {
  const cv::Mat wx = mat(2, 1, {1.1, -0.5});
  const cv::Mat wy = mat(2, 1, {0.9, 2.5});
  auto writer =
      JsonCalibratorParser::create_json_calibrator_parser(SeparatorMats{{ZV_SEPARATOR_X, wx}, {ZV_SEPARATOR_Y, wy}});
  const ScenarioPtr sx = scenario(ZV_SEPARATOR_X, 1, true, {});
  const ScenarioPtr sy = scenario(ZV_SEPARATOR_Y, 0.1, true, {3, 4});
  writer->set_best_scenario({sx, sy});
  const std::vector<unsigned char> bytes = writer->dump();
  const nlohmann::json doc = nlohmann::json::parse(open(bytes));
  // X is written as primary (0) and Y as secondary (1), the order the separated readers expect.
  EXPECT_EQ(doc["primary_separator"], 0);
  EXPECT_EQ(doc["secondary_separator"], 1);
  // Twice the joint document's count, as each axis brings its own matrix and scenario fields.
  EXPECT_EQ(doc.size(), 22u);

  auto reader = JsonCalibratorParser::create_json_calibrator_parser(bytes.data(), bytes.size());
  expect_same_matrix(reader->get_model().at(ZV_SEPARATOR_X), wx);
  expect_same_matrix(reader->get_model().at(ZV_SEPARATOR_Y), wy);
  ASSERT_EQ(reader->get_best_scenario().size(), 2u);
  expect_same_scenario(reader->get_best_scenario()[0],
                       sx);  // an empty "errors" array is valid
  expect_same_scenario(reader->get_best_scenario()[1], sy);

  // A handler restored from it predicts x and y from their own models.
  CVHandler handler({}, system_container(), std::make_shared<CVPolyDataHandler>(), bytes.data(), bytes.size());
  // Separated rows are [x, 1] and [y, 1], so x gives 1.1 * 10 - 0.5 = 10.5 and y gives 0.9 * 20 +
  // 2.5 = 20.5.
  EXPECT_EQ(handler.predict({10, 20}), (std::vector<double>{1.1 * 10 - 0.5, 0.9 * 20 + 2.5}));
}

TEST(PolynomialModelDocument, FittedHandlerRoundTrip) {
  Samples inputs{{10, 10}, {50, 10}, {10, 30}, {50, 30}, {30, 20}, {20, 35}};
  Samples targets;
  // Targets are exact affine functions of the inputs, so every scenario in the grid can fit them
  // closely.
  for (const auto& p : inputs) targets.push_back({1.2 * p[0] + 0.5 * p[1] - 3, 0.1 * p[0] + 0.9 * p[1] + 2});
  // The grid covers order 1 with seven ridge alphas across all three separators; fit picks the
  // best scenarios from it.
  const ScenarioList grid = PolyParamGrid({1}, false, true, {10, 1, 0, 0.1, 0.01, 0.001, 0.0001},
                                          {ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y})
                                .get_cv_strategy();
  CVHandler fitted(grid, system_container(), std::make_shared<CVPolyDataHandler>());
  fitted.fit(inputs, targets);
  const std::vector<std::uint8_t> bytes = saved(fitted);
  // The size check comes before any write, so a null buffer with a wrong size throws and is never
  // touched; the message names both sizes.
  EXPECT_EQ(thrown_by([&] { fitted.get_model_to_buffer(nullptr, bytes.size() + 1); }).message,
            "The buffer size " + std::to_string(bytes.size() + 1) + " is incompatible with the model size " +
                std::to_string(bytes.size()));

  CVHandler restored(grid, system_container(), std::make_shared<CVPolyDataHandler>(), bytes.data(), bytes.size());
  EXPECT_TRUE(restored.is_trained());
  EXPECT_EQ(restored.predict({20, 20}), fitted.predict({20, 20}));
  expect_same_scenario(restored.get_best_scenarios()[0], fitted.get_best_scenarios()[0]);
  // Saving the restored handler must give the very same bytes, so nothing is lost or reordered by
  // one reload.
  EXPECT_EQ(saved(restored), bytes);
}

TEST(CalibrationEnvelope, CompactTextAndTypeRules) {
  const std::vector<unsigned char> envelope = calibration::write_calibration_envelope(1, {1, 2, 3});
  // Compact text with no spaces and keys in alphabetical order.
  EXPECT_EQ(open(envelope), R"({"buffer":[1,2,3],"calibrator_type":1,"size":3})");
  const auto read = calibration::read_calibration_envelope(envelope.data(), envelope.size());
  EXPECT_EQ(read.calibrator_type, 1);
  EXPECT_EQ(read.model, (std::vector<std::uint8_t>{1, 2, 3}));

  const auto parse = [](const std::string& text) {
    const std::vector<std::uint8_t> bytes = seal(text);
    return calibration::read_calibration_envelope(bytes.data(), bytes.size());
  };
  // A fractional type is truncated toward zero: 1.9 reads as 1.
  EXPECT_EQ(parse(R"({"buffer":[1,2,3],"calibrator_type":1.9,"size":3})").calibrator_type, 1);
  // Booleans count as 0 and 1, numbers keep their low 8 bits, extra elements
  // are ignored.
  EXPECT_EQ(parse(R"({"buffer":[true,false,257,-1,9.7,5],"calibrator_type":2,"size":5})").model,
            (std::vector<std::uint8_t>{1, 0, 1, 255, 9}));
  // No buffer and size 0 give an empty model; the unknown key "pad" does not make the read fail.
  EXPECT_TRUE(parse(R"({"calibrator_type":0,"size":0,"pad":"xxxxxxxx"})").model.empty());
  // The type is judged after the buffer.
  EXPECT_THAT(thrown_by([&] { parse(R"({"buffer":["a"],"calibrator_type":3,"size":1})"); }).message,
              HasSubstr("type must be number, but is string"));
  // With a well-formed buffer the type itself is judged; 3 lies outside the types these tests
  // accept (0, 1 and 2).
  EXPECT_EQ(thrown_by([&] { parse(R"({"buffer":[1],"calibrator_type":3,"size":1})"); }).message,
            "Invalid calibrator type.");
}

// Every malformed document fails with a ZvException (zv) or the JSON
// library's own error, never with a crash or an allocation from its numbers.
TEST(CalibrationModelDocuments, MalformedDocumentsAreRefused) {
  using Reader = std::function<void(const std::vector<std::uint8_t>&)>;
  // Each reader wraps one entry point so the same sealed text can be fed to any of them.
  const Reader envelope = [](const auto& b) { calibration::read_calibration_envelope(b.data(), b.size()); };
  const Reader polynomial = [](const auto& b) {
    JsonCalibratorParser::create_json_calibrator_parser(b.data(), b.size());
  };
  // Restoring a handler also checks the model against the container, which is why a wrongly shaped
  // joint matrix fails here but not in the plain parser.
  const Reader handler = [](const auto& b) {
    CVHandler({}, system_container(), std::make_shared<CVPolyDataHandler>(), b.data(), b.size());
  };
  const Reader axis = [](const auto& b) { BoundaryAdjustment(b.data(), b.size()); };
  const Reader boundaries = [](const auto& b) { boundary_adjustment::BoundaryAdjustmentContainer(b.data(), b.size()); };

  const std::string joint =
      R"("add_bias":true,"avg_error":0.5,"errors":[],"interactions_only":false,"order":1,"primary_separator":2,"ridge_alpha":0)";
  // Polynomial readers give this one message for a bad mat_type, shape, size or separator.
  const std::string invalidModel = "Invalid calibration type or model or size";
  struct Case {
    const char* what;
    Reader reader;
    std::string text;
    // True when a ZvException with exactly this message is expected; false when a JSON library
    // error containing it is.
    bool zv;
    std::string message;  // whole ZvException text, or a part of the JSON library's
  };
  // A size larger than the buffer array, whether 3 or 2^40, reaches an element that reads as null
  // and fails as a JSON type error, while negative or out-of-range sizes are caught first with a
  // ZvException.
  const std::vector<Case> cases = {
      {"size beyond the buffer", envelope, R"({"buffer":[1,2],"calibrator_type":1,"size":3})", false,
       "type must be number, but is null"},
      {"size 2^40", envelope, R"({"buffer":[1,2],"calibrator_type":1,"size":1099511627776})", false,
       "type must be number, but is null"},
      {"negative size", envelope, R"({"buffer":[1,2],"calibrator_type":1,"size":-1})", true,
       "Invalid calibration model: \"size\" is out of range"},
      {"fractional size 1e20", envelope, R"({"buffer":[1,2],"calibrator_type":1,"size":1e20})", true,
       "Invalid calibration model: \"size\" is out of range"},
      {"type 1e20", envelope, R"({"buffer":[1],"calibrator_type":1e20,"size":1})", true, "Invalid calibrator type."},
      {"type -1", envelope, R"({"buffer":[1],"calibrator_type":-1,"size":1})", true, "Invalid calibrator type."},
      {"type a string", envelope, R"({"buffer":[1],"calibrator_type":"1","size":1})", false,
       "type must be number, but is string"},
      {"type missing", envelope, R"({"buffer":[1,2,3,4,5,6],"size":1})", false, "type must be number, but is null"},
      {"buffer a number", envelope, R"({"buffer":5,"calibrator_type":1,"size":1})", false,
       "cannot use operator[] with a numeric argument with number"},
      {"not an object", envelope, R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])", false,
       "cannot use operator[] with a string argument with array"},
      {"weights a number", polynomial, "{" + joint + R"(,"height":1,"mat_type":6,"weights":4,"width":1})", false,
       "type must be array, but is number"},
      {"mat_type 5", polynomial, "{" + joint + R"(,"height":1,"mat_type":5,"weights":[4],"width":1})", true,
       invalidModel},
      {"weights shorter than width x height", polynomial,
       "{" + joint + R"(,"height":2,"mat_type":6,"weights":[4],"width":1})", true, invalidModel},
      {"width 2^40", polynomial, "{" + joint + R"(,"height":1,"mat_type":6,"weights":[],"width":1099511627776})", true,
       invalidModel},
      {"negative height", polynomial, "{" + joint + R"(,"height":-1,"mat_type":6,"weights":[],"width":0})", true,
       invalidModel},
      {"weight beyond double", polynomial, "{" + joint + R"(,"height":1,"mat_type":6,"weights":[1e400],"width":1})",
       false, "number overflow"},
      {"flag a number", polynomial,
       R"({"add_bias":1,"avg_error":0.5,"errors":[],"interactions_only":false,"order":1,"primary_separator":2,"ridge_alpha":0,"height":1,"mat_type":6,"weights":[4],"width":1})",
       false, "type must be boolean, but is number"},
      {"secondary separator 0", polynomial,
       R"({"primary_separator":0,"secondary_separator":0,"height_x":1,"mat_type_x":6,"weights_x":[1],"width_x":1,"height_y":2,"mat_type_y":6,"weights_y":[1,2],"width_y":1})",
       true, invalidModel},
      {"joint matrix of the wrong shape", handler,
       "{" + joint + R"(,"height":2,"mat_type":6,"weights":[1,2,3,4],"width":2})", true, invalidModel},
      {"history size -1", axis, R"({"bin_centers":[],"boundaries":[],"history_size":-1,"margin_width":0.5})", true,
       "Invalid calibration model: \"history_size\" is out of range"},
      {"boundaries not ascending", axis,
       R"({"bin_centers":[1,2,3],"boundaries":[2.5,1.5],"history_size":1,"margin_width":0.5})", true,
       "Invalid calibration model: \"boundaries\" is not ascending"},
      {"margin a string", axis, R"({"bin_centers":[],"boundaries":[],"history_size":1,"margin_width":"x"})", false,
       "type must be number, but is string"},
      {"size_x beyond its array", boundaries,
       R"({"boundary_adjustment_x":[1,2],"boundary_adjustment_y":[],"size_x":1099511627776,"size_y":0})", true,
       "Invalid size or model"},
      {"byte 256", boundaries, R"({"boundary_adjustment_x":[256],"boundary_adjustment_y":[],"size_x":1,"size_y":0})",
       true, "Invalid size or model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // thrown_by runs the reader and records whether a ZvException came out, its message and its
    // status.
    const zolvex::testing::Thrown t = thrown_by([&] { c.reader(seal(c.text)); });
    EXPECT_EQ(t.zv, c.zv) << t.message;
    if (c.zv) {
      EXPECT_EQ(t.message, c.message);
      // A ZvException must also carry a failing status.
      EXPECT_NE(t.status, ZV_STATUS_SUCCESS);
    } else {
      // JSON library messages are matched by substring, as the library puts its own exception id
      // in front of the text.
      EXPECT_THAT(t.message, HasSubstr(c.message));
    }
  }

  // Bytes under another key string do not parse.
  const std::string other = encryption::encrypt_string(R"({"buffer":[1],"calibrator_type":1,"size":1})",
                                                       std::string(encryption::keys::kResource), 1);
  // Decrypting with the calibration key gives bytes that are not JSON, so the failure is a
  // parse_error.
  EXPECT_THROW(
      calibration::read_calibration_envelope(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()),
      nlohmann::json::parse_error);
  // A null pointer with a nonzero size is refused before anything is read.
  EXPECT_EQ(thrown_by([] { calibration::read_calibration_envelope(nullptr, 10); }).message, "Invalid size or model");
  const std::uint8_t shortText[] = {'{', '}'};
  // Two bytes of text fail with ZV_STATUS_FAILURE rather than an invalid-argument status.
  EXPECT_EQ(thrown_by([&] { calibration::read_calibration_envelope(shortText, sizeof shortText); }).status,
            ZV_STATUS_FAILURE);
  // Empty input to the polynomial parser fails with ZV_STATUS_INVALID_ARGUMENT and the shared
  // invalid-model message.
  const zolvex::testing::Thrown empty = thrown_by([&] { polynomial(std::vector<std::uint8_t>{}); });
  EXPECT_EQ(empty.message, invalidModel);
  EXPECT_EQ(empty.status, ZV_STATUS_INVALID_ARGUMENT);
}
