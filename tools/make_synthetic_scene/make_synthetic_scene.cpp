// Renders a scripted scene: the plain 68-point face model placed at known
// poses and projected through a pinhole camera, optionally with eyes (eyeball,
// iris, pupil and eyelids) looking at known points of a display. Writes tagged
// Y8 frames with a depth plane (a playback folder), the landmark detector's
// script and the oracle that tests compare against. Formats: README.md beside
// this file.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/frame_tag.h"
#include "compat/zld/zld_layout.h"
#include "tools/common/usage.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kModelPoints = 68;
constexpr uint8_t kBackground = 90;
constexpr uint8_t kSkin = 125;
constexpr uint8_t kFeature = 70;
constexpr uint16_t kInitialDepthMm = 600;
// Grey levels of the rendered eye.
constexpr double kSclera = 190;
constexpr double kIris = 75;
constexpr double kPupil = 25;
constexpr uint8_t kLash = 85;
constexpr int kSubsamples = 4;  // per pixel side when rendering an eye

struct EyeShape {
  double eyeball_mm = 12;
  double iris_mm = 6;
  double offset_deg[2] = {0, 0};  // optical axis turned right (x) and down (y) of the line of sight
};

struct Options {
  fs::path model;
  fs::path poses;
  fs::path out;
  int width = 640;
  int height = 480;
  // Unset: a pinhole with the larger side as focal length, centred.
  std::optional<double> fx, fy, cx, cy;
  int depth_mm = 0;  // 0: a plane at each frame's first face's t_z
  bool eyes = false;
  double display_mm[2] = {345, 194};
  std::optional<cv::Vec2d> camera_mm;  // in display coordinates; unset: centre of the top edge
  EyeShape eye[2];
  double pupil_mm = 2;
  double noise = 0;  // standard deviation, grey levels
  double blur = 0;   // Gaussian sigma, pixels
  uint32_t seed = 1;
  bool mirror = false;
};

struct Pose {
  uint64_t id = 0;
  cv::Vec3d rvec;
  cv::Vec3d t_mm;
  std::optional<cv::Vec2d> target_mm;  // on the display, from its top-left corner
  double openness[2] = {1, 1};
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::vector<cv::Point3d> read_model(const fs::path& path) {
  std::ifstream file(path);
  if (!file) fail("cannot read the face model " + path.string());
  std::vector<cv::Point3d> points;
  std::string line;
  while (std::getline(file, line)) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    cv::Point3d p;
    if (!(in >> p.x)) continue;
    if (!(in >> p.y >> p.z)) fail("face model line without three numbers: " + line);
    points.push_back(p);
  }
  if (points.size() != kModelPoints) fail(fmt::format("the face model has {} points, not 68", points.size()));
  return points;
}

// "<frame> <id> <rx> <ry> <rz> <tx> <ty> <tz>" per face, "<frame>" for a frame
// without faces; '#' starts a comment. Frames not named have no faces.
std::map<uint32_t, std::vector<Pose>> read_poses(const fs::path& path, bool eyes) {
  std::ifstream file(path);
  if (!file) fail("cannot read the pose list " + path.string());
  std::map<uint32_t, std::vector<Pose>> frames;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    int64_t frame = 0;
    if (!(in >> frame)) continue;
    if (frame < 0 || frame > 99999) fail(fmt::format("{}:{}: frame index out of range", path.string(), number));
    auto& faces = frames[static_cast<uint32_t>(frame)];
    Pose pose;
    int64_t id = 0;
    if (!(in >> id)) continue;
    if (id < 0 || !(in >> pose.rvec[0] >> pose.rvec[1] >> pose.rvec[2] >> pose.t_mm[0] >> pose.t_mm[1] >> pose.t_mm[2]))
      fail(fmt::format("{}:{}: expected frame id rx ry rz tx ty tz", path.string(), number));
    if (!(pose.t_mm[2] > 0)) fail(fmt::format("{}:{}: the face must be in front of the camera", path.string(), number));
    std::vector<double> extra;
    for (double v; in >> v;) extra.push_back(v);
    if (!in.eof()) fail(fmt::format("{}:{}: a value that is no number", path.string(), number));
    if (!extra.empty() && !eyes) fail(fmt::format("{}:{}: gaze target and openness need --eyes", path.string(), number));
    if (extra.size() == 1 || extra.size() > 4)
      fail(fmt::format("{}:{}: after the pose: gx gy [openness [openness of eye 1]]", path.string(), number));
    if (extra.size() >= 2) pose.target_mm = cv::Vec2d(extra[0], extra[1]);
    if (extra.size() >= 3) pose.openness[0] = pose.openness[1] = extra[2];
    if (extra.size() == 4) pose.openness[1] = extra[3];
    for (double o : pose.openness)
      if (!(o >= 0 && o <= 1)) fail(fmt::format("{}:{}: openness must lie in 0..1", path.string(), number));
    pose.id = static_cast<uint64_t>(id);
    for (const Pose& other : faces)
      if (other.id == pose.id) fail(fmt::format("{}:{}: face {} twice in one frame", path.string(), number, id));
    faces.push_back(pose);
  }
  if (frames.empty()) fail("the pose list names no frame");
  return frames;
}

