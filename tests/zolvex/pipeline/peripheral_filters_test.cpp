// One-euro and eye-centre smoothing stages, the coherence filter between two
// cameras, and the debug wrapper's timing.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/log_capture.h"
#include "../core/registry_root.h"
#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/pipeline/coherence_filter.h"
#include "zolvex/pipeline/eye_center_filter.h"
#include "zolvex/pipeline/filter_stages.h"
#include "zolvex/pipeline/pipeline.h"

namespace zolvex {
namespace {

using tarsin::testing::TempDir;
using testing::read_lines;
using testing::thrown_by;

// Tests the stages that run after detection. A one-euro smoothing stage on a record's estimates is
// checked against a filter written out here. An eye-centre stage mixes a Kalman step with one-euro
// smoothing, taking its settings from nine registry values or from its arguments. A coherence
// filter moves the second camera's eye centres with the first when both move a little, and a debug
// wrapper logs apply time and passes on dumps. eye_record builds records with one timed image per
// source and faces carrying eye centres and a head pose; a spy stage exposes call order and times.
constexpr double kTwoPi = 6.283185307179586;
// The registry key holding the nine eye-centre values that set_all_nine writes.
constexpr const char* kEyeCenterKey = "SOFTWARE/Zolvex/Eye_Center/Kalman_One_Euro_SB";

struct Eyes {
  ZvPoint2d_struct left;
  ZvPoint2d_struct right;
};

// An 8x8 BGR image whose time stamp, in milliseconds, is the record time the stages read.
std::shared_ptr<ImageData> timed_image(double ms) {
  std::vector<std::uint8_t> pixels(8 * 8 * 3);
  ZvImage_struct image{8, 8, pixels.data(), ZV_IMAGE_FORMAT_BGR, ms};
  return ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

// One BGR image per source at time `ms`; faces[s] are the faces of source s
// (ids 0, 1, ...), all with the given head pose.
std::shared_ptr<DataRecord> eye_record(double ms, const std::vector<std::vector<Eyes>>& faces,
                                       ZvHeadPose_struct pose = {0, 0, 500, 0, 0, 0}, std::uint64_t id = 1) {
  // One source per entry of faces, so {{}} is a single source with no faces.
  auto record = DataRecord::create_data_record(faces.size(), id);
  for (std::uint32_t s = 0; s < faces.size(); ++s) {
    record->set_image_data(s, ZV_IMAGE_FORMAT_BGR, timed_image(ms));
    for (std::uint32_t f = 0; f < faces[s].size(); ++f) {
      auto data = AlgoProcessedData::create_algo_processed_data();
      data->set_eye_center(faces[s][f].left, EYE_SIDE_LEFT);
      data->set_eye_center(faces[s][f].right, EYE_SIDE_RIGHT);
      data->set_head_pose(pose);
      // The face id is the face's position in its list.
      record->add_algo_data(s, ZV_IMAGE_FORMAT_BGR, f, data);
    }
  }
  return record;
}

Eyes eyes_of(DataRecord& record, std::uint32_t source, std::uint32_t face = 0) {
  auto data = record.get_algo_data(source, ZV_IMAGE_FORMAT_BGR).at(face);
  return {data->get_eye_center(EYE_SIDE_LEFT), data->get_eye_center(EYE_SIDE_RIGHT)};
}

// ------------------------------------------------------------ one-euro stage

// The published filter, written out independently of the library's.
struct ReferenceOneEuro {
  // frequency is in Hz and is replaced from time stamps once two positive times are seen; the
  // cutoffs are in Hz.
  double frequency, minCutoff, derivativeCutoff, beta;
  bool started = false;
  double lastTime = 0, lastRaw = 0, lastSmoothed = 0, lastDerivative = 0;

  double alpha(double cutoff) const {
    // For cutoff 1 at 30 Hz: tau = 0.159, and alpha = 1 / (1 + 4.775) = 0.173.
    const double tau = 1.0 / (kTwoPi * cutoff);
    return 1.0 / (1.0 + tau * frequency);
  }
  double step(double x, double t) {
    // A time of 0 on either sample keeps the configured rate; from 1000 to 1033 ms the rate
    // becomes 1 / 0.033, about 30.3 Hz.
    if (lastTime > 0 && t > 0) frequency = 1.0 / (t - lastTime);
    lastTime = t;
    // The first sample passes through and seeds both the raw and the smoothed value.
    if (!started) {
      started = true;
      lastRaw = lastSmoothed = x;
      return x;
    }
    // The change is scaled to units per second, then smoothed at the derivative cutoff.
    const double dx = (x - lastRaw) * frequency;
    const double ad = alpha(derivativeCutoff);
    lastDerivative = ad * dx + (1 - ad) * lastDerivative;
    // The cutoff rises with beta times the speed, so fast motion is smoothed less.
    const double a = alpha(minCutoff + beta * std::fabs(lastDerivative));
    lastSmoothed = a * x + (1 - a) * lastSmoothed;
    lastRaw = x;
    return lastSmoothed;
  }
};

TEST(OneEuroFilterStage, FollowsThePublishedFilterWithTimeInSeconds) {
  // The same four numbers as the references, in the same order after the {0, 0} argument.
  auto stage = SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, 0.05);
  EXPECT_EQ(stage->get_name(), "one_euro_filter");
  // x and y are each smoothed on their own, so each gets its own reference.
  ReferenceOneEuro refX{30.0, 1.0, 1.0, 0.05}, refY{30.0, 1.0, 1.0, 0.05};
  const struct {
    double ms, x, y;
  } kSamples[] = {{1000, 100, 50}, {1033, 103, 52}, {1066, 101, 49}, {1100, 110, 47}, {1150, 140, 40}};
  for (const auto& s : kSamples) {
    auto record = eye_record(s.ms, {{}});
    record->set_estimation({s.x, s.y}, 0);
    stage->apply(record);
    // The stage is given milliseconds and the reference seconds; agreement to 1e-9 checks the
    // conversion.
    EXPECT_NEAR(record->get_estimation(0).x, refX.step(s.x, s.ms / 1000.0), 1e-9) << s.ms;
    EXPECT_NEAR(record->get_estimation(0).y, refY.step(s.y, s.ms / 1000.0), 1e-9) << s.ms;
  }
}

TEST(OneEuroFilterStage, AFrameRepeatingTheLastTimeStampGetsTheLastEstimate) {
  auto stage = SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, 0.05);
  ReferenceOneEuro refX{30.0, 1.0, 1.0, 0.05};
  double last = 0;
  const struct {
    double ms, x;
    bool repeated;
  } kSamples[] = {{1000, 100, false}, {1033, 103, false}, {1033, 180, true}, {1066, 101, false}};
  for (const auto& s : kSamples) {
    auto record = eye_record(s.ms, {{}});
    record->set_estimation({s.x, 7}, 0);
    ASSERT_NO_THROW(stage->apply(record)) << s.ms;
    // The reference is not stepped on the repeat, so the 1066 ms sample must continue from the
    // 1033 state: the repeated 180 leaves no trace.
    const double expected = s.repeated ? last : refX.step(s.x, s.ms / 1000.0);
    EXPECT_NEAR(record->get_estimation(0).x, expected, 1e-9) << s.ms;
    last = record->get_estimation(0).x;
  }
}

TEST(OneEuroFilterStage, TimeZeroKeepsTheConfiguredRateAndOnlySourceZeroChanges) {
  // 5 Hz with beta 0, so the cutoff stays at 1.
  auto stage = SmoothingFilter::create_one_euro_filter(5.0, {0, 0}, 1.0, 1.0, 0.0);
  ReferenceOneEuro ref{5.0, 1.0, 1.0, 0.0};
  for (double x : {10.0, 20.0, 15.0}) {
    // Every record is stamped 0, so the rate stays at 5 Hz.
    auto record = eye_record(0, {{}});
    record->set_estimation({x, 0}, 0);
    record->set_estimation({77, 88}, 1);  // an estimate under another id
    stage->apply(record);
    EXPECT_NEAR(record->get_estimation(0).x, ref.step(x, 0), 1e-12);
    // The estimate under id 1 must come through untouched.
    EXPECT_EQ(record->get_estimation(1).x, 77);
    EXPECT_EQ(record->get_estimation(1).y, 88);
  }
}

TEST(OneEuroFilterStage, DumpsEstimatesUnderTheStageName) {
  TempDir dir;
  const std::filesystem::path out = dir.path() / "out";
  std::filesystem::create_directories(out);
  auto stage = SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, 0.0);
  auto record = eye_record(0, {{}}, {}, 9);
  record->set_estimation({12.5, 3}, 0);
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, out.string());
  // A header, then record 9, source 0, x and y, with a trailing comma.
  EXPECT_EQ(read_lines(out / "one_euro_filter.csv"), (std::vector<std::string>{"record_id,source_id,x,y", "9,0,12.5,3,"}));
}

