/*
 * Reads a generated scene's oracle.json into a Scene. The Scene holds the camera intrinsics and,
 * for each frame, its image path, its depth and the oracle faces: eye positions in pixels and
 * millimetres, head translation and rotation vector. Load reads everything at once. Pixels later
 * decodes one frame's image on demand, and script() names the scripted detector's file in the same
 * folder.
 */
#pragma once

// A generated scene: tagged frames for the scripted landmark detector and
// the oracle of what is in them (tools/make_synthetic_scene/README.md).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "headTracking/engine/camera.h"

namespace tarsin::head::testing {

// One face as the generator recorded it; index 0 and 1 of eyePx and eyeMm follow the order of the
// eye_px and eye_mm arrays in the JSON.
struct OracleFace {
  uint32_t id = 0;
  glm::dvec2 eyePx[2];
  glm::dvec3 eyeMm[2];  // at the head's depth
  glm::vec3 tMm{0.0f};
  glm::vec3 rvec{0.0f};
};

struct SceneFrame {
  std::filesystem::path image;
  double depthMm = 0.0;
  std::vector<OracleFace> faces;
};

struct Scene {
  std::filesystem::path folder;
  CameraIntrinsics intrinsics;
  std::vector<SceneFrame> frames;

  // Empty `frames` when the scene was not generated.
  static Scene Load(const std::filesystem::path& folder) {
    Scene scene;
    scene.folder = folder;
    std::ifstream in(folder / "oracle.json");
    if (!in) {
      return scene;
    }
    // Only a missing oracle.json gives the empty scene; malformed JSON throws from parse and a
    // missing key throws from at, so no half-filled scene comes back.
    const auto oracle = nlohmann::json::parse(in);
    const auto& i = oracle.at("intrinsics");
    scene.intrinsics.width = i.at("width").get<int32_t>();
    scene.intrinsics.height = i.at("height").get<int32_t>();
    scene.intrinsics.fx = i.at("fx").get<float>();
    scene.intrinsics.fy = i.at("fy").get<float>();
    // The JSON names the principal point cx and cy; they go into ppx and ppy.
    scene.intrinsics.ppx = i.at("cx").get<float>();
    scene.intrinsics.ppy = i.at("cy").get<float>();
    for (const auto& f : oracle.at("frames")) {
      SceneFrame frame;
      frame.image = folder / f.at("image").get<std::string>();
      frame.depthMm = f.at("depth_mm").get<double>();
      for (const auto& face : f.at("faces")) {
        OracleFace o;
        o.id = face.at("id").get<uint32_t>();
        for (int e = 0; e < 2; ++e) {
          o.eyePx[e] = {face.at("eye_px")[e][0].get<double>(), face.at("eye_px")[e][1].get<double>()};
          const auto& mm = face.at("eye_mm")[e];
          o.eyeMm[e] = {mm[0].get<double>(), mm[1].get<double>(), mm[2].get<double>()};
        }
        const auto& t = face.at("t_mm");
        o.tMm = {t[0].get<float>(), t[1].get<float>(), t[2].get<float>()};
        const auto& r = face.at("rvec");
        o.rvec = {r[0].get<float>(), r[1].get<float>(), r[2].get<float>()};
        frame.faces.push_back(o);
      }
      scene.frames.push_back(std::move(frame));
    }
    return scene;
  }

  std::filesystem::path script() const { return folder / "script.json"; }

  // The frame's grey pixels, rows back to back.
  std::vector<uint8_t> Pixels(size_t index) const {
    // The file is decoded again on every call, as one grey channel whatever the stored format.
    const cv::Mat image = cv::imread(frames.at(index).image.string(), cv::IMREAD_GRAYSCALE);
    return std::vector<uint8_t>(image.datastart, image.dataend);
  }
};

}  // namespace tarsin::head::testing
