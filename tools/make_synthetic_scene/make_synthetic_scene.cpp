// Renders a scripted scene: the plain 68-point face model placed at known
// poses and projected through a pinhole camera. Writes tagged Y8 frames with
// a depth plane (a playback folder), the landmark detector's script and the
// oracle that tests compare against. Formats: README.md beside this file.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

struct Options {
  fs::path model;
  fs::path poses;
  fs::path out;
  int width = 640;
  int height = 480;
  double fx = 500, fy = 500, cx = 320, cy = 240;
  int depth_mm = 0;  // 0: a plane at each frame's first face's t_z
};

struct Pose {
  uint64_t id = 0;
  cv::Vec3d rvec;
  cv::Vec3d t_mm;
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
std::map<uint32_t, std::vector<Pose>> read_poses(const fs::path& path) {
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

// Centre, then right, top, left and bottom of a circle a fifth of the eye wide.
json iris(const Projected& p, int side) {
  const cv::Point2f& a = p.shape[side == 0 ? 36 : 42];
  const cv::Point2f& b = p.shape[side == 0 ? 39 : 45];
  const double r = 0.2 * std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
  const cv::Point2d c = p.eyes[static_cast<std::size_t>(side)];
  json flat = json::array();
  for (const cv::Point2d& q : {c, c + cv::Point2d(r, 0), c + cv::Point2d(0, -r), c - cv::Point2d(r, 0), c + cv::Point2d(0, r)}) {
    const cv::Point2f f = as_float(q);
    flat.push_back(static_cast<double>(f.x));
    flat.push_back(static_cast<double>(f.y));
  }
  return flat;
}

void draw_face(cv::Mat& image, const Projected& p) {
  std::vector<cv::Point> outline;
  for (const cv::Point2f& q : p.shape) outline.emplace_back(cvRound(q.x), cvRound(q.y));
  std::vector<cv::Point> hull;
  cv::convexHull(outline, hull);
  cv::fillConvexPoly(image, hull, cv::Scalar(kSkin), cv::LINE_AA);
  for (int side = 0; side < 2; ++side) {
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

bool inside(const cv::Point2d& p, int width, int height) { return p.x >= 0 && p.y >= 0 && p.x < width && p.y < height; }

void write_json(const fs::path& path, const json& value) {
  std::ofstream file(path, std::ios::trunc);
  file << value.dump(1) << '\n';
  if (!file) fail("cannot write " + path.string());
}

void write_png(const fs::path& path, const cv::Mat& image) {
  if (!cv::imwrite(path.string(), image)) fail("cannot write " + path.string());
}

int run(const Options& o) {
  const std::vector<cv::Point3d> model = read_model(o.model);
  const std::map<uint32_t, std::vector<Pose>> poses = read_poses(o.poses);
  const uint32_t frame_count = poses.rbegin()->first + 1;
  const cv::Matx33d camera(o.fx, 0, o.cx, 0, o.fy, o.cy, 0, 0, 1);
  const cv::Mat camera_mat(camera);

  // The frames folder is this tool's own: stale frames of a longer scene
  // would otherwise be played back.
  const fs::path frames_dir = o.out / "frames";
  const fs::path depth_dir = frames_dir / "depth";
  fs::remove_all(frames_dir);
  fs::create_directories(depth_dir);

  const json intrinsics = {{"width", o.width}, {"height", o.height}, {"fx", o.fx}, {"fy", o.fy}, {"cx", o.cx}, {"cy", o.cy}};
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
      const Projected p = project(model, pose, camera_mat);
      draw_face(image, p);
      for (const cv::Point2d& eye : p.eyes)
        if (!inside(eye, o.width, o.height))
          std::cerr << fmt::format("warning: frame {}: an eye of face {} is outside the image\n", index, pose.id);
      script_faces.push_back({{"id", pose.id},
                              {"status", previous_ids.count(pose.id) != 0 ? 1 : 0},
                              {"landmarks", mesh(p)},
                              {"iris", json::array({iris(p, 0), iris(p, 1)})}});
      json eyes_mm = json::array();
      json eyes_plane_mm = json::array();
      const auto deproject = [&](const cv::Point2d& eye, double z) {
        return json::array({(eye.x - o.cx) * z / o.fx, (eye.y - o.cy) * z / o.fy, z});
      };
      for (const cv::Point2d& eye : p.eyes) {
        eyes_mm.push_back(deproject(eye, pose.t_mm[2]));
        eyes_plane_mm.push_back(deproject(eye, plane));
      }
      json shape = json::array();
      for (const cv::Point2f& q : p.shape) shape.push_back(xy(cv::Point2d(q.x, q.y)));
      oracle_faces.push_back({{"id", pose.id},
                              {"rvec", {pose.rvec[0], pose.rvec[1], pose.rvec[2]}},
                              {"t_mm", {pose.t_mm[0], pose.t_mm[1], pose.t_mm[2]}},
                              {"eye_px", {xy(p.eyes[0]), xy(p.eyes[1])}},
                              {"eye_mm", eyes_mm},
                              {"eye_plane_mm", eyes_plane_mm},
                              {"landmarks_68", shape}});
      ids.insert(pose.id);
    }
    previous_ids = ids;
    if (!zld::tag::write(image.ptr<uint8_t>(0), image.cols, 1, index)) fail("the image is too narrow for the tag");

    const std::string name = fmt::format("frame_{:04}.png", index);
    write_png(frames_dir / name, image);
    write_png(depth_dir / fmt::format("depth_{:04}.png", index), cv::Mat(o.height, o.width, CV_16UC1, cv::Scalar(plane)));
    script_frames.push_back({{"index", index}, {"faces", script_faces}});
    oracle_frames.push_back(
        {{"index", index}, {"image", "frames/" + name}, {"depth_mm", plane}, {"faces", oracle_faces}});
  }

  write_json(o.out / "script.json", {{"width", o.width}, {"height", o.height}, {"frames", script_frames}});
  write_json(o.out / "oracle.json",
             {{"intrinsics", intrinsics}, {"frame_count", frame_count}, {"frames", oracle_frames}});
  return 0;
}

constexpr char kUsage[] =
    "usage: make_synthetic_scene --model <face model .txt> --poses <pose list> --out <folder>\n"
    "       [--width 640] [--height 480] [--fx 500] [--fy 500] [--cx 320] [--cy 240]\n"
    "       [--depth-mm 0 (plane at each frame's t_z)]\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) tarsin::tools::RejectArguments(kUsage);
      const std::string value = argv[++i];
      if (arg == "--model") o.model = value;
      else if (arg == "--poses") o.poses = value;
      else if (arg == "--out") o.out = value;
      else if (arg == "--width") o.width = std::stoi(value);
      else if (arg == "--height") o.height = std::stoi(value);
      else if (arg == "--fx") o.fx = std::stod(value);
      else if (arg == "--fy") o.fy = std::stod(value);
      else if (arg == "--cx") o.cx = std::stod(value);
      else if (arg == "--cy") o.cy = std::stod(value);
      else if (arg == "--depth-mm") o.depth_mm = std::stoi(value);
      else tarsin::tools::RejectArguments(kUsage);
    }
  } catch (const std::logic_error&) {  // a value that is no number
    tarsin::tools::RejectArguments(kUsage);
  }
  if (o.model.empty() || o.poses.empty() || o.out.empty() || o.width < static_cast<int>(zld::tag::kTagBytes) ||
      o.height < 1 || o.width > 8192 || o.height > 8192 || !(o.fx > 0) || !(o.fy > 0) || o.depth_mm < 0 ||
      o.depth_mm > 65535) {
    tarsin::tools::RejectArguments(kUsage);
  }
  // The library keeps intrinsics as float: project with exactly those.
  for (double* v : {&o.fx, &o.fy, &o.cx, &o.cy}) *v = static_cast<float>(*v);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "make_synthetic_scene: " << e.what() << '\n';
    return 1;
  }
}