TEST(OneEuroFilterStage, InvalidParametersMakeNoStage) {
  // A zero first argument is refused; so is a negative last argument, beta in the reference's
  // order.
  EXPECT_EQ(thrown_by([] { SmoothingFilter::create_one_euro_filter(0.0, {0, 0}, 1.0, 1.0, 0.0); }).status,
            ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(thrown_by([] { SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, -0.1); }).status,
            ZV_STATUS_INVALID_ARGUMENT);
}

// ------------------------------------------------------------ eye-centre stage

class EyeCenterFilterStage : public ::testing::Test {
 protected:
  // Each test gets its own registry root and log capture.
  TempRegistryRoot registry_;
  LogCapture log_{spdlog::level::info};
};

// The registry value set that all tests below start from.
void set_all_nine(const TempRegistryRoot& registry) {
  // Q and R here equal the built-in defaults, so tests change one value on top of this set.
  const std::pair<const char*, const char*> kValues[] = {
      {"Q", "0.01"},          {"R", "30"},   {"FREQUENCY", "5"},        {"MIN_CUTOFF", "1"},
      {"DERIVATIVE_CUTOFF", "1"}, {"BETA", "0.007"}, {"STATIC_THRESHOLD", "0.5"}, {"DYNAMIC_THRESHOLD", "2"},
      {"HISTORY_SIZE", "10"}};
  for (const auto& [name, text] : kValues) registry.Set(kEyeCenterKey, name, text);
}

