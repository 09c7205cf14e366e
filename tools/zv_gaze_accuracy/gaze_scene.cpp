/*
 * Builds deterministic gaze-test scenes and scores them. Target layouts place points on the
 * display in millimetres. `draw_subject` and then `plan_scene` turn seeds into a subject and one
 * text pose line per frame, grouped by target. `scene_arguments` and `write_groups` record that
 * subject, display and grouping so `read_groups` and `group_of` can map frames back to targets
 * later. Every random draw goes through the local `uniform`, so equal seeds give equal scenes. The
 * last helpers measure accuracy: viewing angles, affine-fit residuals, spread and frame-to-frame
 * jitter.
 */
#include "tools/zv_gaze_accuracy/gaze_scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

namespace tarsin::gaze {

namespace {

using nlohmann::json;

// Per-frame head wobble: each rotation axis draws within ±0.5 degrees and each translation axis
// within ±2 mm.
constexpr double kDeg = CV_PI / 180;
constexpr double kWobbleDeg = 0.5;
constexpr double kWobbleMm = 2;

cv::Vec2d at(const Display& d, double fx, double fy) { return {d.width_mm * fx, d.height_mm * fy}; }

// Uniform in [lo, hi); std::uniform_real_distribution is not the same on
// every standard library, and scenes should be.
double uniform(std::mt19937& rng, double lo, double hi) {
  // rng() yields 0 to 2^32−1, so the divided value lies in [0, 1); rng() = 2^31 lands exactly
  // halfway between lo and hi.
  return lo + (hi - lo) * (static_cast<double>(rng()) / 4294967296.0);
}

// A point of the disc of radius r, uniform over its area.
cv::Vec2d in_disc(std::mt19937& rng, double r) {
  const double a = uniform(rng, 0, 2 * CV_PI);
  // The square root spreads points evenly by area rather than crowding the centre; half of them
  // fall within about 0.707 r.
  const double m = r * std::sqrt(uniform(rng, 0, 1));
  return {m * std::cos(a), m * std::sin(a)};
}

// Applied to a vector, roll about z acts first, then pitch about x, then yaw about y; the result
// is a Rodrigues axis-angle vector.
cv::Vec3d rvec_of(double yaw_deg, double pitch_deg, double roll_deg) {
  const double y = yaw_deg * kDeg, p = pitch_deg * kDeg, r = roll_deg * kDeg;
  const cv::Matx33d ry(std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y));
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
  const cv::Matx33d rz(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
  cv::Vec3d v;
  cv::Rodrigues(cv::Matx33d(ry * rx * rz), v);
  return v;
}

// The product applies `inner` first and `outer` after it, so in `plan_scene` the wobble turns
// within the subject's head pose.
cv::Vec3d compose(const cv::Vec3d& outer, const cv::Vec3d& inner) {
  cv::Matx33d a, b;
  cv::Rodrigues(outer, a);
  cv::Rodrigues(inner, b);
  cv::Vec3d v;
  cv::Rodrigues(cv::Matx33d(a * b), v);
  return v;
}

// Four numbers, comma-separated, each with up to six significant digits.
std::string join(const cv::Vec2d& a, const cv::Vec2d& b) {
  return fmt::format("{:.6g},{:.6g},{:.6g},{:.6g}", a[0], a[1], b[0], b[1]);
}

}  // namespace

std::vector<cv::Vec2d> calibration_targets(const Display& d) {
  // A 3×3 grid at 1/6, 1/2 and 5/6 of each side: centre first, then the four corners, then the
  // edge midpoints. On a 300×200 mm display the first two are (150, 100) and (50, 33.3).
  const double a = 1.0 / 6, b = 0.5, c = 5.0 / 6;
  return {at(d, b, b), at(d, a, a), at(d, c, a), at(d, a, c), at(d, c, c),
          at(d, b, a), at(d, a, b), at(d, c, b), at(d, b, c)};
}

std::vector<cv::Vec2d> grid_targets(const Display& d, int n) {
  // Evenly from 10 % to 90 % (one point: the centre).
  std::vector<cv::Vec2d> points;
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      // n = 3 gives fractions 0.1, 0.5, 0.9; the n == 1 case avoids dividing by zero, and n ≤ 0
      // yields no points.
      const double fx = n == 1 ? 0.5 : 0.1 + 0.8 * column / (n - 1);
      const double fy = n == 1 ? 0.5 : 0.1 + 0.8 * row / (n - 1);
      points.push_back(at(d, fx, fy));
    }
  }
  return points;
}

std::vector<cv::Vec2d> cell_centres(const Display& d, int columns, int rows) {
  std::vector<cv::Vec2d> points;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column)
      points.push_back(at(d, (column + 0.5) / columns, (row + 0.5) / rows));
  return points;
}

