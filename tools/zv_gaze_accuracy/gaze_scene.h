#pragma once

// Scenes for measuring gaze: a user before a display with the camera on its
// top edge, eyes on known display points. Geometry of the targets, the
// subjects (what the gaze network cannot know: eyeball and iris size, the
// angle between the optical and visual axes), the pose lists that
// make_synthetic_scene renders, and the error figures.
//
// Display coordinates: millimetres from the display's top-left corner, x
// right, y down, as the user sees it. The camera frame the scene is rendered
// in (after the camera's mirroring) has its axes along the display's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/common/percentile.h"

namespace tarsin::gaze {

struct Display {
  double width_mm = 345;
  double height_mm = 194;
  cv::Vec2d camera_mm{172.5, 0};  // the camera's place on the display
};

// The nine calibration points: centres of a 3 x 3 grid of cells, in the
// order the gaze application asks for them (centre, corners, edge middles).
std::vector<cv::Vec2d> calibration_targets(const Display& display);
// An n x n grid evenly from 10 % to 90 % of the display, row after row
// (n = 5: 25 points at 10, 30, 50, 70 and 90 %).
std::vector<cv::Vec2d> grid_targets(const Display& display, int n = 5);
// Centres of the cells of a columns x rows grid, row after row.
std::vector<cv::Vec2d> cell_centres(const Display& display, int columns, int rows);
// The cell a display point falls in, as (column, row); (-1, -1) off the display.
cv::Vec2i cell_of(const Display& display, int columns, int rows, const cv::Vec2d& point_mm);

// What differs from user to user, drawn from a seed.
struct Subject {
  double eyeball_mm = 12;
  double iris_mm = 6;
  cv::Vec2d offset_deg[2];  // per eye: optical axis right and down of the line of sight
  cv::Vec3d head_rvec;      // rotation vector (rad), turned at most kMaxHeadTurnDeg from facing the camera
  cv::Vec3d head_mm;        // nose tip in the camera frame
  cv::Vec3d moved_mm;       // where the head moves after calibration (5 cm in a random direction)
};

inline constexpr double kMaxHeadTurnDeg = 15;
inline constexpr double kMaxOffsetDeg = 5;
inline constexpr double kHeadMoveMm = 50;

Subject draw_subject(uint32_t seed, double distance_mm);

// Frames of one target in a scene.
struct Group {
  std::string role;  // "calibration", "test", "moved", ...
  cv::Vec2d target_mm;
  std::vector<uint32_t> frames;
};

// A scene to render: per role, targets and frames per target.
struct Part {
  std::string role;
  std::vector<cv::Vec2d> targets;
  int frames_per_target = 1;
  bool moved = false;  // the head at moved_mm
};

struct ScenePlan {
  std::string poses;  // make_synthetic_scene pose list
  std::vector<Group> groups;
};

// Every frame is face 0 at the subject's head pose with a small per-frame
// wobble (under a degree, a few millimetres), so that no two frames agree.
// Frame indices that `usable` refuses are left out (rendered without a face).
ScenePlan plan_scene(const Subject& subject, const std::vector<Part>& parts, uint32_t seed,
                     const std::function<bool(uint32_t)>& usable = {});

struct Rendering {
  int width = 1280;
  int height = 720;
  double noise = 0;  // grey levels
  double blur = 0;   // pixels
  uint32_t seed = 1;
};

// The make_synthetic_scene arguments after the model, pose list and output
// folder: eyes, display, camera, the subject's eyes, the camera's mirroring.
std::vector<std::string> scene_arguments(const Display& display, const Subject& subject, const Rendering& rendering);

// Writes groups.json beside a rendered scene, what the demo plays from.
void write_groups(const std::filesystem::path& scene, const Display& display, const std::vector<Group>& groups);
// Reads groups.json; throws std::runtime_error when it is missing or bad.
std::vector<Group> read_groups(const std::filesystem::path& scene, Display* display);

// The group a frame index belongs to, or nullptr.
const Group* group_of(const std::vector<Group>& groups, uint32_t frame);

using tarsin::tools::percentile;

// Angle in degrees at `eye` between the directions to a and b.
double angle_deg(const cv::Vec3d& eye, const cv::Vec3d& a, const cv::Vec3d& b);

// Distances of the points from the least-squares affine fit of the points
// against the regressors (one row each): what is left of a gaze that should
// follow the head position in a straight line. Fewer rows than regressors
// plus two: empty.
std::vector<double> affine_fit_residuals(const std::vector<std::vector<double>>& regressors,
                                         const std::vector<cv::Vec2d>& points);

// Standard deviation; fewer than two values: 0.
double deviation(const std::vector<double>& values);

// Frame-to-frame noise of a series that otherwise changes smoothly: the rms of
// its second differences over sqrt(6), which is the deviation of white noise
// (a smooth motion adds little). Fewer than three values: 0.
double jitter(const std::vector<double>& series);

}  // namespace tarsin::gaze
