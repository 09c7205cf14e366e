/*
 * Checks the smoothing filters against hand-computed sequences: the low-pass filter, the one-euro
 * filter on scalars and through OneEuroFilter2D on points, the Kalman point filter and the
 * pass-through filter. Each group covers a first sample passing through unchanged, what reset
 * keeps and forgets, and which parameters or inputs are refused, with the exact status and
 * message. catch_zv collects the thrown ZvException, so one loop can check many bad inputs.
 */
#include "zolvex/pipeline/smoothing_filters.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zolvex/core/exception.h"

namespace zolvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kAlphaText = "Invalid smoothing parameter. alpha should be in (0.0., 1.0]";

// Runs `call` and returns the ZvException it throws; fails the test if none.
template <typename Call>
ZvException catch_zv(Call&& call) {
  try {
    call();
  } catch (const ZvException& e) {
    return e;
  }
  ADD_FAILURE() << "no ZvException thrown";
  // When nothing is thrown, a ZvException with status SUCCESS is returned, so the caller's status
  // checks fail as well.
  return ZvException("", ZV_STATUS_SUCCESS);
}

// ---------------------------------------------------------------- low-pass

TEST(LowPassFilter, FirstSamplePassesThroughThenSmooths) {
  LowPassFilter filter(0.5, 0.0);
  EXPECT_FALSE(filter.is_initialize());
  EXPECT_DOUBLE_EQ(filter.filter(10.0), 10.0);
  // With alpha 0.5 the second output is 0.5 * 20 + 0.5 * 10 = 15.
  EXPECT_DOUBLE_EQ(filter.filter(20.0), 15.0);
  EXPECT_DOUBLE_EQ(filter.get_last_raw_val(), 20.0);
  EXPECT_DOUBLE_EQ(filter.get_last_smoothed_val(), 15.0);

  // After a reset the next sample is taken as is again.
  filter.reset();
  EXPECT_FALSE(filter.is_initialize());
  EXPECT_DOUBLE_EQ(filter.get_last_smoothed_val(), 0.0);
  EXPECT_DOUBLE_EQ(filter.filter(-4.0), -4.0);
}

TEST(LowPassFilter, AlphaOnePassesEverySampleThrough) {
  LowPassFilter filter(1.0, 0.0);
  for (double v : {3.0, -7.5, 100.0, 0.25}) {
    EXPECT_DOUBLE_EQ(filter.filter(v), v);
  }
}

TEST(LowPassFilter, AlphaOutsideHalfOpenUnitIntervalIsRefused) {
  // Alpha must lie in (0, 1], and NaN and infinity fail that check too.
  for (double alpha : {0.0, -0.1, 1.5, 1.0000001, kNaN, kInf}) {
    const auto e = catch_zv([&] { LowPassFilter(alpha, 0.0); });
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT) << alpha;
    EXPECT_STREQ(e.what(), kAlphaText) << alpha;
  }
  // The two-argument form sets alpha first; a refused alpha keeps the state.
  LowPassFilter filter(0.5, 0.0);
  filter.filter(10.0);
  EXPECT_EQ(catch_zv([&] { filter.filter(0.0, 20.0); }).status(), ZV_STATUS_INVALID_ARGUMENT);
  // The accepted call still smooths against the earlier 10: 0.5 * 20 + 0.5 * 10 = 15.
  EXPECT_DOUBLE_EQ(filter.filter(0.5, 20.0), 15.0);
}

// ---------------------------------------------------------------- one-euro

