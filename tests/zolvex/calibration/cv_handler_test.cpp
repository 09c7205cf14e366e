/*
 * Tests the polynomial cross-validation path: PolyParamGrid expands orders, alphas and separators
 * into an ordered list of shared scenario objects, and CVHandler fits each scenario with one fold
 * per sample, writes the fold errors and their average into those same objects, picks the best and
 * predicts with it. Because the scenarios are shared, the tests keep their own copy of the list
 * and read the errors through it after fit. Selection rules are checked with ScriptedModel, whose
 * fold error is looked up from the alpha it was fitted with. This gives exact figures for the
 * joint-versus-separated choice, for ties and for NaN handling.
 */
#include "zolvex/calibration/cv_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "zolvex/core/log_capture.h"
#include "zolvex/core/zv_test_util.h"

using namespace zolvex;
using namespace zolvex::cross_validation;

namespace {

// Order 1, alphas 10 down to 0.0001 plus 0, and all three separators; the expansion gives the 42
// scenarios checked below.
PolyParamGrid system_grid() {
  return PolyParamGrid({1}, false, true, {10, 1, 0, 0.1, 0.01, 0.001, 0.0001},
                       {ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y});
}

// Pairs the three separators with a PolynomialRegression; choose builds the same container with
// ScriptedModel instead.
std::shared_ptr<FittingAlgorithmContainer> system_container() {
  return std::make_shared<FittingAlgorithmContainer>(
      std::vector<VectorSeparator>{ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
      std::make_shared<PolynomialRegression>());
}

std::unique_ptr<CVHandler> system_handler(const ScenarioList& scenarios) {
  return std::make_unique<CVHandler>(scenarios, system_container(), std::make_shared<CVPolyDataHandler>());
}

// Targets an exact affine map of the estimates: (1.2x + 0.5y - 3, 0.1x + 0.9y +
// 2).
struct AffineFixture {
  // Six distinct estimates spanning x 10–50 and y 10–35, so even with one held out, five remain to
  // fit the three coefficients per axis of an affine map.
  Samples inputs{{10, 10}, {50, 10}, {10, 30}, {50, 30}, {30, 20}, {20, 35}};
  Samples targets;
  AffineFixture() {
    // Example: (20, 20) maps to (24 + 10 - 3, 2 + 18 + 2) = (31, 22), the prediction asserted
    // below.
    for (const auto& p : inputs) targets.push_back({1.2 * p[0] + 0.5 * p[1] - 3, 0.1 * p[0] + 0.9 * p[1] + 2});
  }
};

// A reference dynamic_cast throws std::bad_cast when the scenario is another kind, which fails the
// test.
const PolyCrossValidationScenario& poly(const ScenarioPtr& s) {
  return dynamic_cast<const PolyCrossValidationScenario&>(*s);
}

}  // namespace

TEST(PolyParamGrid, SystemGridHas42ScenariosInOrder) {
  PolyParamGrid grid = system_grid();
  const ScenarioList scenarios = grid.get_cv_strategy();
  ASSERT_EQ(scenarios.size(), 42u);
  const double alphas[] = {10, 1, 0.1, 0.01, 0.001, 0.0001};
  // Expected joint order: bias then no bias at alpha 0, then the six nonzero alphas with bias,
  // then the same six without.
  std::vector<std::pair<bool, double>> joint{{true, 0}, {false, 0}};
  for (double a : alphas) joint.emplace_back(true, a);
  for (double a : alphas) joint.emplace_back(false, a);
  for (std::size_t i = 0; i < 42; ++i) {
    SCOPED_TRACE(i + 1);
    const auto& s = poly(scenarios[i]);
    // The 28 separated scenarios follow the 14 joint ones, with X and Y alternating per joint
    // setting: i = 14 and 15 repeat setting 0 as X and Y, and i = 41 is setting 13 as Y.
    const std::size_t source = i < 14 ? i : (i - 14) / 2;
    const VectorSeparator separator =
        i < 14 ? ZV_SEPARATOR_JOINT : ((i - 14) % 2 == 0 ? ZV_SEPARATOR_X : ZV_SEPARATOR_Y);
    EXPECT_EQ(s.separator, separator);
    EXPECT_EQ(s.add_bias, joint[source].first);
    EXPECT_EQ(s.ridge_alpha, joint[source].second);
    EXPECT_EQ(s.order, 1);
    EXPECT_FALSE(s.interactions_only);
    EXPECT_TRUE(s.errors.empty());
  }
  // Position 9: joint, no bias, alpha 10.
  EXPECT_FALSE(poly(scenarios[8]).add_bias);
  EXPECT_EQ(poly(scenarios[8]).ridge_alpha, 10.0);
  // The list is a copy; the scenarios are shared.
  EXPECT_EQ(grid.get_cv_strategy()[0], scenarios[0]);
}

TEST(PolyParamGrid, HigherOrdersAddInteractionVariants) {
  const ScenarioList scenarios = PolyParamGrid({2}, false, false, {0}, {ZV_SEPARATOR_JOINT}).get_cv_strategy();
  ASSERT_EQ(scenarios.size(), 2u);
  EXPECT_FALSE(poly(scenarios[0]).interactions_only);
  EXPECT_TRUE(poly(scenarios[1]).interactions_only);
  EXPECT_FALSE(poly(scenarios[0]).add_bias);
  EXPECT_FALSE(poly(scenarios[1]).add_bias);
}

TEST(CVHandler, ChoosesTheExactJointModelOnAnAffineFixture) {
  LogCapture log(spdlog::level::debug);
  const AffineFixture f;
  const ScenarioList scenarios = system_grid().get_cv_strategy();
  auto handler = system_handler(scenarios);
  handler->fit(f.inputs, f.targets);
  ASSERT_TRUE(handler->is_trained());

  // Leave-one-target-out averages of the joint scenarios (oracle figures of 5-6
  // digits).
  const double expected[] = {0.0, 2.19805, 1.99853, 1.25326, 0.156438, 0.00306216, 3.3329e-5, 3.3621e-7};
  // Scenario 1 (joint, bias, alpha 0) reproduces the affine map, so every fold error is zero up to
  // rounding.
  EXPECT_NEAR(scenarios[0]->avg_error, 0.0, 1e-18);
  // Indexes 1 to 7 are no bias at alpha 0, then bias with alpha 10 down to 0.0001; the error falls
  // as the ridge penalty shrinks.
  for (std::size_t i = 1; i < std::size(expected); ++i) {
    EXPECT_NEAR(scenarios[i]->avg_error, expected[i], expected[i] * 2e-5) << "scenario " << i + 1;
    EXPECT_EQ(scenarios[i]->errors.size(), 6u);
  }
  // The six no-bias scenarios with a nonzero alpha lack the constant term the targets carry, so
  // they all stay close to the 2.198 of no bias at alpha 0.
  for (std::size_t i = 8; i < 14; ++i) {
    EXPECT_GT(scenarios[i]->avg_error, 2.126) << "scenario " << i + 1;
    EXPECT_LT(scenarios[i]->avg_error, 2.1981) << "scenario " << i + 1;
  }

  // A single scenario is chosen: the first one in the list.
  const ScenarioList best = handler->get_best_scenarios();
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0], scenarios[0]);
  const std::vector<double> p = handler->predict({20, 20});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NEAR(p[0], 31.0, 1e-9);
  EXPECT_NEAR(p[1], 22.0, 1e-9);
  EXPECT_THAT(log.text(), ::testing::HasSubstr(
                              "debug Best scenario properties:\nAverage error: 0.000000\tRidge alpha: 0.000000\n"));

  // A second fit starts from empty fold errors.
  handler->fit(f.inputs, f.targets);
  // Still six, not twelve: fit clears each scenario's fold errors before refilling them.
  EXPECT_EQ(scenarios[1]->errors.size(), 6u);
}

