/*
 * Tests a one-dimensional boundary model and a container that holds one such model per axis. The
 * model groups values by their labels and takes each group's median as a bin centre. It places a
 * boundary between neighbouring centres and predicts a bin index for a new value. Each test fits
 * fixed numbers, then checks centres, boundaries, predictions and scores, and checks failures
 * through ZvFailureOf, which yields the status and message a failing call reports. The stored-form
 * tests write a model with saved and read the text with open. They then rebuild a model from the
 * same bytes and check that it writes those bytes back unchanged.
 */
#include "zolvex/calibration/boundary_adjustment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/zv_test_util.h"

using namespace zolvex;
using boundary_adjustment::BoundaryAdjustmentContainer;

namespace {

using Outcome = std::pair<ZvStatus_enum, std::string>;

// Sizes the buffer from get_buffer_model_size before filling it, so the vector holds exactly the
// stored model. It serves both BoundaryAdjustment and the container because both offer the same
// two calls.
template <typename Model>
std::vector<std::uint8_t> saved(Model& model) {
  std::vector<std::uint8_t> bytes(model.get_buffer_model_size());
  model.get_model_to_buffer(bytes.data(), bytes.size());
  return bytes;
}

// Turns the stored bytes back into JSON text with the calibration-model key, so tests can compare
// readable text rather than cipher bytes.
std::string open(const std::vector<std::uint8_t>& bytes) {
  return encryption::decrypt_string(std::string(bytes.begin(), bytes.end()),
                                    std::string(encryption::keys::kCalibrationModel), 1);
}

// The failure a fit reports when too many values lie near a boundary it found; the crowding tests
// compare against it.
const Outcome kCrowded{ZV_STATUS_CALIBRATION_FAILED,
                       "Boundary adjustment failed. Could not find boundaries with input data."};

}  // namespace

// Labels 0 give a bin median of (1.0 + 1.2) / 2 = 1.1 and labels 1 give (3.0 + 3.4) / 2 = 3.2.
// Their midpoint 2.15 is kept at single precision and widened back, which yields
// 2.1500000953674316 rather than 2.15.
TEST(BoundaryAdjustment, BoundaryIsTheSinglePrecisionMidpointOfBinMedians) {
  BoundaryAdjustment model({}, 10, 0.5);
  model.fit({1.0, 1.2, 3.0, 3.4}, {0, 0, 1, 1});
  EXPECT_EQ(model.get_bin_centers(), (std::vector<double>{1.1, 3.2}));
  ASSERT_EQ(model.get_boundaries().size(), 1u);
  EXPECT_EQ(model.get_boundaries()[0], 2.1500000953674316);
  EXPECT_EQ(model.predict(2.0), 0.0);
  EXPECT_EQ(model.predict(2.15), 1.0);  // on the boundary: the upper bin
  EXPECT_EQ(model.predict(5.0), 1.0);
  // Even the largest double lands in the top bin.
  EXPECT_EQ(model.predict(std::numeric_limits<double>::max()), 1.0);
  EXPECT_EQ(model.score({1.0, 1.2, 3.0, 3.4}, {0, 0, 1, 1}), 1.0);
  // Score is the share of predictions that match the labels: 3.0 predicts bin 1 against label 0
  // and 1.2 predicts bin 0, so 1 of 2 gives 0.5.
  EXPECT_EQ(model.score({3.0, 1.2}, {0, 0}), 0.5);

  BoundaryAdjustment wide({}, 10, 2.0);
  // With a margin of 2.0, both 1.2 and 3.0 lie within 0.95 of the boundary 2.15, so the same data
  // is refused and the model stays untrained.
  EXPECT_EQ(ZvFailureOf([&] { wide.fit({1.0, 1.2, 3.0, 3.4}, {0, 0, 1, 1}); }), kCrowded);
  EXPECT_FALSE(wide.is_trained());
}

