/*
 * Checks KalmanFilter, which holds a 3-D position and velocity, resets to a point at rest,
 * predicts by extrapolation and updates from a measurement with coefficients a and b; it throws on
 * Predict or Update while invalid. The last test pins the log text of the default KalmanCoeffs.
 */
#include "headTracking/engine/core/kalmanFilter.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/exception.h"

namespace tarsin::head {
namespace {

void ExpectVec(const glm::vec3& actual, const glm::vec3& expected, const std::string& what) {
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(actual[k], expected[k], 1e-5f) << what << " axis " << k;
  }
}

TEST(KalmanFilter, Steps) {
  const KalmanCoeffs defaults;
  struct Case {
    const char* what;
    std::function<void(KalmanFilter&)> steps;
    glm::vec3 position;
    glm::vec3 velocity;
    bool valid;
  } cases[] = {
      {"reset then predict stays put",
       [](KalmanFilter& f) {
         f.Reset({1, 2, 3});
         ExpectVec(f.Predict(10.0f), {1, 2, 3}, "prediction");
       },
       {1, 2, 3}, {0, 0, 0}, true},
      {"update from rest uses gain b",
       [&](KalmanFilter& f) {
         f.Reset({0, 0, 0});
         // From rest with gain b = 0.1, a measurement 10 away moves the position to 1, and that
         // move over dt 10 gives a velocity of 0.1.
         f.Update(defaults, {10, 10, 10}, 10.0f);
       },
       {1, 1, 1}, {0.1f, 0.1f, 0.1f}, true},
      {"dt 0 changes nothing",
       [&](KalmanFilter& f) {
         f.Reset({1, 2, 3});
         f.Update(defaults, {10, 10, 10}, 10.0f);
         const glm::vec3 p = f.position();
         // From (1, 2, 3) the first update gave 1.9, 2.8, 3.7 with velocity 0.09, 0.08, 0.07; an
         // update with dt 0 must keep both.
         f.Update(defaults, {50, 50, 50}, 0.0f);
         ExpectVec(f.position(), p, "position after dt 0");
       },
       {1.9f, 2.8f, 3.7f}, {0.09f, 0.08f, 0.07f}, true},
      {"dt 0 on an invalid filter does not throw", [&](KalmanFilter& f) { f.Update(defaults, {1, 1, 1}, 0.0f); },
       {0, 0, 0}, {0, 0, 0}, false},
      {"invalidate keeps the state",
       [](KalmanFilter& f) {
         f.Reset({4, 5, 6});
         // Invalidate clears only validity: the position stays, and the velocity stays zero from
         // the reset.
         f.Invalidate();
       },
       {4, 5, 6}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    // A default-constructed filter is invalid, as the dt 0 case shows.
    KalmanFilter filter;
    c.steps(filter);
    ExpectVec(filter.position(), c.position, std::string(c.what) + ": position");
    ExpectVec(filter.velocity(), c.velocity, std::string(c.what) + ": velocity");
    EXPECT_EQ(filter.valid(), c.valid) << c.what;
  }
}

TEST(KalmanFilter, FastPointFollowsItsMeasurement) {
  // Once the velocity is far above a, the gain is close to 1.
  KalmanFilter filter;
  filter.Reset({0, 0, 0});
  const KalmanCoeffs coeffs;
  for (int i = 1; i <= 20; ++i) {
    // The measurement rises 10 per unit of time, so the velocity settles at 10 and the position
    // reaches 200 at step 20.
    filter.Update(coeffs, glm::vec3(10.0f * i), 1.0f);
  }
  ExpectVec(filter.velocity(), glm::vec3(10.0f), "velocity");
  EXPECT_NEAR(filter.position().x, 200.0f, 0.01f);
  const float v = filter.velocity().x;
  const float a = coeffs.a.x;
  // With v = 10 and a = 0.02, the expression (a²·b + v²)/(a² + v²) is about 0.999996.
  EXPECT_GT((a * a * coeffs.b.x + v * v) / (a * a + v * v), 0.999f);
}

TEST(KalmanFilter, StaticPredictExtrapolatesAMovingPoint) {
  // Position plus velocity times dt: (1, 2, 3) over 2 gives (2, 4, 6).
  ExpectVec(KalmanFilter::Predict(MovingPoint{{0, 0, 0}, {1, 2, 3}}, 2.0f), {2, 4, 6}, "prediction");
}

TEST(KalmanFilter, InvalidFilterRefusesPredictAndUpdate) {
  const KalmanCoeffs coeffs;
  KalmanFilter never;
  KalmanFilter invalidated;
  invalidated.Reset({1, 1, 1});
  invalidated.Invalidate();
  // Both a never-reset filter and an invalidated one must refuse, with texts starting with the
  // message and the throw site.
  for (KalmanFilter* filter : {&never, &invalidated}) {
    try {
      filter->Predict(1.0f);
      ADD_FAILURE() << "Predict did not throw";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[KalmanFilter] Predict failed: invalid instance in "
                                            "tarsin::head::KalmanFilter::Predict ",
                                            0),
                0u)
          << e.what();
    }
    try {
      filter->Update(coeffs, {1, 1, 1}, 1.0f);
      ADD_FAILURE() << "Update did not throw";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[KalmanFilter] Update failed: invalid instance in "
                                            "tarsin::head::KalmanFilter::Update ",
                                            0),
                0u)
          << e.what();
    }
  }
  // The refused calls leave the stored position untouched.
  EXPECT_EQ(invalidated.position(), glm::vec3(1, 1, 1));
}

TEST(KalmanCoeffs, LogForm) {
  EXPECT_EQ(fmt::format("{}", KalmanCoeffs{}), "{.a={0.02, 0.05, 0.2}, .b={0.1, 0.1, 0.1}}");
}

}  // namespace
}  // namespace tarsin::head