cv::Point2f as_float(const cv::Point2d& p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }

// Midpoint in double of float points: what a reader of the float landmarks computes.
cv::Point2d midpoint(const cv::Point2f& a, const cv::Point2f& b) {
  return {(static_cast<double>(a.x) + b.x) / 2, (static_cast<double>(a.y) + b.y) / 2};
}

json xy(const cv::Point2d& p) { return json::array({p.x, p.y}); }
json xyz(const cv::Vec3d& p) { return json::array({p[0], p[1], p[2]}); }

struct Pinhole {
  double fx, fy, cx, cy;
  cv::Point2d project(const cv::Vec3d& p) const { return {fx * p[0] / p[2] + cx, fy * p[1] / p[2] + cy}; }
  cv::Vec3d ray(double x, double y) const { return {(x - cx) / fx, (y - cy) / fy, 1}; }
};

// First landmark of an eye side's six (corner, upper lid 2, corner, lower lid 2).
int first_eye_point(int side) { return side == 0 ? 36 : 42; }

// The model with each eye's lid points moved towards the line through its
// corners: openness 1 keeps them, 0 closes the eye to that line.
std::vector<cv::Point3d> with_openness(const std::vector<cv::Point3d>& model, const double openness[2]) {
  std::vector<cv::Point3d> moved = model;
  for (int side = 0; side < 2; ++side) {
    const int first = first_eye_point(side);
    const cv::Point3d a = model[static_cast<std::size_t>(first)];
    const cv::Point3d ab = model[static_cast<std::size_t>(first + 3)] - a;
    for (int k : {1, 2, 4, 5}) {
      const cv::Point3d p = model[static_cast<std::size_t>(first + k)];
      const cv::Point3d foot = a + ab * ((p - a).dot(ab) / ab.dot(ab));
      moved[static_cast<std::size_t>(first + k)] = foot + (p - foot) * openness[side];
    }
  }
  return moved;
}

// Real lids ride on the eyeball: the upper lid rises and falls with the
// iris almost one for one, the lower lid by a fraction of it.
constexpr double kUpperLidFollows = 0.9;
constexpr double kLowerLidFollows = 0.3;

// The model with each eye's lid points moved along the head's vertical by
// their share of how far that eye's iris sits below (positive) or above its
// place when looking straight ahead, in mm.
std::vector<cv::Point3d> with_following_lids(const std::vector<cv::Point3d>& model, const double iris_down_mm[2]) {
  std::vector<cv::Point3d> moved = model;
  for (int side = 0; side < 2; ++side) {
    const int first = first_eye_point(side);
    for (int k : {1, 2}) moved[static_cast<std::size_t>(first + k)].y += kUpperLidFollows * iris_down_mm[side];
    for (int k : {4, 5}) moved[static_cast<std::size_t>(first + k)].y += kLowerLidFollows * iris_down_mm[side];
  }
  return moved;
}

struct Projected {
  std::array<cv::Point2f, kModelPoints> shape;
  std::array<cv::Point2d, 2> eyes;
};