TEST(OneEuroFilter, SequencesAgainstHandComputedValues) {
  struct Case {
    const char* name;
    double beta;
    std::vector<double> samples;
    std::vector<double> timestamps;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      // No time stamps: a low-pass at the min cutoff, alpha = 0.1731707.
      {"untimed", 0.0, {0, 1, 1, 1}, {0, 0, -1, 0}, {0, 0.173171, 0.316353, 0.434741}},
      // One-second steps: the frequency becomes 1 Hz after the first sample.
      {"seconds", 0.5, {0, 1, 1, 1}, {1, 2, 3, 4}, {0, 0.899934, 0.986929, 0.998218}},
      {"tenths", 0.5, {0, 1, 1, 1}, {0.1, 0.2, 0.3, 0.4}, {0, 0.647957, 0.851634, 0.928859}},
      // Only the size of the step counts, not its sign.
      {"backwards", 0.5, {0, 1, 1, 1}, {4, 3, 2, 1}, {0, 0.899934, 0.986929, 0.998218}},
  };
  for (const auto& c : cases) {
    // The arguments give 30 Hz, min cutoff 1, derivative cutoff 1 and beta. Untimed: alpha = 1 /
    // (1 + 30 / (2 pi)) = 0.1731707, so the outputs are 0.173171, then 0.173171 + 0.173171 * (1 -
    // 0.173171) = 0.316353. Seconds: at 1 Hz the derivative 1 is smoothed with alpha 2 pi / (2 pi
    // + 1) to 0.86271. The cutoff then becomes 1 + 0.5 * 0.86271 = 1.43136, which gives alpha
    // 0.899934.
    OneEuroFilter filter(30.0, 0.0, 1.0, 1.0, c.beta);
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_NEAR(filter.filter(c.samples[i], c.timestamps[i]), c.expected[i], 1e-6) << c.name << " #" << i;
    }
  }
}

TEST(OneEuroFilter, FirstSampleIsReturnedUnchangedAndAbsentStampsKeepTheFrequency) {
  // A first stamp of zero, a negative stamp or a huge one all leave the first sample unchanged.
  for (double ts : {0.0, -3.0, 0.5, 1e9}) {
    OneEuroFilter filter(30.0, 7.0, 1.0, 1.0, 0.5);
    EXPECT_DOUBLE_EQ(filter.filter(42.0, ts), 42.0) << ts;
  }
  OneEuroFilter filter(30.0, 0.0, 1.0, 1.0, 0.0);
  filter.filter(0.0, 1.0);
  filter.filter(0.0, 0.0);  // absent: the last stamp becomes "none"
  filter.filter(0.0, 5.0);  // no positive predecessor, so no new frequency
  EXPECT_DOUBLE_EQ(filter.get_frequency(), 30.0);
  // The step from 5.0 to 5.5 is half a second, so the frequency becomes 1 / 0.5 = 2 Hz.
  filter.filter(0.0, 5.5);
  EXPECT_DOUBLE_EQ(filter.get_frequency(), 2.0);
}

TEST(OneEuroFilter, ConstructorRefusesParametersInOrder) {
  struct Case {
    double f, minCutoff, dCutoff, beta;
    const char* text;
  };
  const char* kFreq = "Invalid smoothing parameter. frequency should be in > 0";
  const char* kMin = "Invalid smoothing parameter. min cutoff should be in > 0.";
  const char* kDer = "Invalid smoothing parameter. derivative cutoff should be in > 0.";
  const char* kBeta = "Invalid smoothing parameter. beta should be in > 0";
  const std::vector<Case> cases = {
      {0.0, 1, 1, 0, kFreq},   {-30.0, 1, 1, 0, kFreq}, {kNaN, 1, 1, 0, kFreq},
      {30, 0.0, 1, 0, kMin},   {30, kNaN, 1, 0, kMin},  {30, 1, 0.0, 0, kDer},
      {30, 1, -1.0, 0, kDer},  {30, 1, kNaN, 0, kDer},  {30, 1, 1, -0.1, kBeta},
      {30, 1, 1, kNaN, kBeta},
      // Several bad values: the frequency is checked first, then min cutoff.
      {0.0, 0.0, 0.0, -1, kFreq}, {30, 0.0, 0.0, -1, kMin},
  };
  for (const auto& c : cases) {
    const auto e = catch_zv([&] { OneEuroFilter(c.f, 0.0, c.minCutoff, c.dCutoff, c.beta); });
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT) << c.text;
    EXPECT_STREQ(e.what(), c.text);
  }
  // A zero beta is accepted; only a negative or NaN beta is refused.
  EXPECT_NO_THROW(OneEuroFilter(30.0, 0.0, 1.0, 1.0, 0.0));
}