cv::Vec2i cell_of(const Display& d, int columns, int rows, const cv::Vec2d& p) {
  // The negated test also sends NaN coordinates to {-1, -1}; the min calls put a point exactly on
  // the right or bottom edge into the last cell rather than one past it.
  if (!(p[0] >= 0 && p[0] <= d.width_mm && p[1] >= 0 && p[1] <= d.height_mm)) return {-1, -1};
  const int column = std::min(columns - 1, static_cast<int>(p[0] / (d.width_mm / columns)));
  const int row = std::min(rows - 1, static_cast<int>(p[1] / (d.height_mm / rows)));
  return {column, row};
}

Subject draw_subject(uint32_t seed, double distance_mm) {
  // The draw order fixes which values a seed produces; reordering or adding a draw changes every
  // subject.
  std::mt19937 rng(seed);
  Subject s;
  s.eyeball_mm = uniform(rng, 11, 13);
  s.iris_mm = uniform(rng, 5.5, 6.5);
  s.offset_deg[0] = in_disc(rng, kMaxOffsetDeg);
  s.offset_deg[1] = in_disc(rng, kMaxOffsetDeg);
  const cv::Vec2d turn = in_disc(rng, kMaxHeadTurnDeg);
  s.head_rvec = rvec_of(turn[0], turn[1], 0);
  // Before the display's middle, the eyes a little below the camera (the
  // nose tip is about 4 cm below them).
  s.head_mm = {uniform(rng, -40, 40), uniform(rng, 40, 80), std::round(distance_mm)};
  // A direction uniform over the sphere.
  const double z = uniform(rng, -1, 1), a = uniform(rng, 0, 2 * CV_PI), r = std::sqrt(1 - z * z);
  // The moved head lies on a sphere of radius kHeadMoveMm around the first position.
  s.moved_mm = s.head_mm + kHeadMoveMm * cv::Vec3d(r * std::cos(a), r * std::sin(a), z);
  return s;
}

ScenePlan plan_scene(const Subject& subject, const std::vector<Part>& parts, uint32_t seed,
                     const std::function<bool(uint32_t)>& usable) {
  // The XOR gives a stream that differs from the one `draw_subject` gets from the same seed.
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  ScenePlan plan;
  uint32_t frame = 0;
  for (const Part& part : parts) {
    // Each target of a part becomes one group, and all its frames start from the same base
    // position.
    const cv::Vec3d base = part.moved ? subject.moved_mm : subject.head_mm;
    for (const cv::Vec2d& target : part.targets) {
      Group group{part.role, target, {}};
      for (int k = 0; k < part.frames_per_target; ++k) {
        const cv::Vec3d wobble = rvec_of(uniform(rng, -kWobbleDeg, kWobbleDeg), uniform(rng, -kWobbleDeg, kWobbleDeg),
                                         uniform(rng, -kWobbleDeg, kWobbleDeg));
        const cv::Vec3d r = compose(subject.head_rvec, wobble);
        const cv::Vec3d t(base[0] + uniform(rng, -kWobbleMm, kWobbleMm), base[1] + uniform(rng, -kWobbleMm, kWobbleMm),
                          std::round(base[2] + uniform(rng, -kWobbleMm, kWobbleMm)));
        while (usable && !usable(frame)) ++frame;
        // Line layout: frame number, 0, rotation vector (3), translation in mm with z rounded to
        // whole millimetres (3), target in mm (2). Frames that `usable` rejects are skipped, so
        // frame numbers may have gaps.
        plan.poses += fmt::format("{} 0 {:.9g} {:.9g} {:.9g} {:.9g} {:.9g} {:.9g} {:.9g} {:.9g}\n", frame, r[0], r[1],
                                  r[2], t[0], t[1], t[2], target[0], target[1]);
        // The counter only moves forward across all parts, so each frame number belongs to one
        // group.
        group.frames.push_back(frame++);
      }
      plan.groups.push_back(std::move(group));
    }
  }
  return plan;
}

// Flags are followed by their values, except --eyes and --mirror, which stand alone.
std::vector<std::string> scene_arguments(const Display& d, const Subject& s, const Rendering& r) {
  return {"--eyes",
          "--mirror",
          "--width",
          std::to_string(r.width),
          "--height",
          std::to_string(r.height),
          "--display-mm",
          fmt::format("{:.6g},{:.6g}", d.width_mm, d.height_mm),
          "--camera-mm",
          fmt::format("{:.6g},{:.6g}", d.camera_mm[0], d.camera_mm[1]),
          "--eyeball-mm",
          fmt::format("{:.6g}", s.eyeball_mm),
          "--iris-mm",
          fmt::format("{:.6g}", s.iris_mm),
          "--offset-deg",
          join(s.offset_deg[0], s.offset_deg[1]),
          "--noise",
          fmt::format("{:.6g}", r.noise),
          "--blur",
          fmt::format("{:.6g}", r.blur),
          "--seed",
          std::to_string(r.seed)};
}