Projected project(const std::vector<cv::Point3d>& model, const Pose& pose, const cv::Mat& camera) {
  std::vector<cv::Point2d> image;
  cv::projectPoints(model, pose.rvec, pose.t_mm, camera, cv::noArray(), image);
  Projected p;
  for (int i = 0; i < kModelPoints; ++i) p.shape[static_cast<std::size_t>(i)] = as_float(image[static_cast<std::size_t>(i)]);
  p.eyes[0] = midpoint(p.shape[36], p.shape[39]);
  p.eyes[1] = midpoint(p.shape[42], p.shape[45]);
  return p;
}

// A rendered eye in the camera frame (mm) and in the image.
struct Eye {
  cv::Vec3d ball;    // eyeball centre
  cv::Vec3d iris;    // centre of the iris disc
  cv::Vec3d axis;    // optical axis, unit
  cv::Vec3d target;  // gaze target
  cv::Vec2d target_display;
  double iris_r = 0;
  double pupil_r = 0;
  double openness = 1;
  cv::Point2d iris_px;
  std::vector<cv::Point2d> opening;  // eyelid contour, upper lid first
  std::size_t upper_count = 0;       // points of the upper lid at the front of `opening`
};

cv::Vec3d to_camera(const cv::Matx33d& r, const Pose& pose, const cv::Point3d& p) {
  return r * cv::Vec3d(p.x, p.y, p.z) + pose.t_mm;
}

// Catmull-Rom through the control points (ends continued by reflection).
std::vector<cv::Vec3d> smooth(const std::vector<cv::Vec3d>& c, int per_segment) {
  std::vector<cv::Vec3d> out;
  const std::size_t n = c.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const cv::Vec3d p0 = i == 0 ? 2 * c[0] - c[1] : c[i - 1];
    const cv::Vec3d p1 = c[i], p2 = c[i + 1];
    const cv::Vec3d p3 = i + 2 == n ? 2 * c[n - 1] - c[n - 2] : c[i + 2];
    for (int k = 0; k < per_segment; ++k) {
      const double t = static_cast<double>(k) / per_segment, t2 = t * t, t3 = t2 * t;
      out.push_back(0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 + (3 * p1 - p0 - 3 * p2 + p3) * t3));
    }
  }
  out.push_back(c[n - 1]);
  return out;
}

// The eyeball sits behind the midpoint of the eye corners so that, looking
// along the head's forward axis, the iris centre is that midpoint. The iris
// is the circle of the iris radius on the eyeball sphere; the eye turns so
// its line of sight (from the eyeball centre) meets the target, and the
// optical axis is turned from it by the eye's angle offset in the head frame.
Eye place_eye(const std::vector<cv::Point3d>& lids, const Pose& pose, int side, const Options& o, const Pinhole& cam) {
  cv::Matx33d r;
  cv::Rodrigues(pose.rvec, r);
  const EyeShape& shape = o.eye[side];
  const int first = first_eye_point(side);
  const auto at = [&](int k) { return to_camera(r, pose, lids[static_cast<std::size_t>(first + k)]); };
  const cv::Vec3d centre = 0.5 * (at(0) + at(3));
  const cv::Vec3d forward = r * cv::Vec3d(0, 0, -1);
  const double depth = std::sqrt(shape.eyeball_mm * shape.eyeball_mm - shape.iris_mm * shape.iris_mm);

  Eye e;
  e.ball = centre - depth * forward;
  const cv::Vec2d camera_mm = o.camera_mm.value_or(cv::Vec2d(o.display_mm[0] / 2, 0));
  e.target_display = pose.target_mm.value_or(cv::Vec2d(o.display_mm[0] / 2, o.display_mm[1] / 2));
  e.target = cv::Vec3d(e.target_display[0] - camera_mm[0], e.target_display[1] - camera_mm[1], 0);
  const cv::Vec3d sight = r.t() * cv::normalize(e.target - e.ball);
  const double yaw = std::atan2(sight[0], -sight[2]) + shape.offset_deg[0] * CV_PI / 180;
  const double pitch = std::asin(std::clamp(sight[1], -1.0, 1.0)) + shape.offset_deg[1] * CV_PI / 180;
  e.axis = r * cv::Vec3d(std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch));
  e.iris = e.ball + depth * e.axis;
  e.iris_r = shape.iris_mm;
  e.pupil_r = o.pupil_mm;
  e.openness = pose.openness[side];
  e.iris_px = cam.project(e.iris);

  constexpr int kPerSegment = 12;
  const std::vector<cv::Vec3d> upper = smooth({at(0), at(1), at(2), at(3)}, kPerSegment);
  const std::vector<cv::Vec3d> lower = smooth({at(3), at(4), at(5), at(0)}, kPerSegment);
  for (const cv::Vec3d& p : upper) e.opening.push_back(cam.project(p));
  e.upper_count = e.opening.size();
  for (std::size_t i = 1; i + 1 < lower.size(); ++i) e.opening.push_back(cam.project(lower[i]));
  return e;
}

