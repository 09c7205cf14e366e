/*
 * Tests the polynomial calibration pieces beneath the model documents: PolynomialRegression's
 * ridge fit, predict and score, FittingAlgorithmContainer's per-separator models and the merging
 * of separated outputs, and CVPolyDataHandler's feature rows and leave-one-target-out matrices.
 * Expected weights are fixed figures for the kX/kY fixture, compared within 1e-9. Failures are
 * checked through ZvFailureOf as a status and message pair, and a small subclass opens the
 * container's protected merge to direct tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "zolvex/calibration/cv_data_handler.h"
#include "zolvex/calibration/fitting_algorithm.h"
#include "zolvex/core/zv_test_util.h"

using namespace zolvex;
using namespace zolvex::cross_validation;

namespace {

// Clones because the header only borrows the vector's storage, which is freed on return.
cv::Mat mat(int rows, int cols, std::vector<double> values) {
  return cv::Mat(rows, cols, CV_64F, values.data()).clone();
}

// Only the feature settings matter here, so errors stay empty and avg_error 0; the defaults give
// order 1 with bias and no ridge term.
ScenarioPtr scenario(VectorSeparator separator, int order = 1, bool interactionsOnly = false, bool bias = true,
                     double alpha = 0.0) {
  return std::make_shared<PolyCrossValidationScenario>(std::vector<double>{}, 0.0, alpha, separator, order,
                                                       interactionsOnly, bias);
}

// Estimates [x, y, 1] and their targets: the fixture the closed-form figures
// were computed on.
const cv::Mat kX = mat(5, 3, {12, 9, 1, 48, 11, 1, 11, 31, 1, 52, 29, 1, 30, 21, 1});
// Row i of kY is the target that row i of kX estimates.
const cv::Mat kY = mat(5, 2, {10, 10, 50, 10, 10, 30, 50, 30, 30, 20});

// The shape asserts stop the test before at() could read outside either matrix.
void expect_mat_near(const cv::Mat& actual, const cv::Mat& expected, double tolerance) {
  ASSERT_EQ(actual.rows, expected.rows);
  ASSERT_EQ(actual.cols, expected.cols);
  for (int r = 0; r < actual.rows; ++r)
    for (int c = 0; c < actual.cols; ++c)
      EXPECT_NEAR(actual.at<double>(r, c), expected.at<double>(r, c), tolerance) << "at " << r << "," << c;
}

}  // namespace

TEST(PolynomialRegression, RidgeWeightsMatchTheClosedForm) {
  struct Case {
    double alpha;
    std::vector<double> weights;
    std::vector<double> at2020;
  };
  // Alpha 0 is plain least squares; alpha 1 adds the ridge penalty, which moves every weight.
  const Case cases[] = {
      {0.0,
       {1.0337448909065101, 0.003953287530031056, -0.062310709827368686, 0.9879040014433479, -0.3739173232263602,
        -0.0766314275745785},
       {19.054766298356466, 19.760514351893}},
      {1.0,
       {1.0305249531168899, 0.003788402241651387, -0.06833726776298825, 0.9849691490377149, -0.1280422971370554,
        -0.010251599296978919},
       {19.115711409940978, 19.76489942629035}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    PolynomialRegression model;
    EXPECT_FALSE(model.is_trained());
    model.fit(kX, kY, c.alpha);
    EXPECT_TRUE(model.is_trained());
    // Figures from exact rational arithmetic.
    expect_mat_near(model.get_weights(), mat(3, 2, c.weights), 1e-9);
    expect_mat_near(model.predict(mat(1, 3, {20, 20, 1})), mat(1, 2, c.at2020), 1e-9);
  }
}

// The bias row (index 2) shrinks from -0.374 to -0.128 to -0.011 as alpha goes 0, 1, 10, so the
// ridge penalty reaches the bias weight too.
TEST(PolynomialRegression, BiasWeightShrinksWithAlpha) {
  std::vector<double> bias;
  for (double alpha : {0.0, 1.0, 10.0}) {
    PolynomialRegression model;
    model.fit(kX, kY, alpha);
    bias.push_back(model.get_weights().at<double>(2, 0));
  }
  EXPECT_NEAR(bias[0], -0.3739173232263602, 1e-9);
  EXPECT_NEAR(bias[1], -0.1280422971370554, 1e-9);
  EXPECT_NEAR(bias[2], -0.010793678178080208, 1e-9);
}

TEST(PolynomialRegression, SingularNormalMatrixFitsThroughThePseudoInverse) {
  PolynomialRegression model;
  // Both rows are equal, so X^T X is singular; the fit must still succeed and reproduce the target
  // 6 for the row [3, 1].
  model.fit(mat(2, 2, {3, 1, 3, 1}), mat(2, 1, {6, 6}), 0.0);
  ASSERT_TRUE(model.is_trained());
  EXPECT_NEAR(model.predict(mat(1, 2, {3, 1})).at<double>(0, 0), 6.0, 1e-9);
}

TEST(PolynomialRegression, FailuresKeepTheirStatusesAndThePreviousWeights) {
  PolynomialRegression model;
  // Predicting before any fit fails with ZV_STATUS_FAILURE.
  EXPECT_EQ(ZvFailureOf([&] {
              model.predict(mat(1, 3, {1, 2, 1}));
            }),
            std::make_pair(ZV_STATUS_FAILURE, std::string("Failed to calibrate point")));
  model.fit(kX, kY, 0.0);
  // A copy is taken before the failing fit so the zero-tolerance comparison below proves the
  // weights were not touched.
  const cv::Mat before = model.get_weights().clone();
  EXPECT_EQ(ZvFailureOf([&] {
              // Five input rows against four target rows cannot be fitted.
              model.fit(kX, mat(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}), 0.0);
            }),
            std::make_pair(ZV_STATUS_FAILURE, std::string("Failed to calibrate")));
  expect_mat_near(model.get_weights(), before, 0.0);
  // Two columns against three weight rows fail with the same message as an untrained model.
  EXPECT_EQ(ZvFailureOf([&] { model.predict(mat(1, 2, {1, 2})); }).second, "Failed to calibrate point");
}

TEST(PolynomialRegression, ScoreIsTheMeanSquaredRowDistance) {
  PolynomialRegression model;
  // Squared row distances are 3² + 4² = 25 and 0² + 1² = 1, so the mean is 13.
  EXPECT_DOUBLE_EQ(model.score(mat(2, 2, {0, 0, 1, 1}), mat(2, 2, {3, 4, 1, 2})), (25.0 + 1.0) / 2);
  // Mismatched column counts give this message with its trailing space; mismatched row counts also
  // fail.
  EXPECT_EQ(ZvFailureOf([&] { model.score(cv::Mat::zeros(3, 2, CV_64F), cv::Mat::zeros(3, 1, CV_64F)); }),
            std::make_pair(ZV_STATUS_FAILURE, std::string("Matrices dims are not compatible. ")));
  EXPECT_EQ(ZvFailureOf([&] { model.score(cv::Mat::zeros(2, 2, CV_64F), cv::Mat::zeros(3, 2, CV_64F)); }).first,
            ZV_STATUS_FAILURE);
  // Zero rows give NaN, as the mean divides zero by zero.
  EXPECT_TRUE(std::isnan(model.score(cv::Mat::zeros(0, 2, CV_64F), cv::Mat::zeros(0, 2, CV_64F))));
}

// Exposes the protected merge for tests.
class OpenContainer : public FittingAlgorithmContainer {
 public:
  using FittingAlgorithmContainer::extract_mat;
  using FittingAlgorithmContainer::FittingAlgorithmContainer;
};

TEST(FittingAlgorithmContainer, MergesSeparatedOutputs) {
  OpenContainer container({ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
                          std::make_shared<PolynomialRegression>());
  // X [1, 2] and Y [3, 4] become the columns of one matrix, rows (1, 3) and (2, 4); a joint matrix
  // passes through unchanged.
  expect_mat_near(container.extract_mat({{ZV_SEPARATOR_X, mat(2, 1, {1, 2})}, {ZV_SEPARATOR_Y, mat(2, 1, {3, 4})}}),
                  mat(2, 2, {1, 3, 2, 4}), 0.0);
  expect_mat_near(container.extract_mat({{ZV_SEPARATOR_JOINT, mat(1, 2, {5, 6})}}), mat(1, 2, {5, 6}), 0.0);
  // Different row counts and an empty map both fail with this status and message.
  const std::pair<ZvStatus_enum, std::string> mergeFailure{ZV_STATUS_INVALID_ARGUMENT, "Failed to merge matrices. "};
  EXPECT_EQ(ZvFailureOf([&] {
              container.extract_mat({{ZV_SEPARATOR_X, mat(3, 1, {1, 2, 3})}, {ZV_SEPARATOR_Y, mat(2, 1, {3, 4})}});
            }),
            mergeFailure);
  EXPECT_EQ(ZvFailureOf([&] { container.extract_mat({}); }), mergeFailure);
}

TEST(FittingAlgorithmContainer, KeepsOneIndependentModelPerSeparator) {
  FittingAlgorithmContainer container({ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
                                      std::make_shared<PolynomialRegression>());
  EXPECT_EQ(
      container.is_trained(),
      (std::map<VectorSeparator, bool>{{ZV_SEPARATOR_X, false}, {ZV_SEPARATOR_Y, false}, {ZV_SEPARATOR_JOINT, false}}));
  // Only the joint model is fitted; x and y are set directly, and each comes back from get_model
  // as it was stored while joint keeps its fitted weights, 1.03374... as in the alpha 0 case.
  container.fit({{ZV_SEPARATOR_JOINT, kX}}, {{ZV_SEPARATOR_JOINT, kY}}, {{ZV_SEPARATOR_JOINT, 0.0}});
  const cv::Mat a = mat(2, 1, {1, 2});
  const cv::Mat b = mat(2, 1, {3, 4});
  container.set_model({{ZV_SEPARATOR_X, a}, {ZV_SEPARATOR_Y, b}});
  SeparatorMats model = container.get_model();
  expect_mat_near(model[ZV_SEPARATOR_X], a, 0.0);
  expect_mat_near(model[ZV_SEPARATOR_Y], b, 0.0);
  ASSERT_EQ(model[ZV_SEPARATOR_JOINT].rows, 3);
  EXPECT_NEAR(model[ZV_SEPARATOR_JOINT].at<double>(0, 0), 1.03374489, 1e-8);

  // Separated outputs are merged before scoring.
  SeparatorMats out = container.predict({{ZV_SEPARATOR_X, mat(1, 2, {10, 1})}, {ZV_SEPARATOR_Y, mat(1, 2, {20, 1})}});
  // X weights [1, 2] on [10, 1] give 12; Y weights [3, 4] on [20, 1] give 3 * 20 + 4 = 64.
  expect_mat_near(out[ZV_SEPARATOR_X], mat(1, 1, {12}), 1e-12);
  expect_mat_near(out[ZV_SEPARATOR_Y], mat(1, 1, {64}), 1e-12);
  // The merged row (12, 64) against (10, 60) has squared distance 2² + 4² = 20, the mean over its
  // single row.
  EXPECT_DOUBLE_EQ(container.score(out, {{ZV_SEPARATOR_X, mat(1, 1, {10})}, {ZV_SEPARATOR_Y, mat(1, 1, {60})}}),
                   4.0 + 16.0);
}

TEST(FittingAlgorithmContainer, RefusesSeparatorsItDoesNotHold) {
  // This container holds only the X separator.
  FittingAlgorithmContainer container({ZV_SEPARATOR_X}, std::make_shared<PolynomialRegression>());
  const cv::Mat one = mat(1, 1, {1});
  using Failure = std::pair<ZvStatus_enum, std::string>;
  EXPECT_EQ(ZvFailureOf([&] {
              container.fit({{ZV_SEPARATOR_Y, one}}, {{ZV_SEPARATOR_Y, one}}, {});
            }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Failed to fit. Wrong vector seperator type"));
  EXPECT_EQ(ZvFailureOf([&] {
              // A target map that lacks the separator fails with the same message as a wrong
              // separator.
              container.fit({{ZV_SEPARATOR_X, one}}, {}, {});
            }).second,
            "Failed to fit. Wrong vector seperator type");
  // An alpha map without the separator ends in std::out_of_range rather than a ZvException.
  EXPECT_THROW(container.fit({{ZV_SEPARATOR_X, one}}, {{ZV_SEPARATOR_X, one}}, {}), std::out_of_range);
  EXPECT_EQ(ZvFailureOf([&] {
              container.predict({{ZV_SEPARATOR_JOINT, one}});
            }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Failed to predict. Wrong vector seperator type"));
  EXPECT_EQ(ZvFailureOf([&] {
              container.set_model({{ZV_SEPARATOR_JOINT, one}});
            }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Failed to set models"));
  EXPECT_EQ(ZvFailureOf([&] {
              // Predictions and targets under different separators cannot be merged for scoring
              // and fail with the dims message.
              container.score({{ZV_SEPARATOR_X, one}}, {{ZV_SEPARATOR_Y, one}});
            }),
            Failure(ZV_STATUS_FAILURE, "Matrices dims are not compatible. "));
}

TEST(CVPolyDataHandler, FeatureRowsAndColumnCounts) {
  CVPolyDataHandler handler;
  struct Case {
    ScenarioPtr scenario;
    std::vector<double> row;
    int columns;
  };
  // For input (3, 4): joint rows are [x, y, 1], separated rows keep one coordinate and the 1, no
  // bias drops the 1, order 2 adds x², xy and y² (9, 12, 16), and interactions-only keeps just xy
  // (12).
  const Case cases[] = {
      {scenario(ZV_SEPARATOR_JOINT), {3, 4, 1}, 3},
      {scenario(ZV_SEPARATOR_X), {3, 1}, 2},
      {scenario(ZV_SEPARATOR_Y), {4, 1}, 2},
      {scenario(ZV_SEPARATOR_JOINT, 1, false, false), {3, 4}, 2},
      {scenario(ZV_SEPARATOR_JOINT, 2), {3, 4, 9, 12, 16, 1}, 6},
      {scenario(ZV_SEPARATOR_JOINT, 2, true), {3, 4, 12, 1}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler.prepare_vector_data({3, 4}, c.scenario), c.row);
    EXPECT_EQ(handler.calculate_number_of_columns(2, c.scenario), c.columns);
  }
}

TEST(CVPolyDataHandler, LeavesOneTargetOut) {
  CVPolyDataHandler handler;
  // Groups map each target to its estimates and are walked in key order: (10, 10), (30, 20), (50,
  // 10).
  const GroupedSamples groups{{{10, 10}, {{12, 9}, {13, 9}}}, {{50, 10}, {{48, 11}}}, {{30, 20}, {{30, 21}}}};
  const SampleGroup heldOut = *groups.find({30, 20});
  // Leaving out (30, 20) leaves 2 + 1 = 3 rows; the true flag adds back its single sample for 4.
  EXPECT_EQ(handler.calculate_number_of_rows(heldOut.first, false, groups), 3);
  EXPECT_EQ(handler.calculate_number_of_rows(heldOut.first, true, groups), 4);

  cv::Mat X, Y;
  handler.prepare_matrices(X, Y, scenario(ZV_SEPARATOR_JOINT), groups, heldOut, false);
  // Rows follow group key order with the held-out group skipped.
  expect_mat_near(X, mat(3, 3, {12, 9, 1, 13, 9, 1, 48, 11, 1}), 0.0);
  expect_mat_near(Y, mat(3, 2, {10, 10, 10, 10, 50, 10}), 0.0);

  // Separated scenarios are fitted on their own coordinate only.
  handler.prepare_matrices(X, Y, scenario(ZV_SEPARATOR_Y), groups, heldOut, true);
  // With the held-out group included, the Y scenario takes y and 1 from each estimate and the
  // target's y: 9, 9 and 21 then 11.
  expect_mat_near(X, mat(4, 2, {9, 1, 9, 1, 21, 1, 11, 1}), 0.0);
  expect_mat_near(Y, mat(4, 1, {10, 10, 20, 10}), 0.0);

  // A single group is trained on itself; a target that is not it is an error.
  const GroupedSamples single{{{10, 10}, {{12, 9}}}};
  // A lone group is used for training even though it is the held-out one.
  handler.prepare_matrices(X, Y, scenario(ZV_SEPARATOR_JOINT), single, *single.begin(), false);
  EXPECT_EQ(X.rows, 1);
  // A target not found among the groups ends in std::out_of_range.
  EXPECT_THROW(handler.calculate_number_of_rows({1, 1}, false, single), std::out_of_range);

  // Samples of different lengths never write past a row.
  const GroupedSamples ragged{{{10, 10}, {{12, 9}}}, {{50, 10}, {{48, 11, 7}}}};
  // A sample of three values among two-value samples is refused with an invalid-argument status.
  EXPECT_EQ(ZvFailureOf([&] {
              handler.prepare_matrices(X, Y, scenario(ZV_SEPARATOR_JOINT), ragged, *ragged.begin(), true);
            }).first,
            ZV_STATUS_INVALID_ARGUMENT);
}
