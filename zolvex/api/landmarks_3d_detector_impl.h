/*
 * Declares the hidden impl classes behind the 3-D landmark and triangulation wrappers. Config
 * impls hold nothing, and data impls reuse DetectorDataImpl's constructors. Detector impls derive
 * from DetectorImpl, and each of their estimate methods calls continue_on with its result type and
 * the earlier stage's data.
 */
#pragma once

#include "zolvex/api/detector_impl.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/landmarks_3d_detector.h"
#include "zolvex/triangulation.h"

namespace zolvex {

class Landmarks3dDetectorConfig::Landmarks3dDetectorConfigImpl {};

class Landmarks3dDetectorData::Landmarks3dDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class Landmarks3dDetector::Landmarks3dDetectorImpl : public DetectorImpl {
 public:
  explicit Landmarks3dDetectorImpl(const char* resourcesPath);
  // The template argument chooses which data class continue_on produces from the head-pose data.
  Landmarks3dDetectorData estimate(HeadPoseDetectorData& headPoseData) {
    return continue_on<Landmarks3dDetectorData>(headPoseData);
  }
};

class TriangulationConfig::TriangulationConfigImpl {};

class TriangulationData::TriangulationDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class Triangulation::TriangulationImpl : public DetectorImpl {
 public:
  TriangulationImpl();
  TriangulationData estimate(FaceDetectorData& faceData) { return continue_on<TriangulationData>(faceData); }
};

using Landmarks3dDetectorDataAdapter = ResultAdapter<Landmarks3dDetectorData>;
using TriangulationDataAdapter = ResultAdapter<TriangulationData>;

}  // namespace zolvex