// Supersampled: each sample inside the lids looks along its ray at the iris
// plane (pupil, iris) or else at the sclera; samples outside keep the skin.
void draw_eye(cv::Mat& image, const Eye& e, const Pinhole& cam) {
  std::vector<cv::Point2f> contour;
  for (const cv::Point2d& p : e.opening) contour.push_back(as_float(p));
  const cv::Rect bounds = (cv::boundingRect(contour) + cv::Size(2, 2) - cv::Point(1, 1)) & cv::Rect(0, 0, image.cols, image.rows);
  if (e.openness > 0) {
    const double plane = e.iris.dot(e.axis);
    for (int y = bounds.y; y < bounds.y + bounds.height; ++y) {
      for (int x = bounds.x; x < bounds.x + bounds.width; ++x) {
        uint8_t& pixel = image.at<uint8_t>(y, x);
        double sum = 0;
        for (int sy = 0; sy < kSubsamples; ++sy) {
          for (int sx = 0; sx < kSubsamples; ++sx) {
            const double px = x + (sx + 0.5) / kSubsamples - 0.5;
            const double py = y + (sy + 0.5) / kSubsamples - 0.5;
            if (cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>(px), static_cast<float>(py)), false) <= 0) {
              sum += pixel;
              continue;
            }
            const cv::Vec3d ray = cam.ray(px, py);
            const double along = ray.dot(e.axis);
            double value = kSclera;
            if (std::abs(along) > 1e-9) {
              const double rho = cv::norm(ray * (plane / along) - e.iris);
              value = rho < e.pupil_r ? kPupil : rho < e.iris_r ? kIris : kSclera;
            }
            sum += value;
          }
        }
        pixel = cv::saturate_cast<uint8_t>(sum / (kSubsamples * kSubsamples));
      }
    }
  }
  // Lashes along the upper lid (the seam of a shut eye).
  constexpr int kShift = 4;
  std::vector<cv::Point> lid;
  for (std::size_t i = 0; i < e.upper_count; ++i)
    lid.emplace_back(cvRound(e.opening[i].x * (1 << kShift)), cvRound(e.opening[i].y * (1 << kShift)));
  cv::polylines(image, lid, false, cv::Scalar(kLash), 1, cv::LINE_AA, kShift);
}

// The 468-slot list the detector returns: the 68 points in their slots, the
// eye corners again at 36/39/42/45, the centroid everywhere else.
json mesh(const Projected& p) {
  double sx = 0, sy = 0;
  for (const cv::Point2f& q : p.shape) {
    sx += q.x;
    sy += q.y;
  }
  const cv::Point2f centroid = as_float({sx / kModelPoints, sy / kModelPoints});
  std::vector<cv::Point2f> all(zld::kNumFacialLandmarks, centroid);
  for (std::size_t j = 0; j < zld::kNumShapePoints; ++j) all[zld::kShapeSlots[j]] = p.shape[j];
  for (uint16_t j : zld::kEyeCornerPoints) all[j] = p.shape[j];
  json flat = json::array();
  for (const cv::Point2f& q : all) {
    flat.push_back(static_cast<double>(q.x));
    flat.push_back(static_cast<double>(q.y));
  }
  return flat;
}

json flat_points(const std::vector<cv::Point2d>& points) {
  json flat = json::array();
  for (const cv::Point2d& q : points) {
    const cv::Point2f f = as_float(q);
    flat.push_back(static_cast<double>(f.x));
    flat.push_back(static_cast<double>(f.y));
  }
  return flat;
}