// Still head, Kalman path: the first output is the measurement, the second
// moves by K = (1 + Q) / (1 + Q + R) of the step.
void expect_default_kalman_path(SmoothingFilter& stage, double q = 0.01, double r = 30.0) {
  auto first = eye_record(1500, {{{{100, 50}, {200, 50}}}});
  stage.apply(first);
  EXPECT_DOUBLE_EQ(eyes_of(*first, 0).left.x, 100);
  EXPECT_DOUBLE_EQ(eyes_of(*first, 0).right.x, 200);
  auto second = eye_record(1600, {{{{110, 50}, {200, 60}}}});
  stage.apply(second);
  // With q 0.01 and r 30, K = 1.01 / 31.01 = 0.03257, so the left x moves from 100 to 100.3257.
  const double k = (1 + q) / (1 + q + r);
  EXPECT_NEAR(eyes_of(*second, 0).left.x, 100 + k * 10, 1e-9);
  // The right eye's y moves by the same gain; its x had no change to follow.
  EXPECT_NEAR(eyes_of(*second, 0).right.y, 50 + k * 10, 1e-9);
}

TEST_F(EyeCenterFilterStage, DefaultsWithoutRegistryKey) {
  // No registry key exists, so the built-in values are used.
  auto stage = SmoothingFilter::create_eye_center_filter(ZV_POST_PROCESSING_EYE_CENTER_KALMAN_ONE_EURO);
  EXPECT_EQ(log_.text(), "info Smoothing filter enabled\n");
  EXPECT_EQ(stage->get_name(), "kalman_eye_center_one_euro_filter");
  // Checks the default gain that expect_default_kalman_path then relies on.
  EXPECT_NEAR((1 + 0.01) / (1 + 0.01 + 30.0), 0.032570, 1e-6);
  expect_default_kalman_path(*stage);
  // Made for one source.
  EXPECT_EQ(thrown_by([&] { stage->apply(eye_record(1700, {{{{1, 1}, {2, 2}}}, {{{1, 1}, {2, 2}}}})); }).status,
            ZV_STATUS_OUT_OF_BOUNDS);
}

// Q 5 and R 30 come first. If the registry is ignored the gain is 6 / 36, about 0.1667; if the
// registry is read, its Q of 0.01 replaces the 5.
std::shared_ptr<SmoothingFilter> make_with_q5() {
  return SmoothingFilter::create_eye_center_kalman_one_euro_filter(5.0, 30.0, 5.0, {}, 1, 1, 0.007, 0.5, 2.0, 10, 1);
}

