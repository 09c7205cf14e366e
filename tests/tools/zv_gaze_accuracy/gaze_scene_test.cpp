// The accuracy tool's own logic: where its targets lie (and that they are
// the points the gaze application asks for), the users it draws, the pose
// lists it renders, its figures, and the player that shows an application
// one point's frames.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "compat/zld/frame_tag.h"
#include "tools/zv_gaze_accuracy/gaze_scene.h"
#include "tools/zv_gaze_accuracy/scene_player.h"
#include "zolvex/application/gaze_applications.h"

namespace {

namespace fs = std::filesystem;
using namespace tarsin::gaze;

TEST(GazeTargets, CalibrationPointsAreTheGazeApplicationsNineInItsOrder) {
  const Display d;
  // The layout is asked for in pixels of a 1920 by 1080 target with nine points; the comparison
  // below turns each pixel into millimetres of the default Display, so it holds whatever size that
  // Display has.
  const ZvGazeTargetConfig_struct target{1920, 1080};
  ZvCalibrationConfig_struct config{};
  config.number_of_calibration_points = 9;
  const auto layout = zolvex::GazeInferenceApplicationImpl::get_default_calibration_points(target, config);
  const auto points = calibration_targets(d);
  ASSERT_EQ(points.size(), layout.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // The application hands its calibrator display * pixel / target size.
    EXPECT_NEAR(points[i][0], d.width_mm / target.width * layout[i].x, 1e-9) << i;
    EXPECT_NEAR(points[i][1], d.height_mm / target.height * layout[i].y, 1e-9) << i;
  }
}

TEST(GazeTargets, ScoringGridSpansTheDisplayEvenly) {
  const Display d{300, 200, {150, 0}};
  const auto grid = grid_targets(d);
  // Twenty-five points in five rows of five: 300 mm over five columns gives 60 mm cells centred at
  // 30, 90 … 270, and 200 mm over five rows gives 40 mm cells centred at 20 … 180, so index 12 is
  // the middle point.
  ASSERT_EQ(grid.size(), 25u);
  const auto near = [](const cv::Vec2d& a, const cv::Vec2d& b) { return cv::norm(a - b) < 1e-9; };
  EXPECT_PRED2(near, grid.front(), cv::Vec2d(30, 20));
  EXPECT_PRED2(near, grid[12], cv::Vec2d(150, 100));
  EXPECT_PRED2(near, grid.back(), cv::Vec2d(270, 180));
  EXPECT_PRED2(near, grid[1] - grid[0], cv::Vec2d(60, 0));  // row after row
  EXPECT_PRED2(near, grid[5] - grid[0], cv::Vec2d(0, 40));
  // With one point per side the single target is the display's centre.
  ASSERT_EQ(grid_targets(d, 1).size(), 1u);
  EXPECT_PRED2(near, grid_targets(d, 1)[0], cv::Vec2d(150, 100));
}

TEST(GazeTargets, CellsAndTheirCentres) {
  const Display d{300, 200, {150, 0}};
  const auto centres = cell_centres(d, 3, 2);
  ASSERT_EQ(centres.size(), 6u);
  // Centres come row by row, so centre i lies in column i % 3 and row i / 3.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cell_of(d, 3, 2, centres[static_cast<size_t>(i)]), cv::Vec2i(i % 3, i / 3));
  // Cells are 100 by 100 mm here: a point on an inner border falls in the cell after it, the
  // display's far edges stay in the last cell, and a point outside the display gives (-1, -1).
  const struct {
    cv::Vec2d point;
    cv::Vec2i cell;
  } cases[] = {{{0, 0}, {0, 0}},       {{100, 100}, {1, 1}},  {{99.9, 99.9}, {0, 0}},
               {{300, 200}, {2, 1}},   {{-0.1, 50}, {-1, -1}}, {{150, 200.1}, {-1, -1}}};
  for (const auto& c : cases) EXPECT_EQ(cell_of(d, 3, 2, c.point), c.cell) << c.point;
}

TEST(GazeSubjects, StayInsideTheirRangesAndRepeatPerSeed) {
  double lowest = 100, highest = 0;
  // Three hundred seeds at a head distance of 600 mm: every draw must keep eyeball and iris sizes
  // in their half-open ranges, offsets and head turn within their limits, the head at the given
  // depth and the moved head exactly kHeadMoveMm from it.
  for (uint32_t seed = 0; seed < 300; ++seed) {
    const Subject s = draw_subject(seed, 600);
    ASSERT_GE(s.eyeball_mm, 11);
    ASSERT_LT(s.eyeball_mm, 13);
    ASSERT_GE(s.iris_mm, 5.5);
    ASSERT_LT(s.iris_mm, 6.5);
    for (const cv::Vec2d& o : s.offset_deg) ASSERT_LE(cv::norm(o), kMaxOffsetDeg);
    ASSERT_LE(cv::norm(s.head_rvec) * 180 / CV_PI, kMaxHeadTurnDeg + 1e-9);
    ASSERT_EQ(s.head_mm[2], 600);
    ASSERT_NEAR(cv::norm(s.moved_mm - s.head_mm), kHeadMoveMm, 1e-9);
    lowest = std::min(lowest, s.eyeball_mm);
    highest = std::max(highest, s.eyeball_mm);
  }
  EXPECT_LT(lowest, 11.2);  // the draws cover the range
  EXPECT_GT(highest, 12.8);
  // The same seed gives the same subject; a different seed gives a different one.
  const Subject a = draw_subject(7, 600), b = draw_subject(7, 600), c = draw_subject(8, 600);
  EXPECT_EQ(a.head_rvec, b.head_rvec);
  EXPECT_EQ(a.offset_deg[1], b.offset_deg[1]);
  EXPECT_NE(a.eyeball_mm, c.eyeball_mm);
}

TEST(GazeScenePlan, GroupsNameEveryPoseLineOnceAndSkipRefusedFrames) {
  const Subject s = draw_subject(3, 600);
  const std::vector<Part> parts = {{"calibration", {{10, 20}, {30, 40}}, 3, false}, {"moved", {{50, 60}}, 2, true}};
  // The predicate refuses frame numbers 1, 4, 7 and 10; each group takes its frame count from the
  // numbers left, in order, so 0, 2, 3 then 5, 6, 8 then 9, 11.
  const ScenePlan plan = plan_scene(s, parts, 3, [](uint32_t i) { return i % 3 != 1; });
  ASSERT_EQ(plan.groups.size(), 3u);
  EXPECT_EQ(plan.groups[0].frames, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(plan.groups[1].frames, (std::vector<uint32_t>{5, 6, 8}));
  EXPECT_EQ(plan.groups[2].frames, (std::vector<uint32_t>{9, 11}));
  EXPECT_EQ(plan.groups[2].role, "moved");
  EXPECT_EQ(group_of(plan.groups, 6), &plan.groups[1]);
  // Frame 7 was refused, so no group owns it.
  EXPECT_EQ(group_of(plan.groups, 7), nullptr);

  std::istringstream lines(plan.poses);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    uint32_t frame = 0, id = 0;
    cv::Vec3d r, t;
    double gx = 0, gy = 0;
    // Each pose line reads as frame, face id, rotation vector, translation and gaze target.
    ASSERT_TRUE(in >> frame >> id >> r[0] >> r[1] >> r[2] >> t[0] >> t[1] >> t[2] >> gx >> gy) << line;
    const Group* g = group_of(plan.groups, frame);
    ASSERT_NE(g, nullptr) << line;
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(cv::Vec2d(gx, gy), g->target_mm);
    // A wobble of at most a degree and a few millimetres about the head's place.
    const cv::Vec3d head = g->role == "moved" ? s.moved_mm : s.head_mm;
    EXPECT_LE(cv::norm(t - head), 5) << line;
    EXPECT_EQ(t[2], std::round(t[2]));
    cv::Matx33d a, b;
    cv::Rodrigues(r, a);
    cv::Rodrigues(s.head_rvec, b);
    cv::Vec3d between;
    // The rotation from the subject's head to the line's head is b transposed times a; its angle
    // is the norm of that rotation's vector.
    cv::Rodrigues(cv::Matx33d(b.t() * a), between);
    EXPECT_LE(cv::norm(between) * 180 / CV_PI, 1.0) << line;
    ++count;
  }
  // One line per accepted frame: 3 + 3 + 2.
  EXPECT_EQ(count, 8u);
}

TEST(GazeScenePlan, GroupsRoundTripThroughTheirFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("gaze_groups_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Display d{345, 194, {172.5, -5}};
  write_groups(dir, d, {{"test", {1.5, 2.5}, {4, 5}}, {"calibration", {3, 4}, {}}});
  Display back;
  const auto groups = read_groups(dir, &back);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].role, "test");
  EXPECT_EQ(groups[0].target_mm, cv::Vec2d(1.5, 2.5));
  EXPECT_EQ(groups[0].frames, (std::vector<uint32_t>{4, 5}));
  EXPECT_TRUE(groups[1].frames.empty());
  // Reading also fills the Display passed in, so its camera place and size must come back.
  EXPECT_EQ(back.camera_mm, d.camera_mm);
  EXPECT_EQ(back.height_mm, 194);
  fs::remove(dir / "groups.json");
  // Without groups.json the read throws rather than returning no groups.
  EXPECT_THROW(read_groups(dir, nullptr), std::runtime_error);
  fs::remove_all(dir);
}

