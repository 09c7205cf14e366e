/*
 * Checks how GazeDLAssessor turns a GazeInput_s into network inputs and a gaze point. A
 * FakeDLAssessor, whose feature list and lambda act as the network, drives most tests; model files
 * from NETWORK_TEST_MODEL_DIR are used when they exist. The head pose is split into the location
 * and rotation features, and each eye crop is resized into its image feature. Networks with ref_
 * features take cached representations, either given directly or computed by set_refs_features,
 * which estimate then reads as one whole set. The tests also cover reference-name indices, refused
 * inputs and outputs, and concurrent updates.
 */
#include "zolvex/pipeline/gaze_dl_assessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "fake_dl_assessor.h"
#include "zolvex/core/exception.h"

using namespace zolvex;
using namespace zolvex::testing;
using ::testing::HasSubstr;

namespace {

using Values = FakeDLAssessor::Values;

// The four inputs every network here takes: entries marked true are what the lambdas read from
// their input map, while the false entries added later are the names they return.
std::vector<FakeFeature> base_features() {
  return {{"eye_left_img_square", {1, 4, 6, 3}, true},
          {"eye_right_img_square", {1, 4, 6, 3}, true},
          {"face_location", {1, 3}, true},
          {"face_rotation", {1, 3}, true}};
}

// Three references, each with a 2-value ground truth and a 4-value representation, give 3 x (2 +
// 4) = 18 reference values per call, plus the three outputs a reference network must give.
std::vector<FakeFeature> reference_features() {
  auto f = base_features();
  for (const char* n : {"1", "2", "3"}) {
    f.push_back({std::string("ref_ground_truth_") + n, {1, 2}, true});
    f.push_back({std::string("ref_representation_") + n, {1, 4}, true});
  }
  f.push_back({"prediction_target_regression_diff_ground_truth", {1, 2}, false});
  f.push_back({"prediction_target_diff_ground_truth", {1, 2}, false});
  f.push_back({"prediction_target_frame_representation", {1, 4}, false});
  return f;
}

// Each eye gets an 8 x 12 three-channel crop filled with one BGR colour, so every resized pixel
// keeps that colour; the first three pose values become face_location and the last three
// face_rotation.
GazeInput_s input(float x, cv::Scalar left = {10, 20, 30}, cv::Scalar right = {40, 50, 60}) {
  GazeInput_s g;
  g.left_eye_crop = cv::Mat(8, 12, CV_8UC3, left);
  g.right_eye_crop = cv::Mat(8, 12, CV_8UC3, right);
  g.head_pose = {x, 2.f, 3.f, 0.1f, 0.2f, 0.3f};
  return g;
}

// Compares each axis within 1e-4.
bool near(ZvPoint2d_struct p, double x, double y) { return std::abs(p.x - x) < 1e-4 && std::abs(p.y - y) < 1e-4; }

TEST(GazeDLAssessor, PlainNetworkGetsThePoseAndBothCrops) {
  auto features = base_features();
  features.push_back({"network_prediction", {1, 2}, false});
  // The fake answers x = face_location[0] + 1, so a pose x of 5 must come back as 6.
  auto fake = std::make_shared<FakeDLAssessor>(features, [](const Values& in) {
    return Values{{"network_prediction", {in.at("face_location")[0] + 1.f, 7.f}}};
  });
  GazeDLAssessor gaze(fake);
  // No ref_ features, so the assessor counts zero references.
  EXPECT_EQ(gaze.get_number_of_references(), 0u);
  EXPECT_TRUE(near(gaze.estimate(input(5.f)), 6.0, 7.0));

  const Values seen = fake->last_inputs();
  EXPECT_EQ(seen.at("face_location"), (std::vector<float>{5.f, 2.f, 3.f}));
  EXPECT_EQ(seen.at("face_rotation"), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  // Resized to 6 x 4 with the three channels kept, in the crop's order.
  for (const auto& [name, bgr] : {std::pair{"eye_left_img_square", cv::Vec3f(10, 20, 30)},
                                  std::pair{"eye_right_img_square", cv::Vec3f(40, 50, 60)}}) {
    const auto& px = seen.at(name);
    ASSERT_EQ(px.size(), 72u) << name;
    // With a uniform crop, float i holds channel i % 3, so all 72 = 6 x 4 x 3 values follow the
    // BGR order.
    for (size_t i = 0; i < px.size(); ++i) ASSERT_FLOAT_EQ(px[i], bgr[static_cast<int>(i % 3)]) << name;
  }
}

TEST(GazeDLAssessor, ReferenceNetworkUsesCachedRepresentationsInSuffixOrder) {
  // The diff output encodes each reference's place: ground truth 1 counts once, 2 ten times and 3
  // a hundred times, plus the first representation's leading values.
  auto fake = std::make_shared<FakeDLAssessor>(reference_features(), [](const Values& in) {
    Values out;
    out["prediction_target_regression_diff_ground_truth"] = {-1.f, -2.f};
    const auto& g1 = in.at("ref_ground_truth_1");
    const auto& g2 = in.at("ref_ground_truth_2");
    const auto& g3 = in.at("ref_ground_truth_3");
    const auto& r1 = in.at("ref_representation_1");
    out["prediction_target_diff_ground_truth"] = {g1[0] + 10 * g2[0] + 100 * g3[0] + r1[0],
                                                  g1[1] + 10 * g2[1] + 100 * g3[1] + r1[1]};
    out["prediction_target_frame_representation"] = {0, 0, 0, 0};
    return out;
  });
  GazeDLAssessor gaze(fake);
  EXPECT_EQ(gaze.get_number_of_references(), 3u);

  // Before any representations are set, all ref_ inputs are zero and the estimate is the
  // regression output (-1, -2), not the diff.
  EXPECT_TRUE(near(gaze.estimate(input(1.f)), -1.0, -2.0));
  for (const auto& [name, values] : fake->last_inputs()) {
    if (name.find("ref") == std::string::npos) continue;
    for (float v : values) EXPECT_EQ(v, 0.f) << name;
  }

  gaze.set_representations({{{1, 2}, {0.5f, 0.25f, 9, 9}}, {{3, 4}, {7, 7, 7, 7}}, {{5, 6}, {8, 8, 8, 8}}});
  // With ground truths (1,2), (3,4), (5,6) and representation 1 starting 0.5, 0.25: x = 1 + 10*3 +
  // 100*5 + 0.5 = 531.5 and y = 2 + 40 + 600 + 0.25 = 642.25, so entry k feeds suffix k + 1.
  EXPECT_TRUE(near(gaze.estimate(input(1.f)), 1 + 30 + 500 + 0.5, 2 + 40 + 600 + 0.25));
  EXPECT_EQ(fake->last_inputs().at("ref_representation_2"), (std::vector<float>{7, 7, 7, 7}));
  EXPECT_EQ(gaze.get_representations().size(), 3u);

  // Fewer entries than references is refused rather than read past.
  gaze.set_representations({{{1, 2}, {0, 0, 0, 0}}});
  // A single entry for three references makes estimate throw instead of feeding the network.
  try {
    gaze.estimate(input(1.f));
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Invalid number of references");
  }
}

TEST(GazeDLAssessor, SetRefsFeaturesCachesOneEntryPerReferenceInOrder) {
  std::vector<FakeFeature> features = base_features();
  features.push_back({"ref_ground_truth_1", {1, 2}, true});
  features.push_back({"ref_ground_truth_2", {1, 2}, true});
  features.push_back({"prediction_target_frame_representation", {1, 3}, false});
  features.push_back({"prediction_target_diff_ground_truth", {1, 2}, false});
  features.push_back({"prediction_target_regression_diff_ground_truth", {1, 2}, false});
  // The third representation value and the diff both carry the sum of the ref ground truths the
  // network was given.
  auto fake = std::make_shared<FakeDLAssessor>(features, [](const Values& in) {
    const float x = in.at("face_location")[0];
    // References must be computed without stale ground truths.
    const float gt = in.at("ref_ground_truth_1")[0] + in.at("ref_ground_truth_2")[0];
    return Values{{"prediction_target_frame_representation", {x, 2 * x, gt}},
                  {"prediction_target_diff_ground_truth", {gt, 0}},
                  {"prediction_target_regression_diff_ground_truth", {0, 0}}};
  });
  GazeDLAssessor gaze(fake);
  ASSERT_EQ(gaze.get_number_of_references(), 2u);
  // Each reference input is run through the network, and its frame representation is stored beside
  // the given ground truth; the ground truths fed meanwhile are zero, so the third value is 0.
  gaze.set_refs_features({{{100, 200}, input(1.f)}, {{300, 400}, input(2.f)}});
  auto reps = gaze.get_representations();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_TRUE(near(reps[0].first, 100, 200));
  EXPECT_EQ(reps[0].second, (std::vector<float>{1, 2, 0}));
  EXPECT_TRUE(near(reps[1].first, 300, 400));
  EXPECT_EQ(reps[1].second, (std::vector<float>{2, 4, 0}));
  // Now the cached ground truths are fed, so the diff is 100 + 300 = 400.
  EXPECT_TRUE(near(gaze.estimate(input(0.f)), 400, 0));

  // A second run starts from zero ground truths again.
  gaze.set_refs_features({{{1, 1}, input(3.f)}, {{2, 2}, input(4.f)}});
  // Had 100 and 300 stayed in place, the third value would be 400, not 0.
  EXPECT_EQ(gaze.get_representations()[1].second, (std::vector<float>{4, 8, 0}));
}

TEST(GazeDLAssessor, ReferenceIndexFromTheNameSuffix) {
  struct Case {
    const char* name;
    uint32_t index;
  } good[] = {{"ref_ground_truth_1", 0}, {"ref_x_12", 11}, {"ref_x_064", 63}, {"ref_diff_eye", 0}, {"ref", 0},
              {"ref_x_1a", 0}};
  // A trailing number n gives index n - 1 (_12 is 11, _064 is 63); the names here without one, and
  // _1a, give 0.
  for (const auto& c : good) EXPECT_EQ(GazeDLAssessor::get_index(c.name), c.index) << c.name;
  // Suffixes 0 and 65, and a number wider than any integer, are refused with an invalid-argument
  // status.
  for (const char* bad : {"ref_x_0", "ref_x_65", "ref_x_99999999999999999999999"}) {
    try {
      GazeDLAssessor::get_index(bad);
      ADD_FAILURE() << bad;
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT) << bad;
    }
  }
  // An empty suffix surfaces as std::invalid_argument, not as a ZvException.
  EXPECT_THROW(GazeDLAssessor::get_index("ref_x_"), std::invalid_argument);

  auto features = base_features();
  features.push_back({"ref_ground_truth", {1, 2}, true});
  features.push_back({"ref_ground_truth_0", {1, 2}, true});
  // With ref_ground_truth_0 in the list, construction throws.
  EXPECT_THROW(GazeDLAssessor(std::make_shared<FakeDLAssessor>(features)), ZvException);
  features.pop_back();
  // Without it, the suffix-less ref_ground_truth alone counts as one reference.
  EXPECT_EQ(GazeDLAssessor(std::make_shared<FakeDLAssessor>(features)).get_number_of_references(), 1u);
}

TEST(GazeDLAssessor, FailuresLeaveTheAssessorUsable) {
  auto features = base_features();
  features.push_back({"network_prediction", {1, 2}, false});
  auto fake = std::make_shared<FakeDLAssessor>(
      features, [](const Values&) { return Values{{"network_prediction", {1.f, 2.f}}}; });
  GazeDLAssessor gaze(fake);

  GazeInput_s grey = input(0.f);
  cv::cvtColor(grey.left_eye_crop, grey.left_eye_crop, cv::COLOR_BGR2GRAY);
  GazeInput_s empty = input(0.f);
  empty.right_eye_crop = cv::Mat();
  // A one-channel crop and an empty crop are both refused as an invalid image format, and after
  // each a good input still gives (1, 2).
  for (const GazeInput_s* bad : {&grey, &empty}) {
    try {
      gaze.estimate(*bad);
      ADD_FAILURE();
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
      EXPECT_THAT(e.what(), HasSubstr("Invalid image format."));
    }
    EXPECT_TRUE(near(gaze.estimate(input(0.f)), 1, 2));
  }
  // Only the two good calls reached the network, so refused crops are caught before it runs.
  EXPECT_EQ(fake->invocations(), 2);
}

TEST(GazeDLAssessor, ShortOrMissingOutputIsASizeError) {
  try {
    // A one-value vector is refused, with the size 1 in the message.
    to_point({1.f});
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Invalid vector size : 1");
  }
  auto features = base_features();
  features.push_back({"other_output", {1, 2}, false});
  GazeDLAssessor gaze(std::make_shared<FakeDLAssessor>(features));
  // The network gives only other_output, so no prediction values come back and the same size error
  // reports 0.
  try {
    gaze.estimate(input(0.f));
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_STREQ(e.what(), "Invalid vector size : 0");
  }
}

TEST(GazeDLAssessor, RefusesNonFloatFeatures) {
  auto features = base_features();
  // face_location is made int64, and estimate refuses it with the feature's name in the message.
  features[2].dtype = ZV_DTYPE_INT64;
  features.push_back({"network_prediction", {1, 2}, false});
  GazeDLAssessor gaze(std::make_shared<FakeDLAssessor>(features));
  try {
    gaze.estimate(input(0.f));
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_THAT(e.what(), HasSubstr("face_location"));
  }
}

TEST(GazeDLAssessor, EstimateSeesWholeRepresentationSets) {
  // Sums every ref_ input; each set holds 18 values of v, giving 18 for v = 1 and 36 for v = 2.
  auto fake = std::make_shared<FakeDLAssessor>(reference_features(), [](const Values& in) {
    float sum = 0.f;
    for (const auto& [name, values] : in) {
      if (name.find("ref_") == 0) sum = std::accumulate(values.begin(), values.end(), sum);
    }
    return Values{{"prediction_target_diff_ground_truth", {sum, 0}},
                  {"prediction_target_regression_diff_ground_truth", {0, 0}},
                  {"prediction_target_frame_representation", {0, 0, 0, 0}}};
  });
  GazeDLAssessor gaze(fake);
  auto set_of = [](float v) {
    return std::vector<GazeRepresentation>(3, {{v, v}, std::vector<float>(4, v)});
  };
  gaze.set_representations(set_of(1.f));  // sum 18
  std::atomic<bool> stop{false};
  // The writer swaps whole sets 200 times while the main thread estimates; any x other than 18 or
  // 36 would mean estimate saw entries from two different sets.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) gaze.set_representations(set_of(i % 2 ? 2.f : 1.f));
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    const double x = gaze.estimate(input(0.f)).x;
    if (x != 18.0 && x != 36.0) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

std::string model_path(const std::string& folder, const char* name) { return folder + "/" + name; }

TEST(GazeDLAssessorModel, PlainStandInNetworkFollowsItsFormula) {
  const std::string path = model_path(NETWORK_TEST_MODEL_DIR, "gaze_formula");
  // Skipped when the model file is absent.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "stand-in network not built: " << path;
  GazeDLAssessor gaze(dl_assessment::DLAssessmentFactory::get_assessor_from_file(path, ZV_DELEGATE_FROM_METADATA));
  GazeInput_s g;
  g.left_eye_crop = cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(51));
  g.right_eye_crop = cv::Mat(20, 30, CV_8UC3, cv::Scalar::all(102));
  g.head_pose = {1, 2, 3, 1, 2, 3};
  // Crops of 51 and 102 have means 0.2 and 0.4 of 255, so x = loc.x 1 + 100 x rot.x 1 + 0.2 + 0.5
  // and y = loc.y 2 + 100 x rot.y 2 + 0.4 - 0.5.
  auto p = gaze.estimate(g);
  EXPECT_NEAR(p.x, 1 + 100 + 0.2 + 0.5, 1e-2);  // float sums near 200
  EXPECT_NEAR(p.y, 2 + 200 + 0.4 - 0.5, 1e-2);
}

TEST(GazeDLAssessorModel, ReferenceStandInNetworkTakesComputedRepresentations) {
  const std::string path = model_path(NETWORK_TEST_MODEL_DIR, "estimation_model_ref");
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "stand-in network not built: " << path;
  auto load = [&] {
    return std::make_shared<GazeDLAssessor>(
        dl_assessment::DLAssessmentFactory::get_assessor_from_file(path, ZV_DELEGATE_XNNPACK));
  };
  // Two assessors are loaded from the same file: one computes the representations, and the other
  // only receives them through set_representations.
  auto live = load();
  auto references = load();
  ASSERT_EQ(live->get_number_of_references(), 3u);
  GazeInput_s g;
  g.left_eye_crop = cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(51));
  g.right_eye_crop = g.left_eye_crop;
  g.head_pose = {1, 2, 3, 0.01f, 0.02f, 0.03f};
  // No references yet: the regression output, the plain formula.
  auto p = live->estimate(g);
  // 1 + 100 x 0.01 + 51/255 + 0.5 = 2.7; y uses loc.y 2, 100 x 0.02, the same 0.2 and -0.5.
  EXPECT_NEAR(p.x, 1 + 1 + 0.2 + 0.5, 1e-3);
  EXPECT_NEAR(p.y, 2 + 2 + 0.2 - 0.5, 1e-3);

  std::vector<std::pair<ZvPoint2d_struct, GazeInput_s>> refs;
  for (int i = 0; i < 3; ++i) {
    GazeInput_s r = g;
    r.head_pose.x = static_cast<float>(5 + i);
    // Reference i gets ground truth (i+1, 2(i+1)) and pose x 5 + i, so the third reference has x =
    // 7.
    refs.push_back({{static_cast<double>(i + 1), static_cast<double>(2 * (i + 1))}, r});
  }
  references->set_refs_features(refs);
  auto reps = references->get_representations();
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_NEAR(reps[2].second[0], 7.f, 1e-4);   // loc.x
  EXPECT_NEAR(reps[2].second[2], 0.01f, 1e-4);  // rot.x
  live->set_representations(reps);
  p = live->estimate(g);
  // x = 1 + 10 x gt2.x 2 + 100 x gt3.x 3 + rep1 loc.x 5, and y = 2 + 10 x 4 + 100 x 6 + rep1 loc.y
  // 2.
  EXPECT_NEAR(p.x, 1 + 20 + 300 + 5, 1e-3);
  EXPECT_NEAR(p.y, 2 + 40 + 600 + 2, 1e-3);
}

}  // namespace