TEST_F(EyeCenterFilterStage, RegistryOverridesOnlyAsACompleteSet) {
  const struct {
    const char* name;
    const char* value;
    const char* text;  // nullptr: the value is missing
    bool read;
    double q, r;
  } kCases[] = {
      {"eight of nine", "HISTORY_SIZE", nullptr, false, 5.0, 30.0},
      {"all nine", "R", "60", true, 0.01, 60.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    set_all_nine(registry_);
    if (c.text) {
      registry_.Set(kEyeCenterKey, c.value, c.text);
    } else {
      // Removing HISTORY_SIZE's entry leaves eight of the nine values.
      std::filesystem::remove(registry_.path() / kEyeCenterKey / c.value);
    }
    log_.clear();
    auto stage = make_with_q5();
    // The loading message appears only when the full set was read.
    EXPECT_EQ(log_.text().find("Loading eye center properties from Windows Registry.") != std::string::npos, c.read);
    // Eight of nine keeps the arguments (q 5, r 30); nine with R 60 gives K = 1.01 / 61.01, about
    // 0.01655.
    expect_default_kalman_path(*stage, c.q, c.r);
  }
}

// Head x 100 then 0 for eleven records: a window of 12 still holds the jump
// at the twelfth record (fast: unfiltered), a window of 10 no longer does
// (still: Kalman, one step after its restart).
bool unfiltered_at_twelfth_record(SmoothingFilter& stage) {
  ZvPoint2d_struct out{};
  // Records are 33 ms apart from 1000 ms, and the left eye's x is 10 * i, so the twelfth raw value
  // is 110.
  for (int i = 0; i < 12; ++i) {
    const float x = i == 0 ? 100.0f : 0.0f;
    auto record = eye_record(1000 + 33 * i, {{{{10.0 * i, 0}, {0, 0}}}}, {x, 0, 500, 0, 0, 0});
    stage.apply(record);
    out = eyes_of(*record, 0).left;
  }
  // An output of 110 means the twelfth measurement passed through unfiltered.
  return out.x == 110.0;
}

TEST_F(EyeCenterFilterStage, RegistryTextsConvertAsNumberPrefixes) {
  // Here the history of 10 comes from the arguments.
  EXPECT_FALSE(unfiltered_at_twelfth_record(*make_with_q5()));
  set_all_nine(registry_);
  // "12abc" is read as its leading number, 12; the other eight values come from the set.
  registry_.Set(kEyeCenterKey, "HISTORY_SIZE", "12abc");
  EXPECT_TRUE(unfiltered_at_twelfth_record(*make_with_q5()));

  const struct {
    const char* value;
    const char* text;
  } kInvalid[] = {{"BETA", "abc"}, {"R", "1e999"}, {"HISTORY_SIZE", "99999999999"}};
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.text);
    set_all_nine(registry_);
    registry_.Set(kEyeCenterKey, c.value, c.text);
    // Text that is not a number throws std::invalid_argument; a number too large for its type
    // throws std::out_of_range. Neither is a ZvException.
    if (std::string(c.text) == "abc") {
      EXPECT_THROW(make_with_q5(), std::invalid_argument);
    } else {
      EXPECT_THROW(make_with_q5(), std::out_of_range);
    }
  }
  // A history of zero or below is refused as INVALID_ARGUMENT.
  for (const char* text : {"0", "-3"}) {
    set_all_nine(registry_);
    registry_.Set(kEyeCenterKey, "HISTORY_SIZE", text);
    EXPECT_EQ(thrown_by(make_with_q5).status, ZV_STATUS_INVALID_ARGUMENT) << text;
  }
}

TEST_F(EyeCenterFilterStage, UnsupportedTypeIsRefused) {
  // 5 is cast to the enum type.
  const auto thrown = thrown_by([] { SmoothingFilter::create_eye_center_filter(static_cast<PostProcessingType_enum>(5)); });
  EXPECT_EQ(thrown.status, ZV_STATUS_INVALID_ARGUMENT);
  // The message carries the refused number.
  EXPECT_EQ(thrown.message, "The filter type: 5is not supported");
}

