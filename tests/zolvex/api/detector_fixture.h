#pragma once

// A context, the scripted landmark detector and the captured log: what every
// test of the detector classes starts from.

#include <zolvex/zolvex.h>

#include <vector>

#include <gtest/gtest.h>

#include "scripted_faces.h"
#include "zolvex/core/log_capture.h"

namespace zolvex::testing {

class DetectorFixture : public ::testing::Test {
 public:
  static FaceDetectorConfig config(unsigned sources = 1, unsigned faces = 1, bool iris = false) {
    FaceDetectorConfig c;
    c.set_max_number_of_sources(sources);
    c.set_max_num_of_faces(faces);
    c.set_enable_iris_detection(iris);
    return c;
  }
  static FaceDetectorData detect(FaceDetector& detector, std::vector<Image> frames) {
    common::ZvVector<Image> images;
    for (const Image& f : frames) images.push_back(f);
    return detector.estimate(images);
  }
  static FaceDetectorData detect(FaceDetector& detector, std::vector<GreyFrame>& frames) {
    std::vector<Image> images;
    for (auto& f : frames) images.push_back(f.image());
    return detect(detector, images);
  }

 protected:
  ZolvexContext context_;  // sets the level from the registry: before the capture
  ScriptedFaces faces_;
  LogCapture log_;
};

}  // namespace zolvex::testing