// Centre, then right, top, left and bottom of a circle a fifth of the eye wide.
json iris(const Projected& p, int side) {
  const cv::Point2f& a = p.shape[side == 0 ? 36 : 42];
  const cv::Point2f& b = p.shape[side == 0 ? 39 : 45];
  const double r = 0.2 * std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
  const cv::Point2d c = p.eyes[static_cast<std::size_t>(side)];
  return flat_points({c, c + cv::Point2d(r, 0), c + cv::Point2d(0, -r), c - cv::Point2d(r, 0), c + cv::Point2d(0, r)});
}

// A rendered eye's iris: its centre, then the points of its rim to the
// image's right, top, left and bottom.
json iris(const Eye& e, const Pinhole& cam) {
  const cv::Vec3d right = cv::normalize(e.axis.cross(cv::Vec3d(0, 1, 0)));
  const cv::Vec3d up = e.axis.cross(right);
  std::vector<cv::Point2d> points{e.iris_px};
  for (const cv::Vec3d& rim : {e.iris + e.iris_r * right, e.iris + e.iris_r * up, e.iris - e.iris_r * right,
                               e.iris - e.iris_r * up})
    points.push_back(cam.project(rim));
  return flat_points(points);
}

void draw_face(cv::Mat& image, const Projected& p, bool feature_eyes) {
  std::vector<cv::Point> outline;
  for (const cv::Point2f& q : p.shape) outline.emplace_back(cvRound(q.x), cvRound(q.y));
  std::vector<cv::Point> hull;
  cv::convexHull(outline, hull);
  cv::fillConvexPoly(image, hull, cv::Scalar(kSkin), cv::LINE_AA);
  for (int side = 0; side < 2 && feature_eyes; ++side) {
    const cv::Point2f& a = p.shape[side == 0 ? 36 : 42];
    const cv::Point2f& b = p.shape[side == 0 ? 39 : 45];
    const double w = std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
    const cv::Point2d c = p.eyes[static_cast<std::size_t>(side)];
    cv::ellipse(image, cv::Point(cvRound(c.x), cvRound(c.y)), cv::Size(cvRound(w / 2), cvRound(w / 5)), 0, 0, 360,
                cv::Scalar(kFeature), cv::FILLED, cv::LINE_AA);
  }
  std::vector<cv::Point> mouth(outline.begin() + 48, outline.begin() + 60);
  cv::fillConvexPoly(image, mouth, cv::Scalar(kFeature), cv::LINE_AA);
}

// Optics first, then sensor noise; the same seed gives the same frames.
void degrade(cv::Mat& image, const Options& o, uint32_t index) {
  if (o.blur <= 0 && o.noise <= 0) return;
  cv::Mat f;
  image.convertTo(f, CV_32F);
  if (o.blur > 0) cv::GaussianBlur(f, f, cv::Size(0, 0), o.blur, o.blur, cv::BORDER_REPLICATE);
  if (o.noise > 0) {
    cv::RNG rng((static_cast<uint64_t>(o.seed) << 32) | index);
    cv::Mat n(f.size(), CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0, o.noise);
    f += n;
  }
  f.convertTo(image, CV_8U);
}

bool inside(const cv::Point2d& p, int width, int height) { return p.x >= 0 && p.y >= 0 && p.x < width && p.y < height; }

void write_json(const fs::path& path, const json& value) {
  std::ofstream file(path, std::ios::trunc);
  file << value.dump(1) << '\n';
  if (!file) fail("cannot write " + path.string());
}

void write_png(const fs::path& path, const cv::Mat& image) {
  if (!cv::imwrite(path.string(), image)) fail("cannot write " + path.string());
}

json eye_settings(const Options& o) {
  json eyes = json::array();
  for (const EyeShape& e : o.eye)
    eyes.push_back({{"eyeball_radius_mm", e.eyeball_mm},
                    {"iris_radius_mm", e.iris_mm},
                    {"offset_deg", {e.offset_deg[0], e.offset_deg[1]}}});
  const cv::Vec2d camera_mm = o.camera_mm.value_or(cv::Vec2d(o.display_mm[0] / 2, 0));
  return {{"display_mm", {o.display_mm[0], o.display_mm[1]}},
          {"camera_mm", {camera_mm[0], camera_mm[1]}},
          {"pupil_radius_mm", o.pupil_mm},
          {"eyes", eyes},
          {"noise", o.noise},
          {"blur", o.blur},
          {"seed", o.seed},
          {"mirror", o.mirror}};
}