TEST(GazeFigures, Percentiles) {
  const struct {
    std::vector<double> values;
    double q, expected;
  } cases[] = {{{5, 1, 3}, 0.5, 3}, {{1, 2, 3, 4}, 0.5, 2.5}, {{0, 10}, 0.9, 9}, {{7}, 0.9, 7}, {{3, 1, 2}, 1, 3}};
  // Values arrive unsorted and percentiles interpolate between neighbours: {1, 2, 3, 4} at 0.5
  // gives 2.5, {0, 10} at 0.9 gives 9.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(percentile(c.values, c.q), c.expected);
  EXPECT_TRUE(std::isnan(percentile({}, 0.5)));
}

TEST(GazeFigures, AngleAtTheEyes) {
  const cv::Vec3d eye(0, 0, 600);
  // A point 600 tan(1°) to the side, seen from 600 mm away, lies 1° from the origin.
  EXPECT_NEAR(angle_deg(eye, {0, 0, 0}, {600 * std::tan(CV_PI / 180), 0, 0}), 1.0, 1e-9);
  EXPECT_NEAR(angle_deg(eye, {-100, 0, 0}, {100, 0, 0}), 2 * std::atan(100.0 / 600) * 180 / CV_PI, 1e-9);
  EXPECT_NEAR(angle_deg(eye, {30, 40, 0}, {30, 40, 0}), 0, 1e-12);
}