TEST(BoundaryAdjustment, CrowdingThresholdIsFortyPercent) {
  // Midpoint 5, margin 1: the values 4.5 and 5.5 lie within it.
  BoundaryAdjustment model({}, 1, 1.0);
  // Bin 0 is {0, 0, 0, 4.5, 4.5} with median 0, bin 1 has median 10, and the midpoint is 5. Two of
  // bin 0's five values sit near it, so the fit is refused.
  EXPECT_EQ(ZvFailureOf([&] {
              model.fit({0, 0, 0, 4.5, 4.5, 10, 10, 10, 10, 10}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
            }),
            kCrowded);                                     // 2 of 5
  // Dropping one 4.5 leaves one of three values near the midpoint, which is accepted; 5.0 is exact
  // in single precision.
  model.fit({0, 0, 4.5, 10, 10, 10}, {0, 0, 0, 1, 1, 1});  // 1 of 3
  EXPECT_EQ(model.get_boundaries(), (std::vector<double>{5.0}));
}

TEST(BoundaryAdjustment, BinsAndEdgeCases) {
  // When every label is the same there is one bin and no boundary, so any value predicts bin 0,
  // whatever the label was.
  BoundaryAdjustment single({}, 1, 0.5);
  single.fit({1, 2, 3}, {7, 7, 7});
  EXPECT_TRUE(single.get_boundaries().empty());
  EXPECT_EQ(single.predict(-100), 0.0);
  EXPECT_EQ(single.predict(100), 0.0);

  // An even count takes the mean of the middle two sorted values: {1, 2, 3, 4} gives (2 + 3) / 2 =
  // 2.5.
  BoundaryAdjustment even({}, 1, 0.1);
  even.fit({4, 1, 3, 2, 10}, {0, 0, 0, 0, 1});
  EXPECT_EQ(even.get_bin_centers(), (std::vector<double>{2.5, 10}));

  BoundaryAdjustment model({}, 1, 0.5);
  EXPECT_EQ(ZvFailureOf([&] { model.predict(1.0); }),
            Outcome(ZV_STATUS_CALIBRATION_FAILED,
                    "Boundary adjustment failed. Could not predict because calibration is not trained."));
  EXPECT_EQ(ZvFailureOf([&] {
              model.fit({1}, {1, 2});
            }),
            Outcome(ZV_STATUS_INVALID_ARGUMENT, "Boundary adjustment failed. Data and targets sizes are not equal"));
  // Empty input, a NaN value, an infinite label and a value of 1e300 are each refused as invalid
  // arguments, and none of them leaves the model trained.
  for (const auto& [values, labels] : std::vector<std::pair<std::vector<double>, std::vector<double>>>{
           {{}, {}}, {{std::nan(""), 1}, {0, 1}}, {{1, 2}, {0, INFINITY}}, {{1, 1e300}, {0, 1}}}) {
    EXPECT_EQ(ZvFailureOf([&] { model.fit(values, labels); }).first, ZV_STATUS_INVALID_ARGUMENT);
  }
  EXPECT_FALSE(model.is_trained());
}

TEST(BoundaryAdjustment, StoredFormRoundTrips) {
  BoundaryAdjustment model({}, 10, 0.5);
  model.fit({1.0, 1.2, 3.0, 3.4}, {0, 0, 1, 1});
  const std::vector<std::uint8_t> bytes = saved(model);
  const std::string text = open(bytes);
  // The stored text holds both the fitted numbers and the constructor settings, so a restored
  // model needs nothing else.
  EXPECT_EQ(text,
            R"({"bin_centers":[1.1,3.2],"boundaries":[2.1500000953674316],"history_size":10,"margin_width":0.5})");
  EXPECT_EQ(text.size(), 96u);

  BoundaryAdjustment restored(bytes.data(), bytes.size());
  EXPECT_TRUE(restored.is_trained());
  EXPECT_EQ(restored.get_boundaries(), model.get_boundaries());
  EXPECT_EQ(restored.get_history_size(), 10u);
  EXPECT_EQ(restored.get_margin_width(), 0.5);
  // Writing the restored model again gives the same bytes, so identical text is stored
  // identically.
  EXPECT_EQ(saved(restored), bytes);
  EXPECT_EQ(ZvFailureOf([&] { BoundaryAdjustment(nullptr, 0); }),
            Outcome(ZV_STATUS_INVALID_ARGUMENT, "Invalid size or model"));
}

TEST(BoundaryAdjustmentContainer, FitsBothAxesAndStoresThem) {
  BoundaryAdjustmentContainer container(5, 0.5, 0.25);
  // Before a fit, reading boundaries, scoring and sizing the stored form all fail.
  EXPECT_EQ(ZvFailureOf([&] { container.get_boundaries(); }).first, ZV_STATUS_CALIBRATION_FAILED);
  EXPECT_EQ(ZvFailureOf([&] { container.score({}, {}); }),
            Outcome(ZV_STATUS_CALIBRATION_FAILED,
                    "Score Failed. Can't use score because boundary adjustment calibrator is not ready yet."));
  EXPECT_EQ(ZvFailureOf([&] { container.get_buffer_model_size(); }),
            Outcome(ZV_STATUS_SIZE_MISMATCH, "Could not get the model size. Calibrator not initialied."));

  // The first element of each tuple feeds the x model and the second feeds the y model. The y
  // labels 10 and 20 become bins 0 and 1.
  const std::vector<std::tuple<double, double>> values{{1.0, 10.0}, {1.2, 10.2}, {3.0, 20.0}, {3.4, 20.4}};
  const std::vector<std::tuple<double, double>> labels{{0, 10}, {0, 10}, {1, 20}, {1, 20}};
  EXPECT_EQ(ZvFailureOf([&] { container.fit(values, {}); }),
            Outcome(ZV_STATUS_INVALID_ARGUMENT, "Boundary adjustment failed. Data and targets' size are not equal"));
  container.fit(values, labels);
  EXPECT_EQ(container.get_boundaries().at(0), (std::vector<double>{2.1500000953674316}));
  // The y medians 10.1 and 20.2 give a midpoint of 15.15, again rounded through float.
  EXPECT_EQ(container.get_boundaries().at(1), (std::vector<double>{static_cast<float>(15.15)}));
  // Predictions are bin indices, not labels: y = 16.0 is above 15.15, so it gives 1.0 and not 20.
  EXPECT_EQ(container.predict({2.0, 16.0}), std::make_tuple(0.0, 1.0));
  EXPECT_EQ(container.score(values, labels), 1.0);

  const std::vector<std::uint8_t> bytes = saved(container);
  // The container's stored form is one JSON object holding each axis's model bytes and their
  // sizes.
  nlohmann::json doc = nlohmann::json::parse(open(bytes));
  ASSERT_EQ(doc.size(), 4u);
  for (const char* key : {"boundary_adjustment_x", "boundary_adjustment_y", "size_x", "size_y"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  // Each axis entry is that model's own stored bytes, so it rebuilds a standalone
  // BoundaryAdjustment.
  const auto xBytes = doc["boundary_adjustment_x"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(doc["size_x"].get<std::size_t>(), xBytes.size());
  EXPECT_EQ(BoundaryAdjustment(xBytes.data(), xBytes.size()).get_boundaries(),
            (std::vector<double>{2.1500000953674316}));

  BoundaryAdjustmentContainer restored(bytes.data(), bytes.size());
  EXPECT_EQ(restored.get_boundaries(), container.get_boundaries());
  // x = 2.2 is at or above 2.15, giving bin 1, and y = 15.0 is below 15.15, giving bin 0.
  EXPECT_EQ(restored.predict({2.2, 15.0}), std::make_tuple(1.0, 0.0));
  EXPECT_EQ(saved(restored), bytes);
}