void write_groups(const std::filesystem::path& scene, const Display& d, const std::vector<Group>& groups) {
  json list = json::array();
  for (const Group& g : groups)
    list.push_back({{"role", g.role}, {"target_mm", {g.target_mm[0], g.target_mm[1]}}, {"frames", g.frames}});
  // Overwrites any earlier file; the stream check after writing turns a failed write into an
  // exception.
  std::ofstream out(scene / "groups.json", std::ios::trunc);
  out << json{{"display_mm", {d.width_mm, d.height_mm}},
              {"camera_mm", {d.camera_mm[0], d.camera_mm[1]}},
              {"groups", list}}
             .dump(1)
      << '\n';
  if (!out) throw std::runtime_error("cannot write " + (scene / "groups.json").string());
}

std::vector<Group> read_groups(const std::filesystem::path& scene, Display* display) {
  std::ifstream in(scene / "groups.json");
  // A missing file throws here; malformed JSON, missing keys or wrong types are rethrown below
  // with the file's path.
  if (!in) throw std::runtime_error("no groups.json in " + scene.string());
  try {
    const json j = json::parse(in);
    // Passing nullptr reads only the groups.
    if (display != nullptr) {
      display->width_mm = j.at("display_mm").at(0).get<double>();
      display->height_mm = j.at("display_mm").at(1).get<double>();
      display->camera_mm = {j.at("camera_mm").at(0).get<double>(), j.at("camera_mm").at(1).get<double>()};
    }
    std::vector<Group> groups;
    for (const json& g : j.at("groups")) {
      groups.push_back({g.at("role").get<std::string>(),
                        {g.at("target_mm").at(0).get<double>(), g.at("target_mm").at(1).get<double>()},
                        g.at("frames").get<std::vector<uint32_t>>()});
    }
    return groups;
  } catch (const json::exception& e) {
    throw std::runtime_error((scene / "groups.json").string() + ": " + e.what());
  }
}

// Linear search returning the first group holding the frame, or nullptr if there is none.
const Group* group_of(const std::vector<Group>& groups, uint32_t frame) {
  for (const Group& g : groups)
    if (std::find(g.frames.begin(), g.frames.end(), frame) != g.frames.end()) return &g;
  return nullptr;
}

double angle_deg(const cv::Vec3d& eye, const cv::Vec3d& a, const cv::Vec3d& b) {
  const cv::Vec3d u = a - eye, v = b - eye;
  // atan2 of |u×v| and u·v stays accurate near 0 and 180 degrees; perpendicular directions give
  // 90.
  return std::atan2(cv::norm(u.cross(v)), u.dot(v)) / kDeg;
}

std::vector<double> affine_fit_residuals(const std::vector<std::vector<double>>& regressors,
                                         const std::vector<cv::Vec2d>& points) {
  const int n = static_cast<int>(points.size());
  if (regressors.size() != points.size() || n == 0) return {};
  // k counts the regressors plus the intercept column; every row is taken to be as long as the
  // first.
  const int k = static_cast<int>(regressors[0].size()) + 1;
  // Needs more points than unknowns: with two regressors, k = 3, so fewer than 4 points return
  // nothing.
  if (n < k + 1) return {};
  cv::Mat a(n, k, CV_64F), b(n, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    a.at<double>(i, 0) = 1;
    for (int j = 1; j < k; ++j) a.at<double>(i, j) = regressors[static_cast<std::size_t>(i)][static_cast<std::size_t>(j - 1)];
    b.at<double>(i, 0) = points[static_cast<std::size_t>(i)][0];
    b.at<double>(i, 1) = points[static_cast<std::size_t>(i)][1];
  }
  // SVD: a regressor that stays constant (or follows another) leaves the
  // system rank-deficient, and the fit is still the least-squares one.
  cv::Mat x;
  cv::solve(a, b, x, cv::DECOMP_SVD);
  const cv::Mat r = b - a * x;
  std::vector<double> residuals;
  // Each residual is the Euclidean length of that point's 2-D fit error.
  for (int i = 0; i < n; ++i) residuals.push_back(std::hypot(r.at<double>(i, 0), r.at<double>(i, 1)));
  return residuals;
}

double deviation(const std::vector<double>& values) {
  // Sample standard deviation (divides by n−1): {1, 3} has mean 2, squares 2, result √2 ≈ 1.41.
  if (values.size() < 2) return 0;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

// Second differences cancel any constant-speed drift, so a straight ramp scores 0. For independent
// noise each difference has six times the variance, hence the division by 6. For {0, 1, 0}, d = −2
// and the result is √(4/1/6) ≈ 0.82.
double jitter(const std::vector<double>& series) {
  if (series.size() < 3) return 0;
  double squares = 0;
  for (std::size_t i = 1; i + 1 < series.size(); ++i) {
    const double d = series[i - 1] - 2 * series[i] + series[i + 1];
    squares += d * d;
  }
  return std::sqrt(squares / static_cast<double>(series.size() - 2) / 6);
}

}  // namespace tarsin::gaze
