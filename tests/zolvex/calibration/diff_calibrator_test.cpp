// The reference-based calibrator: the choice of reference frames from the
// "calibration_model" resource, the rising thresholds of a point that does
// not validate, and its failures.

#include "zolvex/calibration/diff_calibrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "calibrator_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/log_capture.h"
#include "zolvex/core/zv_test_util.h"

namespace zolvex::calibration {
namespace {

using testing::calibration_config;
using testing::FakeEstimator;
using testing::gaze_record;
using ::testing::HasSubstr;

// Collected in this order, but model entries index the points sorted by x then y: (100,100),
// (100,500), (300,300), (500,100), (500,500).
const std::vector<ZvPoint2d_struct> kFivePoints = {{100, 100}, {100, 500}, {500, 100}, {500, 500}, {300, 300}};
// Around each point; nearest to their mean: 1, then 2, then 0, then 3.
const std::vector<ZvPoint2d_struct> kOffsets = {{0, 0}, {1.2, 0}, {0, 1}, {3, 3}};

// A resource folder holding one reference mapping entry.
class ModelFolder {
 public:
  // Writes model.json into a fresh temp folder and encrypts it into the calibration_model file the
  // calibrator loads from that folder; extra is pasted just before the mapping key, so it must end
  // with a comma.
  explicit ModelFolder(const std::string& mapping, const std::string& extra = "") {
    const std::string json = "{" + extra + "\"reference_calibration_points_mapping\":[" + mapping + "]}";
    const auto source = dir_.Write("model.json", json);
    encryption::zolvex_encrypt_calibrator_model(source.string(), (dir_ / "calibration_model").string());
  }
  std::string path() const { return dir_.path().string(); }

 private:
  tarsin::testing::TempDir dir_{"diff-calibrator"};
};

// indexes and perPoint are pasted as raw JSON, so tests can pass negative, mismatched or non-array
// values.
std::string entry(int points, int references, const std::string& indexes, const std::string& perPoint) {
  return "{\"number_of_calibration_points\":" + std::to_string(points) +
         ",\"number_of_reference_points\":" + std::to_string(references) +
         ",\"calibration_points_index_for_references\":" + indexes +
         ",\"number_of_references_per_point\":" + perPoint + "}";
}

// Record ids: 10 × the point's position in kFivePoints + the offset's.
void collect_five(BaseCalibrator& calibrator) {
  calibrator.start_calibration();
  for (std::size_t p = 0; p < kFivePoints.size(); ++p) {
    const auto& target = kFivePoints[p];
    // Announces four frames per point, one for each offset.
    calibrator.start_calibration_point(&target, static_cast<std::uint32_t>(kOffsets.size()));
    for (std::size_t o = 0; o < kOffsets.size(); ++o)
      calibrator.add_calibration_data(gaze_record(target.x + kOffsets[o].x, target.y + kOffsets[o].y, 10 * p + o));
    calibrator.end_calibration_point();
  }
}

using Chosen = std::vector<std::tuple<double, double, std::uint64_t>>;

Chosen chosen(const ReferenceList& references) {
  Chosen out;
  // Flattens each reference to its point and record id so lists compare by value.
  for (const auto& [point, record] : references) out.emplace_back(point.x, point.y, record->get_record_id());
  return out;
}

TEST(DiffCalibrator, TheStandInModelChoosesTwoFramesOfTheFirstPointAndOneOfTheLast) {
  auto estimator = std::make_shared<FakeEstimator>(3);
  const auto config = calibration_config(3, 9, 6, 18);
  // Built through the factory from the asset folder; for this type the factory returns the
  // reference-based calibrator.
  auto calibrator = BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL_1, &config, estimator, ZOLVEX_ASSET_DIR);
  ASSERT_NE(dynamic_cast<DiffCalibratorHandlerImpl*>(calibrator.get()), nullptr);
  collect_five(*calibrator);
  EXPECT_FALSE(calibrator->is_calibration_valid());
  // References are chosen and pushed only at end_calibration, once for the whole session.
  calibrator->end_calibration();
  EXPECT_TRUE(calibrator->is_calibration_valid());
  ASSERT_EQ(estimator->references.size(), 1u);
  // Point (100, 100) gives its two frames nearest the mean, ids 1 and 2; point (500, 500),
  // collected fourth, gives its nearest, id 31.
  EXPECT_EQ(chosen(estimator->references[0]), (Chosen{{100, 100, 1}, {100, 100, 2}, {500, 500, 31}}));
  // Nothing else: no model, no calibrated point.
  EXPECT_EQ(calibrator->get_calibration_model_size(), 0u);
  std::uint8_t untouched = 7;
  // A zero-size request succeeds; any nonzero size fails because the model size is 0, and the
  // buffer is not written.
  calibrator->get_calibration_model(&untouched, 0);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->get_calibration_model(&untouched, 1); }).first, ZV_STATUS_SIZE_MISMATCH);
  EXPECT_EQ(untouched, 7);
  auto record = gaze_record(1, 1);
  // No calibrated estimate is attached, so reading face 0's calibrated estimate fails.
  calibrator->calibrate_point(record);
  EXPECT_EQ(ZvFailureOf([&] { record->get_calib_estimation(0); }).first, ZV_STATUS_INVALID_ARGUMENT);
  // Reports the plain polynomial type even though it was requested as ZV_CALIBRATOR_POLYNOMIAL_1.
  EXPECT_EQ(calibrator->get_calibrator_type(), ZV_CALIBRATOR_POLYNOMIAL);
}