TEST(CVHandler, ScoreReturnsTheRawErrorAndStoresTheCalibratedOne) {
  const AffineFixture f;
  const ScenarioList scenarios = system_grid().get_cv_strategy();
  auto handler = system_handler(scenarios);
  handler->fit(f.inputs, f.targets);
  // Raw error is the mean, over the samples, of the squared x and y distances between estimate and
  // target, with no model applied.
  double raw = 0.0;
  for (std::size_t i = 0; i < f.inputs.size(); ++i)
    raw += std::pow(f.inputs[i][0] - f.targets[i][0], 2) + std::pow(f.inputs[i][1] - f.targets[i][1], 2);
  raw /= static_cast<double>(f.inputs.size());
  EXPECT_NEAR(handler->score(f.inputs, f.targets), raw, 1e-9);
  // The best scenario's stored average stays at the calibrated zero, not at the raw figure that
  // score returned.
  EXPECT_NEAR(handler->get_best_scenarios()[0]->avg_error, 0.0, 1e-18);
}

TEST(CVHandler, SingleTargetIsTrainedAndScoredOnItself) {
  auto handler = system_handler(system_grid().get_cv_strategy());
  // Three distinct estimates all mapped to one target, (10, 10); predict must give that target for
  // an estimate from the set.
  handler->fit({{10, 10}, {11, 10}, {12, 9}}, {{10, 10}, {10, 10}, {10, 10}});
  const std::vector<double> p = handler->predict({11, 10});
  EXPECT_NEAR(p[0], 10.0, 1e-9);
  EXPECT_NEAR(p[1], 10.0, 1e-9);
}

