#pragma once

// Scripted faces for estimator tests: the landmark detector's scripted back
// end reports face 1 with the shipped face model seen at a known pose by a
// 600 px pinhole camera, and frames are uniform grey images of that camera.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_fake.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/face_detector.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex::testing {

inline const std::string kResources = ZOLVEX_ASSET_DIR;

// Translation (mm) and rotation vector (rad) of the scripted face.
struct ScriptedPose {
  double r[3];
  double t[3];
};
inline constexpr ScriptedPose kPoseB = {{0.1, -0.2, 0.05}, {20, -10, 550}};

inline ZvIntrinsics_struct camera() {
  ZvIntrinsics_struct k{};
  const float m[9] = {600, 0, 320, 0, 600, 240, 0, 0, 1};
  std::copy(m, m + 9, k.camera_matrix);
  k.width = 640;
  k.height = 480;
  return k;
}

// The 68 landmarks of the pose, in pixels.
inline std::vector<cv::Point2d> pose_landmarks(const ScriptedPose& pose = kPoseB) {
  const cv::Mat model = PnpAlgorithm(kResources, ZV_FACE_DETECTOR_MORVANE).face_model();
  std::vector<cv::Point3d> points;
  for (int i = 0; i < model.rows; ++i)
    points.emplace_back(model.at<float>(i, 0), model.at<float>(i, 1), model.at<float>(i, 2));
  const ZvIntrinsics_struct k = camera();
  std::vector<cv::Point2d> pixels;
  cv::projectPoints(points, cv::Vec3d(pose.r), cv::Vec3d(pose.t),
                    cv::Mat(3, 3, CV_32F, const_cast<float*>(k.camera_matrix)), cv::noArray(), pixels);
  return pixels;
}

// The 468-point mesh the back end reports: the 68 landmarks in their mesh
// places, every other point on their centroid.
inline std::vector<float> mesh_of(const std::vector<cv::Point2d>& landmarks) {
  cv::Point2d centroid;
  for (const auto& p : landmarks) centroid += p / static_cast<double>(landmarks.size());
  std::vector<float> xy;
  for (std::size_t i = 0; i < kMeshLandmarkCount; ++i) {
    xy.push_back(static_cast<float>(centroid.x));
    xy.push_back(static_cast<float>(centroid.y));
  }
  for (std::size_t j = 0; j < landmarks.size(); ++j) {
    xy[2 * kMeshTo68Indices[j]] = static_cast<float>(landmarks[j].x);
    xy[2 * kMeshTo68Indices[j] + 1] = static_cast<float>(landmarks[j].y);
  }
  return xy;
}

// Installs the scripted back end with face 1 at pose B (faces: 0 or 1).
class ScriptedFace {
 public:
  explicit ScriptedFace(int faces = 1) {
    zld::fake::set_landmarks(1, mesh_of(pose_landmarks()));
    set_faces(faces);
  }
  void set_faces(int faces) {
    std::vector<zld::fake::Face> list;
    if (faces > 0) list.push_back({1, ZLD_FACE_TRACKED});
    zld::fake::set_faces(list);
  }

 private:
  zld::fake::FakeScope scope_;
};

inline std::shared_ptr<ImageData> grey_image(std::uint8_t grey, ZvImageFormat_enum format, double timestamp,
                                             const ZvExtrinsics_struct& extrinsics = {}) {
  const std::uint32_t channels = format == ZV_IMAGE_FORMAT_BGR ? 3 : 1;
  std::vector<std::uint8_t> pixels(640u * 480u * channels, grey);
  ZvImage_struct image{640, 480, pixels.data(), format, timestamp};
  return ImageData::create_image(&image, camera(), extrinsics, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

inline std::shared_ptr<DataRecord> grey_record(std::uint8_t grey, std::uint32_t sources = 1,
                                               ZvImageFormat_enum format = ZV_IMAGE_FORMAT_BGR,
                                               double timestamp = 0.0, std::uint64_t id = 1,
                                               const ZvExtrinsics_struct& extrinsics = {}) {
  auto record = DataRecord::create_data_record(sources, id);
  for (std::uint32_t s = 0; s < sources; ++s)
    record->set_image_data(s, format, grey_image(grey, format, timestamp, extrinsics));
  return record;
}

inline std::size_t count_calls(const std::string& function) {
  const auto names = zld::fake::call_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), function));
}

}  // namespace zolvex::testing