TEST(DiffCalibrator, IndexesCountOverThePointsInXThenYOrderAndKeepTheirOrder) {
  struct Case {
    const char* indexes;
    const char* perPoint;
    Chosen expected;
  };
  // With 3 expected references, the 3-reference entry is used and the 2-reference one is ignored.
  // For [4,0] with [1,2], sorted index 4, (500,500), gives one frame, id 31, then index 0,
  // (100,100), gives two, ids 1 and 2, in index order. The object per-point value yields three
  // frames of (300,300), nearest first: offsets 1, 2, 0.
  const std::vector<Case> cases = {
      {"[4,0]", "[1,2]", {{500, 500, 31}, {100, 100, 1}, {100, 100, 2}}},
      {"[1,3]", "[1,1]", {{100, 500, 11}, {500, 100, 21}}},  // (100, 100) before (100, 500)
      {"[2]", "{\"b\":3}", {{300, 300, 41}, {300, 300, 42}, {300, 300, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indexes);
    // hp_mapping is passed as an extra field and read back as rows of floats.
    ModelFolder folder(entry(5, 2, "[0]", "[1]") + "," + entry(5, 3, c.indexes, c.perPoint), "\"hp_mapping\":[[1,2.5],[3]],");
    auto estimator = std::make_shared<FakeEstimator>(3);
    DiffCalibratorHandlerImpl calibrator(estimator, folder.path(), calibration_config(3, 9, 6, 18));
    EXPECT_EQ(calibrator.head_pose_mapping(), (std::vector<std::vector<float>>{{1.f, 2.5f}, {3.f}}));
    collect_five(calibrator);
    calibrator.end_calibration();
    ASSERT_EQ(estimator->references.size(), 1u);
    EXPECT_EQ(chosen(estimator->references[0]), c.expected);
  }
}

TEST(DiffCalibrator, StoresDeepCopiesAndReportsTheirErrors) {
  ModelFolder folder(entry(1, 1, "[0]", "[1]"));
  auto estimator = std::make_shared<FakeEstimator>(1);
  DiffCalibratorHandlerImpl calibrator(estimator, folder.path(), calibration_config(9, 9, 18, 18));
  const ZvPoint2d_struct target{10, 20};
  calibrator.start_calibration_point(&target, 2);
  auto original = gaze_record(13, 24, 1);
  calibrator.add_calibration_data(original);
  calibrator.add_calibration_data(gaze_record(10, 20, 2));
  // Changing the record after it was added does not change the error below, so the calibrator kept
  // its own copy.
  original->set_estimation({99, 99}, 0);
  // (13, 24) is 5 from (10, 20), a 3-4-5 triangle; the exact frame gives 0.
  EXPECT_EQ(calibrator.get_error_from_ground_truth(target), (std::vector<double>{5.0, 0.0}));
  // The ground truth must equal the open point exactly; a point one ulp off in x is refused.
  const ZvPoint2d_struct nearly{std::nextafter(10.0, 11.0), 20};
  EXPECT_EQ(ZvFailureOf([&] { calibrator.get_error_from_ground_truth(nearly); }),
            std::make_pair(ZV_STATUS_INVALID_ARGUMENT, std::string("Invalid ground truth point.")));
  calibrator.end_calibration_point();
  calibrator.end_calibration();
  ASSERT_EQ(estimator->references.size(), 1u);
  // The reference holds the calibrator's copy, a different object from the record the test kept.
  EXPECT_NE(estimator->references[0][0].second, original);
}

TEST(DiffCalibrator, APointThatNeverValidatesRaisesTheThresholdsThenGivesUp) {
  ModelFolder folder(entry(1, 1, "[0]", "[1]"));
  auto estimator = std::make_shared<FakeEstimator>(1);
  // Fixation rises from 3 to 9 and distance from 6 to 18 over 3 attempts.
  DiffCalibratorHandlerImpl calibrator(estimator, folder.path(), calibration_config(3, 9, 6, 18, 3));
  // Frames at (0, 0) lie about 141 from this point, far beyond the largest distance threshold of
  // 18, so the point never validates.
  const ZvPoint2d_struct far{100, 100};
  constexpr std::uint32_t n = 2;
  calibrator.start_calibration_point(&far, n);
  for (std::uint32_t i = 0; i < n; ++i) calibrator.add_calibration_data(gaze_record(0, 0, i));

  std::vector<int> attempts;
  std::vector<std::pair<double, double>> thresholds;  // (fixation, distance) while each end was judged
  // The bound of 20 is only a stop; the calibrator gives up at the tenth end.
  for (int answer = 0; answer < 20; ++answer) {
    // Thresholds are read before each end, so entry i is what end i was judged against.
    thresholds.emplace_back(calibrator.validation().fixation_threshold(), calibrator.validation().distance_threshold());
    const auto [status, text] = ZvFailureOf([&] { calibrator.end_calibration_point(); });
    if (status == ZV_STATUS_CALIBRATION_FAILED) {
      EXPECT_EQ(text, "Calibration on this point has failed 3consecutive times. Please restart calibration or "
                      "change position.");
      break;
    }
    ASSERT_EQ(status, ZV_STATUS_INVALID_CALIBRATION_POINT) << text;
    const std::string prefix = "Calibration point is not valid, continue calibrating (Attempt number";
    ASSERT_THAT(text, ::testing::StartsWith(prefix));
    // stoi skips any leading space after the prefix and stops at the first non-digit.
    attempts.push_back(std::stoi(text.substr(prefix.size())));
    EXPECT_EQ(text.substr(text.size() - 3), " ).");
    calibrator.add_calibration_data(gaze_record(0, 0, 100 + answer));
  }
  EXPECT_EQ(attempts, (std::vector<int>{0, 0, 1, 1, 1, 2, 2, 2, 3}));  // 3 × (n + 1)
  // Each step adds (9 - 3) / 3 = 2 to fixation and (18 - 6) / 3 = 4 to distance; each level holds
  // for three ends, the last only for the failing end.
  const std::vector<std::pair<double, double>> steps = {{3, 6}, {5, 10}, {7, 14}, {9, 18}};
  const std::vector<std::size_t> stepOf = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3};
  ASSERT_EQ(thresholds.size(), stepOf.size());
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    EXPECT_DOUBLE_EQ(thresholds[i].first, steps[stepOf[i]].first) << i;
    EXPECT_DOUBLE_EQ(thresholds[i].second, steps[stepOf[i]].second) << i;
  }
  // Given up until a point validates; the window still slides.
  calibrator.add_calibration_data(gaze_record(0, 0, 300));
  // Once the calibrator has given up, further ends fail again without counting new attempts.
  EXPECT_EQ(ZvFailureOf([&] { calibrator.end_calibration_point(); }).first, ZV_STATUS_CALIBRATION_FAILED);
  EXPECT_EQ(calibrator.get_error_from_ground_truth(far).size(), n - 1);

  const ZvPoint2d_struct near{0, 0};
  // A point whose single frame sits exactly on it validates and drops both thresholds back to
  // their minimums.
  calibrator.start_calibration_point(&near, 1);
  calibrator.add_calibration_data(gaze_record(0, 0, 200));
  calibrator.end_calibration_point();
  EXPECT_EQ(calibrator.validation().fixation_threshold(), 3.0);
  EXPECT_EQ(calibrator.validation().distance_threshold(), 6.0);
}