int run(const Options& o) {
  const std::vector<cv::Point3d> model = read_model(o.model);
  const std::map<uint32_t, std::vector<Pose>> poses = read_poses(o.poses, o.eyes);
  const uint32_t frame_count = poses.rbegin()->first + 1;
  const Pinhole pinhole{*o.fx, *o.fy, *o.cx, *o.cy};
  const cv::Matx33d camera(pinhole.fx, 0, pinhole.cx, 0, pinhole.fy, pinhole.cy, 0, 0, 1);
  const cv::Mat camera_mat(camera);

  // The frames folder is this tool's own: stale frames of a longer scene
  // would otherwise be played back.
  const fs::path frames_dir = o.out / "frames";
  const fs::path depth_dir = frames_dir / "depth";
  fs::remove_all(frames_dir);
  fs::create_directories(depth_dir);

  const json intrinsics = {{"width", o.width}, {"height", o.height}, {"fx", pinhole.fx},
                           {"fy", pinhole.fy}, {"cx", pinhole.cx},   {"cy", pinhole.cy}};
  json script_frames = json::array();
  json oracle_frames = json::array();
  std::set<uint64_t> previous_ids;
  uint16_t plane = o.depth_mm > 0 ? static_cast<uint16_t>(o.depth_mm) : kInitialDepthMm;

  for (uint32_t index = 0; index < frame_count; ++index) {
    auto it = poses.find(index);
    const std::vector<Pose> faces = it != poses.end() ? it->second : std::vector<Pose>{};
    cv::Mat image(o.height, o.width, CV_8UC1, cv::Scalar(kBackground));
    if (o.depth_mm <= 0 && !faces.empty()) plane = static_cast<uint16_t>(std::clamp(std::lround(faces[0].t_mm[2]), 1L, 65535L));

    json script_faces = json::array();
    json oracle_faces = json::array();
    std::set<uint64_t> ids;
    for (const Pose& pose : faces) {
      std::vector<cv::Point3d> lids = model;
      if (o.eyes) {
        // The eye's turn depends on the corners alone, which the lids leave in place.
        cv::Matx33d r;
        cv::Rodrigues(pose.rvec, r);
        double iris_down_mm[2];
        for (int side = 0; side < 2; ++side) {
          const Eye e = place_eye(model, pose, side, o, pinhole);
          iris_down_mm[side] = (r.t() * (e.iris - e.ball))[1];
        }
        lids = with_openness(with_following_lids(model, iris_down_mm), pose.openness);
      }
      const Projected p = project(lids, pose, camera_mat);
      draw_face(image, p, !o.eyes);
      for (const cv::Point2d& eye : p.eyes)
        if (!inside(eye, o.width, o.height))
          std::cerr << fmt::format("warning: frame {}: an eye of face {} is outside the image\n", index, pose.id);
      json iris_points = json::array({iris(p, 0), iris(p, 1)});
      json oracle_eyes = json::array();
      if (o.eyes) {
        iris_points = json::array();
        for (int side = 0; side < 2; ++side) {
          const Eye e = place_eye(lids, pose, side, o, pinhole);
          draw_eye(image, e, pinhole);
          iris_points.push_back(iris(e, pinhole));
          oracle_eyes.push_back({{"target_mm", {e.target_display[0], e.target_display[1]}},
                                 {"target_camera_mm", xyz(e.target)},
                                 {"openness", e.openness},
                                 {"iris_px", xy(e.iris_px)},
                                 {"iris_mm", xyz(e.iris)},
                                 {"eyeball_mm", xyz(e.ball)},
                                 {"optical_axis", xyz(e.axis)}});
        }
      }
      script_faces.push_back({{"id", pose.id},
                              {"status", previous_ids.count(pose.id) != 0 ? 1 : 0},
                              {"landmarks", mesh(p)},
                              {"iris", iris_points}});
      json eyes_mm = json::array();
      json eyes_plane_mm = json::array();
      const auto deproject = [&](const cv::Point2d& eye, double z) {
        return json::array({(eye.x - pinhole.cx) * z / pinhole.fx, (eye.y - pinhole.cy) * z / pinhole.fy, z});
      };
      for (const cv::Point2d& eye : p.eyes) {
        eyes_mm.push_back(deproject(eye, pose.t_mm[2]));
        eyes_plane_mm.push_back(deproject(eye, plane));
      }
      json shape = json::array();
      for (const cv::Point2f& q : p.shape) shape.push_back(xy(cv::Point2d(q.x, q.y)));
      json face = {{"id", pose.id},
                   {"rvec", {pose.rvec[0], pose.rvec[1], pose.rvec[2]}},
                   {"t_mm", {pose.t_mm[0], pose.t_mm[1], pose.t_mm[2]}},
                   {"eye_px", {xy(p.eyes[0]), xy(p.eyes[1])}},
                   {"eye_mm", eyes_mm},
                   {"eye_plane_mm", eyes_plane_mm},
                   {"landmarks_68", shape}};
      if (o.eyes) face["eyes"] = oracle_eyes;
      oracle_faces.push_back(face);
      ids.insert(pose.id);
    }
    previous_ids = ids;
    degrade(image, o, index);
    if (!zld::tag::write(image.ptr<uint8_t>(0), image.cols, 1, index)) fail("the image is too narrow for the tag");
    // A mirroring camera source turns the stored image back into the rendered one.
    if (o.mirror) cv::flip(image, image, 1);

    const std::string name = fmt::format("frame_{:04}.png", index);
    write_png(frames_dir / name, image);
    write_png(depth_dir / fmt::format("depth_{:04}.png", index), cv::Mat(o.height, o.width, CV_16UC1, cv::Scalar(plane)));
    script_frames.push_back({{"index", index}, {"faces", script_faces}});
    oracle_frames.push_back(
        {{"index", index}, {"image", "frames/" + name}, {"depth_mm", plane}, {"faces", oracle_faces}});
  }

  write_json(o.out / "script.json", {{"width", o.width}, {"height", o.height}, {"frames", script_frames}});
  json oracle = {{"intrinsics", intrinsics}, {"frame_count", frame_count}, {"frames", oracle_frames}};
  if (o.eyes) oracle["eye_scene"] = eye_settings(o);
  write_json(o.out / "oracle.json", oracle);
  return 0;
}