TEST(GazeFigures, StraightLineFitLeavesOnlyWhatIsNotOnTheLine) {
  std::vector<std::vector<double>> heads;
  std::vector<cv::Vec2d> gazes;
  for (int i = 0; i < 20; ++i) {
    const double x = -200 + 20 * i, y = 50 + 0.01 * i * i, z = 900;  // z constant: a rank-deficient fit
    heads.push_back({x, y, z});
    gazes.emplace_back(0.1 * x + 3, -0.1 * y + 1);
  }
  // Gaze is exactly linear in head position, so every residual is zero even though the constant z
  // leaves the fit rank-deficient.
  for (double r : affine_fit_residuals(heads, gazes)) EXPECT_NEAR(r, 0, 1e-9);
  gazes[7] += cv::Vec2d(3, 4);  // one frame 5 cm off
  const auto residuals = affine_fit_residuals(heads, gazes);
  // The fit absorbs part of the (3, 4) offset, so frame 7's residual must be the largest and above
  // 4, not necessarily 5.
  EXPECT_EQ(std::max_element(residuals.begin(), residuals.end()) - residuals.begin(), 7);
  EXPECT_GT(residuals[7], 4);
  // Two samples are too few to fit, and the result is empty.
  EXPECT_TRUE(affine_fit_residuals({{1, 2, 3}, {4, 5, 6}}, {{0, 0}, {1, 1}}).empty());
}

