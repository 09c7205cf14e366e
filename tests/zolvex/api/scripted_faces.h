#pragma once

// Faces for the in-process scripted landmark detector: the shipped face
// model projected at known poses by a 500 px pinhole camera (640x480), each
// face reported as a 468-point mesh with the 68 landmarks in their places.

#include <cstdint>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "api_test_util.h"
#include "compat/zld/zld_fake.h"
#include "zolvex/pipeline/face_detector.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex::testing {

struct ScriptedPose {
  std::uint32_t id;
  double r[3];  // rotation vector, rad
  double t[3];  // mm
};

inline constexpr ScriptedPose kFaceA = {7, {0.1, -0.2, 0.05}, {-60, -10, 550}};
inline constexpr ScriptedPose kFaceB = {12, {-0.05, 0.15, 0.0}, {90, 15, 700}};

inline ZvIntrinsics_struct camera() { return pinhole(500.f, 500.f, 320.f, 240.f, 640, 480); }

// The 68 landmarks as the detector reports them (float pixels).
inline std::vector<ZvPoint2d_struct> projected_landmarks(const ScriptedPose& pose) {
  const cv::Mat model = PnpAlgorithm(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE).face_model();
  std::vector<cv::Point3d> points;
  for (int i = 0; i < model.rows; ++i)
    points.emplace_back(model.at<float>(i, 0), model.at<float>(i, 1), model.at<float>(i, 2));
  ZvIntrinsics_struct k = camera();
  std::vector<cv::Point2d> pixels;
  cv::projectPoints(points, cv::Vec3d(pose.r), cv::Vec3d(pose.t), cv::Mat(3, 3, CV_32F, k.camera_matrix),
                    cv::noArray(), pixels);
  std::vector<ZvPoint2d_struct> landmarks;
  for (const auto& p : pixels) landmarks.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
  return landmarks;
}

// Eye side 0: midpoint of landmarks 36 and 39; side 1: of 42 and 45.
inline std::vector<ZvPoint2d_struct> eye_centres(const ScriptedPose& pose) {
  const auto l = projected_landmarks(pose);
  return {{(l[36].x + l[39].x) / 2, (l[36].y + l[39].y) / 2}, {(l[42].x + l[45].x) / 2, (l[42].y + l[45].y) / 2}};
}

inline std::vector<float> mesh_of(const std::vector<ZvPoint2d_struct>& landmarks) {
  double cx = 0, cy = 0;
  for (const auto& p : landmarks) {
    cx += p.x / landmarks.size();
    cy += p.y / landmarks.size();
  }
  std::vector<float> xy;
  for (std::size_t i = 0; i < kMeshLandmarkCount; ++i) {
    xy.push_back(static_cast<float>(cx));
    xy.push_back(static_cast<float>(cy));
  }
  for (std::size_t j = 0; j < landmarks.size(); ++j) {
    xy[2 * kMeshTo68Indices[j]] = static_cast<float>(landmarks[j].x);
    xy[2 * kMeshTo68Indices[j] + 1] = static_cast<float>(landmarks[j].y);
  }
  return xy;
}

// Installs the scripted back end reporting the given faces on every frame.
class ScriptedFaces {
 public:
  explicit ScriptedFaces(std::vector<ScriptedPose> poses = {kFaceA}) { set(poses); }
  void set(const std::vector<ScriptedPose>& poses) {
    std::vector<zld::fake::Face> faces;
    for (const auto& pose : poses) {
      zld::fake::set_landmarks(pose.id, mesh_of(projected_landmarks(pose)));
      faces.push_back({pose.id, ZLD_FACE_TRACKED});
    }
    zld::fake::set_faces(faces);
  }

 private:
  zld::fake::FakeScope scope_;
};

// A uniform grey frame of the test camera.
struct GreyFrame {
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(640u * 480u, 128);
  Image image() {
    Image i = image_over(pixels, 640, 480);
    i.intrinsics = camera();
    return i;
  }
};

}  // namespace zolvex::testing