TEST(OneEuroFilter, ARepeatedTimestampReturnsTheLastOutputAndLeavesTheSampleOut) {
  OneEuroFilter filter(30.0, 0.0, 1.0, 1.0, 0.5);
  EXPECT_DOUBLE_EQ(filter.filter(0.0, 1.0), 0.0);
  // This reuses stamp 1.0, so the earlier output 0 comes back, and neither the sample nor the
  // frequency is taken in.
  EXPECT_DOUBLE_EQ(filter.filter(1.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(filter.filter(5.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(filter.get_frequency(), 30.0);
  // The left-out samples never reached the filters: the sequence goes on as
  // in the "seconds" case above.
  EXPECT_NEAR(filter.filter(1.0, 2.0), 0.899934, 1e-6);
  // Repeating stamp 2.0 returns the 0.899934 just produced.
  EXPECT_NEAR(filter.filter(1.0, 2.0), 0.899934, 1e-6);
  EXPECT_NEAR(filter.filter(1.0, 3.0), 0.986929, 1e-6);
}

TEST(OneEuroFilter, ResetForgetsSamplesButKeepsTheFrequency) {
  OneEuroFilter filter(30.0, 0.0, 1.0, 1.0, 0.0);
  filter.filter(5.0, 1.0);
  filter.filter(6.0, 1.5);
  filter.reset();
  // The 2 Hz from the step from 1.0 to 1.5 survives reset, while the next sample again passes
  // through as it is.
  EXPECT_DOUBLE_EQ(filter.get_frequency(), 2.0);
  EXPECT_DOUBLE_EQ(filter.filter(-1.0, 0.0), -1.0);
}

TEST(OneEuroFilter, SingleArgumentFormsAreNotImplemented) {
  auto x = std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.0);
  auto y = std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.0);
  OneEuroFilter2D filter2d(x, y);
  // Only the stamped forms work. Single-argument calls throw NOT_SUPPORTED on both the scalar
  // filter and the 2D wrapper.
  for (const auto& e : {catch_zv([&] { x->filter(1.0); }), catch_zv([&] { filter2d.filter({1.0, 2.0}); })}) {
    EXPECT_EQ(e.status(), ZV_STATUS_NOT_SUPPORTED);
    EXPECT_STREQ(e.what(), "This method is not implemented.");
  }
}

TEST(OneEuroFilter2D, BothAxesUseTheFirstTimestamp) {
  OneEuroFilter2D filter(std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.5),
                         std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.5));
  // The y stamps would make a 10 Hz sequence; only ts[0] (1 Hz) counts.
  const std::vector<std::vector<double>> stamps = {{1, 0.1}, {2, 0.2}, {3, 0.3}};
  const std::vector<double> expected = {0, 0.899934, 0.986929};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    // The first point is (0, 0) and later ones are (1, 1), so each axis repeats the "seconds"
    // sequence.
    const auto out = filter.filter({i == 0 ? 0.0 : 1.0, i == 0 ? 0.0 : 1.0}, stamps[i]);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0], expected[i], 1e-6);
    EXPECT_NEAR(out[1], expected[i], 1e-6);
  }
  filter.reset();
  // After reset the first point passes through, and a single stamp is enough.
  EXPECT_EQ(filter.filter({3.0, 4.0}, {9.0}), (std::vector<double>{3.0, 4.0}));
}

// ---------------------------------------------------------------- Kalman