// Sees the time and order of what the stage hands its filters.
class SpyEyeCenterFilter : public EyeCenterFilterDataActionImpl {
 public:
  // Logs the source, the face and the head's x.
  void prepare_filter(std::uint32_t source, std::uint32_t face, ZvHeadPose_struct pose) override {
    calls.push_back("prepare " + std::to_string(source) + "/" + std::to_string(face) + " " +
                    std::to_string(static_cast<int>(pose.x)));
  }
  ZvPoint2d_struct filter_point(std::uint32_t source, std::uint32_t face, ZvPoint2d_struct p, EyeSide_enum side,
                                double time) override {
    calls.push_back("filter " + std::to_string(source) + "/" + std::to_string(face) + " " + std::to_string(side) +
                    " " + std::to_string(static_cast<int>(p.x)));
    times.push_back(time);
    // Adding 1 to x makes the value written back visible.
    return {p.x + 1, p.y};
  }
  // Logs the face ids kept for the source.
  void forget_faces_except(std::uint32_t source, const std::set<std::uint32_t>& faces) override {
    std::string text = "keep " + std::to_string(source) + ":";
    for (std::uint32_t face : faces) text += " " + std::to_string(face);
    calls.push_back(text);
  }
  std::string get_name() override { return "spy"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

  std::vector<std::string> calls;
  std::vector<double> times;
};

TEST_F(EyeCenterFilterStage, FacesOfASourcePassOneAfterTheOtherAtTimeInSeconds) {
  SpyEyeCenterFilter spy;
  auto record = eye_record(1500, {{{{10, 0}, {20, 0}}, {{30, 0}, {40, 0}}}, {{{50, 0}, {60, 0}}}}, {7, 0, 500, 0, 0, 0});
  spy.apply(record);
  // Within a source, each face gets a prepare, then its left eye (side 0), then its right eye
  // (side 1); then a keep lists that source's ids. Source 0 comes before source 1.
  EXPECT_EQ(spy.calls, (std::vector<std::string>{"prepare 0/0 7", "filter 0/0 0 10", "filter 0/0 1 20",
                                                 "prepare 0/1 7", "filter 0/1 0 30", "filter 0/1 1 40", "keep 0: 0 1",
                                                 "prepare 1/0 7", "filter 1/0 0 50", "filter 1/0 1 60", "keep 1: 0"}));
  // All six filter calls see 1500 ms as 1.5 seconds.
  EXPECT_EQ(spy.times, std::vector<double>(6, 1.5));
  // Face 1's right eye was 40; the spy's +1 was written back.
  EXPECT_DOUBLE_EQ(eyes_of(*record, 0, 1).right.x, 41);
}

TEST_F(EyeCenterFilterStage, DumpsBothEyesOfEveryFace) {
  TempDir dir;
  auto stage = SmoothingFilter::create_eye_center_filter(ZV_POST_PROCESSING_EYE_CENTER_KALMAN_ONE_EURO);
  // Record id 4 with two faces in one source.
  stage->dump(eye_record(0, {{{{1.5, 2}, {3, 4}}, {{5, 6}, {7, 8}}}}, {}, 4), ZV_DEBUG_LEVEL_CSV, dir.path().string());
  // One row per source, holding each face's left and right eye in order and ending with a comma.
  EXPECT_EQ(read_lines(dir.path() / "kalman_eye_center_one_euro_filter.csv"),
            (std::vector<std::string>{"record_id,source_id,l_x,l_y,r_x,r_y", "4,0,1.5,2,3,4,5,6,7,8,"}));
}

// ------------------------------------------------------------ coherence filter

TEST(CoherenceFilter, SnapsTheFollowerOnlyForSmallMatchingMotion) {
  // The reference motion (1, 1) has length √2, about 1.414, and is not snapped; (1, 0.9), about
  // 1.345, is. A residual (follower minus reference) of exactly 2 is not snapped; 1.9 is.
  const struct {
    const char* name;
    ZvPoint2d_struct referenceMotion, followerMotion;
    bool snapped;
  } kCases[] = {
      {"diagonal pixel is too much", {1, 1}, {1.5, 1.5}, false},
      {"just under sqrt 2", {1, 0.9}, {1.5, 1.5}, true},
      {"residual exactly 2", {0.5, 0}, {2.5, 0}, false},
      {"residual under 2", {0.5, 0}, {2.4, 0}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh stage per case, so the first record starts with no history.
    auto stage = CoherenceFilter::create_coherence_filter(2);
    EXPECT_EQ(stage->get_name(), "coherence_filter");
    // First record: the reference motion is the whole position, no snap.
    auto first = eye_record(0, {{{{100, 100}, {200, 100}}}, {{{300, 120}, {400, 120}}}});
    stage->apply(first);
    // The first record passes through unchanged.
    EXPECT_DOUBLE_EQ(eyes_of(*first, 1).left.x, 300);
    EXPECT_DOUBLE_EQ(eyes_of(*first, 1).right.y, 120);

    const auto& rm = c.referenceMotion;
    const auto& fm = c.followerMotion;
    auto second = eye_record(0, {{{{100 + rm.x, 100 + rm.y}, {200, 100}}}, {{{300 + fm.x, 120 + fm.y}, {400, 120}}}});
    stage->apply(second);
    const ZvPoint2d_struct got = eyes_of(*second, 1).left;
    // When snapped, the follower's left eye moves by the reference motion from its previous
    // position.
    const ZvPoint2d_struct want = c.snapped ? ZvPoint2d_struct{300 + rm.x, 120 + rm.y}
                                            : ZvPoint2d_struct{300 + fm.x, 120 + fm.y};
    EXPECT_NEAR(got.x, want.x, 1e-9);
    EXPECT_NEAR(got.y, want.y, 1e-9);
    // The reference passes unchanged; the right eyes did not move: snapped.
    EXPECT_DOUBLE_EQ(eyes_of(*second, 0).left.x, 100 + rm.x);
    EXPECT_DOUBLE_EQ(eyes_of(*second, 1).right.x, 400);
  }
}

TEST(CoherenceFilter, FewSourcesAreLoggedAndTheDumpHasNoHeader) {
  LogCapture log;
  // With one source the stage warns once at creation.
  auto stage = CoherenceFilter::create_coherence_filter(1);
  EXPECT_EQ(log.text(), "warning Number of sources not sufficient for coherency filter\n");
  log.clear();
  auto record = eye_record(0, {{{{10, 20}, {30, 40}}}}, {}, 3);
  stage->apply(record);
  // Each apply logs at debug level and leaves the record unchanged.
  EXPECT_EQ(log.text(), "debug Number of sources not sufficient for coherency filter\n");
  EXPECT_DOUBLE_EQ(eyes_of(*record, 0).left.x, 10);

  TempDir dir;
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  // No header line: one row with record id 3, source 0 and both eyes.
  EXPECT_EQ(read_lines(dir.path() / "coherence_filter.csv"), (std::vector<std::string>{"3,0,10,20,30,40,"}));
}

// ------------------------------------------------------------ debug wrapper

class NamedStage : public DataAction {
 public:
  // Does nothing; its name appears in the timing line, and its dumps are counted.
  void apply(std::shared_ptr<DataRecord>) override {}
  void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) override {}
  std::string get_name() override { return "gaze_assessor"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override { ++dumps; }
  int dumps = 0;
};

TEST(DebugDataAction, LogsWholeMillisecondsAndForwardsDumpsAboveLevelZero) {
  // Logged time is truncated to whole milliseconds: 12.7 ms gives 12, 0.999 ms gives 0, and 1 ms
  // gives 1.
  const struct {
    std::chrono::nanoseconds taken;
    const char* line;
  } kCases[] = {
      {std::chrono::microseconds(12700), "trace Time spent on applygaze_assessor : 12ms\n"},
      {std::chrono::microseconds(999), "trace Time spent on applygaze_assessor : 0ms\n"},
      {std::chrono::milliseconds(1), "trace Time spent on applygaze_assessor : 1ms\n"},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    bool started = false;
    // The first call returns the epoch and every later call returns the epoch plus taken, so the
    // wrapper measures exactly taken.
    const auto clock = [&] {
      const auto t = std::chrono::steady_clock::time_point{} + (started ? c.taken : std::chrono::nanoseconds{0});
      started = true;
      return t;
    };
    auto inner = std::make_shared<NamedStage>();
    DebugDataAction debug(inner, ZV_DEBUG_LEVEL_CSV, "dir", clock);
    debug.apply(DataRecord::create_data_record(1u));
    EXPECT_EQ(log.text(), c.line);
    // A dump at level NONE is not passed on; a dump at CSV is passed on once.
    debug.dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_NONE, "d");
    EXPECT_EQ(inner->dumps, 0);
    debug.dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_CSV, "d");
    EXPECT_EQ(inner->dumps, 1);
  }
}

}  // namespace
}  // namespace zolvex