// The photograph mode's component figures: a smooth sweep carries no
// frame-to-frame jitter; white noise on it shows as its own deviation.
TEST(GazeFigures, JitterSeesNoiseOnASmoothSweepAndDeviationSeesTheSpread) {
  // A fixed seed keeps the noisy series the same on every run.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 0.5);
  std::vector<double> sweep, noisy;
  for (int i = 0; i < 400; ++i) {
    sweep.push_back(300 * std::sin(i * 0.02));
    noisy.push_back(sweep.back() + noise(rng));
  }
  // The sweep moves up to 6 units a frame (300 × 0.02), yet its jitter must stay below 0.05, so
  // jitter must not count smooth motion, while noise of deviation 0.5 must show as about 0.5.
  EXPECT_LT(jitter(sweep), 0.05);  // 300 units of sweep
  EXPECT_NEAR(jitter(noisy), 0.5, 0.06);
  EXPECT_EQ(jitter({1, 2}), 0);
  // {1, 3} has mean 2 and squared deviations summing to 2; dividing by n − 1 gives 2, and its root
  // √2.
  EXPECT_NEAR(deviation({1, 3}), std::sqrt(2.0), 1e-12);
  EXPECT_EQ(deviation({5}), 0);
}

// ---- the player ----

class ScenePlayerTest : public ::testing::Test {
 protected:
  // Builds three 4 by 32 grey frames, each carrying its number as a tag in row 0, saved under the
  // names frame_path gives them.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("scene_player_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "frames");
    for (uint32_t i : {1u, 2u, 3u}) {
      cv::Mat grey(4, 32, CV_8UC1, cv::Scalar(90));
      zld::tag::write(grey.ptr<uint8_t>(0), grey.cols, 1, i);
      cv::imwrite(frame_path(root_ / "frames", i).string(), grey);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // The tag of the image the camera would read now, and how many images it could list.
  std::pair<std::optional<uint32_t>, size_t> live(const fs::path& folder) {
    size_t images = 0;
    // Each file ending in .png adds one to the count.
    for (const auto& entry : fs::directory_iterator(folder)) images += entry.path().extension() == ".png";
    const cv::Mat grey = cv::imread((folder / "frame.png").string(), cv::IMREAD_GRAYSCALE);
    // A missing or unreadable frame.png yields no tag, so a poll that lands between two writes
    // just sees nothing.
    if (grey.empty()) return {std::nullopt, images};
    return {frame_tag(grey.ptr<uint8_t>(0), grey.cols, 1), images};
  }

  fs::path root_;
};

TEST_F(ScenePlayerTest, ShowsTheChosenFramesInTurnInOneImage) {
  const fs::path folder = root_ / "live";
  fs::create_directories(folder);
  // A stray image that must be gone once playing starts.
  cv::imwrite((folder / "stale.png").string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)));
  ScenePlayer player(root_ / "frames", folder);
  player.play({1});
  EXPECT_EQ(live(folder), std::make_pair(std::optional<uint32_t>(1), size_t{1}));  // in place at once, alone
  player.play({2, 3});
  EXPECT_EQ(live(folder).first, 2u);
  // It moves on to the next of the choice, and never back to the earlier one.
  std::set<uint32_t> seen;
  // Polls about once a millisecond for at most 2000 rounds, stopping once two tags have been seen;
  // the set must then hold exactly 2 and 3.
  for (int i = 0; i < 2000 && seen.size() < 2; ++i) {
    if (const auto tag = live(folder).first) seen.insert(*tag);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{2, 3}));
}

TEST(ScenePlayerTags, AboutHalfTheFrameTagsComeThroughThePlaybackCamera) {
  int kept = 0;
  // Tags 0 to 999 are each passed through the playback check.
  for (uint32_t i = 0; i < 1000; ++i) kept += tag_survives_playback(i);
  // Too few would make played scenes several times their size.
  EXPECT_GT(kept, 300);
  EXPECT_LT(kept, 1000);  // NV12 does move grey levels
}

}  // namespace