constexpr char kUsage[] =
    "usage: make_synthetic_scene --model <face model .txt> --poses <pose list> --out <folder>\n"
    "       [--width 640] [--height 480] [--fx f] [--fy f] [--cx w/2] [--cy h/2] (f: the larger side)\n"
    "       [--depth-mm 0 (plane at each frame's t_z)]\n"
    "       [--eyes] [--display-mm 345,194] [--camera-mm <x,y> (centre of the top edge)]\n"
    "       [--eyeball-mm 12[,12]] [--iris-mm 6[,6]] [--pupil-mm 2] [--offset-deg h,v[,h,v]]\n"
    "       [--noise 0 (grey levels)] [--blur 0 (pixels)] [--seed 1] [--mirror]\n"
    "Pose lines: frame id rx ry rz tx ty tz [gx gy [openness [openness of eye 1]]] (with --eyes).\n";

// "a" or "a,b,...": exactly `count` numbers, or `count / repeat` repeated.
std::vector<double> numbers(const std::string& text, std::size_t count, std::size_t repeat = 1) {
  std::vector<double> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    double value = 0;
    if (!tarsin::tools::ParseDouble(item.c_str(), &value) || !std::isfinite(value)) throw std::invalid_argument(item);
    values.push_back(value);
  }
  if (values.size() * repeat == count) {
    const std::vector<double> once = values;
    for (std::size_t r = 1; r < repeat; ++r) values.insert(values.end(), once.begin(), once.end());
  }
  if (values.size() != count) throw std::invalid_argument(text);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarsin::tools;
  AnswerHelp(argc, argv, kUsage);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--eyes") {
      o.eyes = true;
      continue;
    }
    if (arg == "--mirror") {
      o.mirror = true;
      continue;
    }
    auto take = [&] { return TakeValue(argc, argv, &i, kUsage); };
    // Counts from 0 up: a negative one is refused here, the range below.
    auto count = [&] { return static_cast<int>(TakeLong(argc, argv, &i, kUsage, 0, INT_MAX)); };
    try {
      if (arg == "--model") o.model = take();
      else if (arg == "--poses") o.poses = take();
      else if (arg == "--out") o.out = take();
      else if (arg == "--width") o.width = count();
      else if (arg == "--height") o.height = count();
      else if (arg == "--fx") o.fx = TakeDouble(argc, argv, &i, kUsage);
      else if (arg == "--fy") o.fy = TakeDouble(argc, argv, &i, kUsage);
      else if (arg == "--cx") o.cx = TakeDouble(argc, argv, &i, kUsage);
      else if (arg == "--cy") o.cy = TakeDouble(argc, argv, &i, kUsage);
      else if (arg == "--depth-mm") o.depth_mm = count();
      else if (arg == "--display-mm") {
        const auto v = numbers(take(), 2);
        o.display_mm[0] = v[0];
        o.display_mm[1] = v[1];
      } else if (arg == "--camera-mm") {
        const auto v = numbers(take(), 2);
        o.camera_mm = cv::Vec2d(v[0], v[1]);
      } else if (arg == "--eyeball-mm") {
        const auto v = numbers(take(), 2, 2);
        o.eye[0].eyeball_mm = v[0];
        o.eye[1].eyeball_mm = v[1];
      } else if (arg == "--iris-mm") {
        const auto v = numbers(take(), 2, 2);
        o.eye[0].iris_mm = v[0];
        o.eye[1].iris_mm = v[1];
      } else if (arg == "--offset-deg") {
        const auto v = numbers(take(), 4, 2);
        for (int k = 0; k < 4; ++k) o.eye[k / 2].offset_deg[k % 2] = v[static_cast<std::size_t>(k)];
      } else if (arg == "--pupil-mm") o.pupil_mm = numbers(take(), 1)[0];
      else if (arg == "--noise") o.noise = numbers(take(), 1)[0];
      else if (arg == "--blur") o.blur = numbers(take(), 1)[0];
      else if (arg == "--seed") o.seed = static_cast<uint32_t>(TakeLong(argc, argv, &i, kUsage, 0, UINT32_MAX));
      else RejectArguments(kUsage, UnknownArgument(arg));
    } catch (const std::invalid_argument&) {  // a list item that is no number, or too few of them
      RejectArguments(kUsage, BadValue(arg, argv[i]));  // i is on the value
    }
  }
  auto need = [](bool ok, const char* why) {
    if (!ok) RejectArguments(kUsage, why);
  };
  need(!o.model.empty() && !o.poses.empty() && !o.out.empty(), "--model, --poses and --out are needed");
  need(o.width >= static_cast<int>(zld::tag::kTagBytes) && o.height >= 1 && o.width <= 8192 && o.height <= 8192,
       fmt::format("--width must be from {} to 8192 and --height from 1 to 8192", zld::tag::kTagBytes).c_str());
  need(o.depth_mm >= 0 && o.depth_mm <= 65535, "--depth-mm must be from 0 to 65535");
  const double focal = std::max(o.width, o.height);
  o.fx = o.fx.value_or(focal);
  o.fy = o.fy.value_or(focal);
  o.cx = o.cx.value_or(o.width / 2.0);
  o.cy = o.cy.value_or(o.height / 2.0);
  need(*o.fx > 0 && *o.fy > 0, "--fx and --fy must be more than 0");
  for (const EyeShape& e : o.eye)
    need(e.iris_mm > 0 && e.iris_mm < e.eyeball_mm && o.pupil_mm > 0 && o.pupil_mm < e.iris_mm,
         "need 0 < pupil < iris < eyeball radius");
  need(o.display_mm[0] > 0 && o.display_mm[1] > 0, "--display-mm must be more than 0 on both sides");
  need(o.noise >= 0 && o.blur >= 0, "--noise and --blur must be 0 or more");
  // The library keeps intrinsics as float: project with exactly those.
  for (std::optional<double>* v : {&o.fx, &o.fy, &o.cx, &o.cy}) *v = static_cast<float>(**v);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "make_synthetic_scene: " << e.what() << '\n';
    return 1;
  }
}