TEST(KalmanFilter, ReferenceSequenceWithOneGainForBothAxes) {
  KalmanFilter filter(5.0, 100.0);
  const std::vector<double> out0 = filter.filter({0.0, 0.0});
  EXPECT_EQ(out0, (std::vector<double>{0.0, 0.0}));
  EXPECT_DOUBLE_EQ(filter.get_error_estimate(), 1.0);  // P stays on the first sample

  // With 5 and 100, these numbers follow from predicting P + 5, taking gain P / (P + 100),
  // outputting x + gain * (z - x) and keeping (1 - gain) times the prediction as the new P. From P
  // = 1 this gives gain 6 / 106 = 0.056604, output 0.566038 and P = 5.660377.
  const std::vector<double> x = {0.566038, 1.474851, 2.563121};
  const std::vector<double> k = {0.056604, 0.096334, 0.127654};
  const std::vector<double> p = {5.660377, 9.633419, 12.765404};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto out = filter.filter({10.0, 10.0}, {123.0});  // the stamp is ignored
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0], x[i], 1e-6) << i;
    EXPECT_NEAR(out[1], x[i], 1e-6) << i;
    EXPECT_NEAR(filter.get_gain(), k[i], 1e-6) << i;
    EXPECT_NEAR(filter.get_error_estimate(), p[i], 1e-6) << i;
  }
}

TEST(KalmanFilter, AxesAreFilteredIndependentlyAndResetRestarts) {
  KalmanFilter filter(5.0, 100.0);
  filter.filter({100.0, 50.0});
  const auto out = filter.filter({110.0, 50.0});
  EXPECT_NEAR(out[0], 100.0 + 10.0 * 6.0 / 106.0, 1e-12);
  // The y innovation is zero, so y stays 50 even though it shares the gain with x.
  EXPECT_DOUBLE_EQ(out[1], 50.0);
  EXPECT_NEAR(filter.get_error_estimate(), 600.0 / 106.0, 1e-12);

  filter.reset();
  EXPECT_DOUBLE_EQ(filter.get_error_estimate(), 1.0);
  EXPECT_EQ(filter.filter({-3.0, 8.0}), (std::vector<double>{-3.0, 8.0}));
  // Extra components are carried on the first sample only.
  filter.reset();
  // Three components come back unchanged on the first sample; once filtering starts, only x and y
  // are returned.
  EXPECT_EQ(filter.filter({1.0, 2.0, 3.0}).size(), 3u);
  EXPECT_EQ(filter.filter({1.0, 2.0, 3.0}).size(), 2u);
}

TEST(PointFilters, FewerThanTwoComponentsAreRefused) {
  KalmanFilter kalman(5.0, 100.0);
  OneEuroFilter2D oneEuro(std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.0),
                          std::make_shared<OneEuroFilter>(30.0, 0.0, 1.0, 1.0, 0.0));
  for (const std::vector<double>& point : {std::vector<double>{}, std::vector<double>{1.0}}) {
    EXPECT_EQ(catch_zv([&] { kalman.filter(point); }).status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(catch_zv([&] { oneEuro.filter(point, {1.0}); }).status(), ZV_STATUS_INVALID_ARGUMENT);
  }
  // A 2D point with an empty stamp list is refused as well.
  EXPECT_EQ(catch_zv([&] { oneEuro.filter({1.0, 2.0}, {}); }).status(), ZV_STATUS_INVALID_ARGUMENT);
  // A refused point on the first sample leaves the filter waiting for one.
  EXPECT_EQ(kalman.filter({4.0, 5.0}), (std::vector<double>{4.0, 5.0}));
}

TEST(KalmanFilter, NoiseParametersThatBreakTheGainAreRefused) {
  // NaN, negative or infinite noise is refused, and so is a pair of zeros, while either value may
  // be zero on its own.
  for (auto [q, r] : {std::pair{kNaN, 100.0}, {5.0, kNaN}, {-1.0, 100.0}, {5.0, -100.0}, {kInf, 1.0},
                      {0.0, 0.0}}) {
    EXPECT_EQ(catch_zv([&] { KalmanFilter(q, r); }).status(), ZV_STATUS_INVALID_ARGUMENT) << q << " " << r;
  }
  EXPECT_NO_THROW(KalmanFilter(0.0, 100.0));
  EXPECT_NO_THROW(KalmanFilter(5.0, 0.0));
}

TEST(NoFilter, PassesValuesThrough) {
  NoFilter<std::vector<double>> filter;
  // Stamps are ignored, and even an empty point passes through.
  EXPECT_EQ(filter.filter({1.0, 2.0}, {3.0}), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(filter.filter({}), std::vector<double>{});
}

}  // namespace
}  // namespace zolvex