TEST(DiffCalibrator, FailuresLeaveTheEstimatorsReferencesAlone) {
  LogCapture log(spdlog::level::info);
  auto estimator = std::make_shared<FakeEstimator>(3);
  const auto config = calibration_config(3, 9, 6, 18);
  struct Case {
    std::string mapping;
    ZvStatus_enum status;
    std::string text;
  };
  // Every case collects five points and the estimator expects 3 references; only the model entry
  // varies. The 4-point entry disagrees on the point count, indexes 7 and -1 are out of range, and
  // two indexes against one per-point count, or a count of -1, are rejected; 5 per point, with
  // four frames each, gives the "too small" text.
  const std::vector<Case> cases = {
      {entry(4, 3, "[0]", "[1]"), ZV_STATUS_INVALID_ARGUMENT,
       "Invalid number of calibration points or incompatible model"},
      {entry(5, 3, "[7]", "[1]"), ZV_STATUS_INVALID_ARGUMENT, "Invalid calibration model"},
      {entry(5, 3, "[-1]", "[1]"), ZV_STATUS_INVALID_ARGUMENT, "Invalid calibration model"},
      {entry(5, 3, "[0,1]", "[1]"), ZV_STATUS_INVALID_ARGUMENT, "Invalid calibration model"},
      {entry(5, 3, "[0]", "[-1]"), ZV_STATUS_INVALID_ARGUMENT, "Invalid calibration model"},
      {entry(5, 3, "[0]", "[5]"), ZV_STATUS_INVALID_ARGUMENT, "Number of calibration points is too small < 5"},
      {"null", ZV_STATUS_INVALID_ARGUMENT, "Invalid number of calibration points or incompatible model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapping);
    ModelFolder folder(c.mapping);
    DiffCalibratorHandlerImpl calibrator(estimator, folder.path(), config);
    collect_five(calibrator);
    // Each failure comes back as a thrown status with its text, and the calibration stays invalid.
    EXPECT_EQ(ZvFailureOf([&] { calibrator.end_calibration(); }), std::make_pair(c.status, c.text));
    EXPECT_FALSE(calibrator.is_calibration_valid());
  }
  // The shared estimator got no reference list in any of the seven failures.
  EXPECT_TRUE(estimator->references.empty());
  EXPECT_THAT(log.text(), HasSubstr("info number_of_references 3 number_of_calibration_points 5"));

  // An entry of the wrong kind is the JSON library's error.
  ModelFolder wrongKind("[1,2]");
  DiffCalibratorHandlerImpl calibrator(estimator, wrongKind.path(), config);
  collect_five(calibrator);
  EXPECT_THROW(calibrator.end_calibration(), nlohmann::json::type_error);
}

TEST(DiffCalibrator, TooFewFramesDroppedFramesAndAMissingResource) {
  LogCapture log(spdlog::level::warn);
  ModelFolder folder(entry(1, 1, "[0]", "[1]"));
  DiffCalibratorHandlerImpl calibrator(std::make_shared<FakeEstimator>(1), folder.path(),
                                       calibration_config(3, 9, 6, 18));
  const std::pair<ZvStatus_enum, std::string> tooFew{ZV_STATUS_INVALID_CALIBRATION_POINT,
                                                     "Too few frames for calibration "};
  // With no point open and no frames, ending a point is refused as too few frames.
  EXPECT_EQ(ZvFailureOf([&] { calibrator.end_calibration_point(); }), tooFew);

  calibrator.add_calibration_data(gaze_record(0, 0));  // no point open: dropped
  EXPECT_THAT(log.text(), HasSubstr("warning current ground truth point is unavailable"));

  const ZvPoint2d_struct target{1, 1};
  // Two frames are announced, so one frame is too few.
  calibrator.start_calibration_point(&target, 2);
  calibrator.add_calibration_data(gaze_record(1, 1));
  EXPECT_EQ(ZvFailureOf([&] { calibrator.end_calibration_point(); }), tooFew);
  calibrator.add_calibration_data(gaze_record(1, 1));
  calibrator.set_dump_mode(true, ZvDebugConfig_struct{"/tmp", ZV_DEBUG_LEVEL_CSV});  // discards the frames
  EXPECT_EQ(ZvFailureOf([&] { calibrator.end_calibration_point(); }), tooFew);

  tarsin::testing::TempDir empty("diff-calibrator-empty");
  log.clear();
  // With no calibration_model file, construction fails at once with a generic status, and the log
  // names the path it looked for.
  EXPECT_EQ(ZvFailureOf([&] {
              DiffCalibratorHandlerImpl(std::make_shared<FakeEstimator>(1), empty.path().string(),
                                        calibration_config(3, 9, 6, 18));
            }).first,
            ZV_STATUS_FAILURE);
  EXPECT_THAT(log.text(), HasSubstr(empty.path().string() + "/calibration_model"));
}

}  // namespace
}  // namespace zolvex::calibration