TEST(CVHandler, RefusesMissingOrUnorderableSamples) {
  using Failure = std::pair<ZvStatus_enum, std::string>;
  auto handler = system_handler(system_grid().get_cv_strategy());
  // Before any fit, predict, score and the model size all fail, each as a thrown status that
  // ZvFailureOf reads back.
  EXPECT_EQ(ZvFailureOf([&] {
              handler->predict({20, 20});
            }),
            Failure(ZV_STATUS_FAILURE, "Calibrator prediction returned invalid data"));
  EXPECT_EQ(ZvFailureOf([&] { handler->score({{1, 1}}, {{1, 1}}); }).first, ZV_STATUS_FAILURE);
  EXPECT_EQ(ZvFailureOf([&] { handler->get_buffer_model_size(); }),
            Failure(ZV_STATUS_SIZE_MISMATCH, "Could not get the model size. Calibrator not initialied."));
  const double nan = std::nan("");
  // Each pair is rejected: empty, unequal counts, a NaN target, an infinite estimate.
  for (const auto& [inputs, targets] : std::vector<std::pair<Samples, Samples>>{
           {{}, {}},
           {{{1, 1}}, {}},
           {{{1, 1}, {2, 2}}, {{nan, 1}, {3, 3}}},
           {{{1, INFINITY}, {2, 2}}, {{1, 1}, {3, 3}}},
       }) {
    EXPECT_EQ(ZvFailureOf([&] { handler->fit(inputs, targets); }).first, ZV_STATUS_INVALID_ARGUMENT);
  }
  // Failed fits leave the handler untrained.
  EXPECT_FALSE(handler->is_trained());
}

namespace {

// A model whose fold error is scripted by the alpha it was fitted with, to
// drive the selection rule with exact figures.
class ScriptedModel : public FittingAlgorithm {
 public:
  explicit ScriptedModel(std::shared_ptr<std::map<double, double>> errors) : errors_(std::move(errors)) {}
  // Keeps only the alpha; the weights are a 1-row zero matrix, so predict can size its output from
  // their column count.
  void fit(cv::Mat, cv::Mat Y, double alpha) override {
    alpha_ = alpha;
    set_weights(cv::Mat::zeros(1, Y.cols, CV_64F));
  }
  cv::Mat predict(cv::Mat X) override { return cv::Mat::zeros(X.rows, weights_.cols, CV_64F); }
  // std::map::at throws for an alpha missing from the script, so every scenario's alpha must be
  // listed.
  double score(cv::Mat, cv::Mat) override { return errors_->at(alpha_); }
  // Shares the same error map, so every untrained copy scores from the same script.
  std::shared_ptr<FittingAlgorithm> make_untrained() const override { return std::make_shared<ScriptedModel>(errors_); }

 private:
  std::shared_ptr<std::map<double, double>> errors_;
  double alpha_ = 0;
};

ScenarioPtr scripted(VectorSeparator separator, double alpha) {
  // Order 1 with empty fold errors; scripted scenarios differ only in separator and alpha.
  return std::make_shared<PolyCrossValidationScenario>(std::vector<double>{}, 0.0, alpha, separator, 1, false, true);
}

ScenarioList choose(const std::map<double, double>& errors, const ScenarioList& scenarios) {
  auto container = std::make_shared<FittingAlgorithmContainer>(
      std::vector<VectorSeparator>{ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
      std::make_shared<ScriptedModel>(std::make_shared<std::map<double, double>>(errors)));
  CVHandler handler(scenarios, container, std::make_shared<CVPolyDataHandler>());
  // Two samples suffice, since the scripted score ignores the data.
  handler.fit({{1, 1}, {2, 2}}, {{1, 1}, {2, 2}});
  return handler.get_best_scenarios();
}

}  // namespace

TEST(CVHandler, JointOnlyWhenStrictlyBetterThanTheSeparatedPair) {
  const ScenarioList scenarios{scripted(ZV_SEPARATOR_JOINT, 1), scripted(ZV_SEPARATOR_X, 2),
                               scripted(ZV_SEPARATOR_Y, 3)};
  // Joint 1.0 against X 0.5 plus Y 0.5 = 1.0 is a tie, and the tie goes to the separated pair; at
  // 0.99 the joint scenario is strictly lower and wins.
  EXPECT_EQ(choose({{1, 1.0}, {2, 0.5}, {3, 0.5}}, scenarios), (ScenarioList{scenarios[1], scenarios[2]}));
  EXPECT_EQ(choose({{1, 0.99}, {2, 0.5}, {3, 0.5}}, scenarios), (ScenarioList{scenarios[0]}));
}

TEST(CVHandler, TiesKeepTheEarlierScenarioAndNaNIsNeverChosen) {
  const ScenarioList scenarios{scripted(ZV_SEPARATOR_JOINT, 5), scripted(ZV_SEPARATOR_JOINT, 1),
                               scripted(ZV_SEPARATOR_JOINT, 4), scripted(ZV_SEPARATOR_X, 2),
                               scripted(ZV_SEPARATOR_Y, 3)};
  // Alpha 5 scores NaN and is skipped; alphas 1 and 4 tie at 1.0 and the earlier one stays; joint
  // 1.0 beats the pair's 5 + 5.
  const ScenarioList best = choose({{5, std::nan("")}, {1, 1.0}, {4, 1.0}, {2, 5}, {3, 5}}, scenarios);
  EXPECT_EQ(best, (ScenarioList{scenarios[1]}));
}
