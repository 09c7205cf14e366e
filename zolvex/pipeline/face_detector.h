#pragma once

// The face stage: per source and image format it runs the landmark
// detector, and stores per face every landmark, the 68-point set and the two
// 2-D eye centres. The iris stage adds the iris landmarks of both eyes. Both
// follow the estimator's face-tracking commands.
//
// Threads: sources may run on different threads at once (one detector and
// one RGB buffer each); tracking commands may arrive from any thread; dumps
// are serialised.

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/data_action.h"
#include "zolvex/core/observer.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/morvane_algorithm.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

struct FaceDetectorDataActionConfig {
  FaceDetectorType_enum detector_type = ZV_FACE_DETECTOR_MORVANE;
  std::string resource_path;  // folder holding "morvane_config"
  bool flag = true;           // not read by the stages
  int32_t max_faces = 1;      // at most 3
  int32_t number_of_sources = 1;  // at most 10
  std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking_subject;  // may be null
};

// Entry j is the index, in the detector's point list, of 68-point landmark j:
// for a 468-point face mesh, and for the detector's other (>= 182 point) set.
extern const std::array<uint16_t, 68> kMeshTo68Indices;
extern const std::array<uint16_t, 68> kDenseTo68Indices;
inline constexpr std::size_t kMeshLandmarkCount = 468;
inline constexpr std::size_t kDenseLandmarkMinimum = 182;

class FaceDetectorDataAction : public DataAction {
 public:
  // Any type but 0: status 3. Limits and detector failures: see
  // MorvaneFaceDetector. With a tracking subject the stage is attached to it.
  static std::shared_ptr<FaceDetectorDataAction> create_face_detector_data_action(
      const FaceDetectorDataActionConfig& config);
  static std::shared_ptr<FaceDetectorDataAction> create_iris_detector_data_action(
      const FaceDetectorDataActionConfig& config);
};

class MorvaneFaceDetector : public FaceDetectorDataAction, public Observer {
 public:
  // More than 10 sources or 3 faces: status 3. Builds one detector per source.
  explicit MorvaneFaceDetector(const FaceDetectorDataActionConfig& config);
  ~MorvaneFaceDetector() override;

  // A record with more sources than the stage: status 3, before any work.
  void apply(std::shared_ptr<DataRecord> record) override;
  // A source the stage has no detector for: status 3. No face: status 1.
  // A point set neither of 468 nor of at least 182 points: status 6.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "Morvane face detector"; }
  StageContract contract() const override { return {FaceResult::kNone, FaceResult::kLandmarks | FaceResult::kEyeCenters}; }
  // Appends one line to <folder>/<name>_landmarks_68_2d.csv and to
  // <folder>/<name>_eye_centers.csv; above level 2 also saves the images.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  // Runs the subject's command on its source's detector; an unknown source
  // is status 3, detector failures reach whoever set the state.
  void update() override;
  void unsubscribe() override;

  // The subject is held weakly: it holds this stage, and a strong reference
  // back would keep both (and the detector handles) alive forever.
  void set_tracking_subject(const std::shared_ptr<Subject<ZvFaceTracking_struct>>& subject);

 protected:
  std::shared_ptr<MorvaneAlgorithm> adapter_of(std::uint32_t source);

 private:
  void open_dump_files(const std::string& folder);

  std::uint32_t numberOfSources_;
  std::map<std::uint32_t, std::shared_ptr<MorvaneAlgorithm>> adapters_;
  std::weak_ptr<Subject<ZvFaceTracking_struct>> trackingSubject_;
  std::vector<cv::Mat> buffers_;  // RGB, one per source, reused between frames
  std::ofstream landmarksDump_;
  std::ofstream eyeCentersDump_;
  std::mutex dumpMutex_;
  std::mutex adapterMutex_;  // adapters_, buffers_, trackingSubject_
};

class MorvaneIrisDetector : public MorvaneFaceDetector {
 public:
  using MorvaneFaceDetector::MorvaneFaceDetector;

  // The face stage, then the iris landmarks of the detector's last frame,
  // stored under every format (faces that format lacks are skipped).
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "media pipe iris detector"; }
  StageContract contract() const override { return {FaceResult::kNone, FaceResult::kLandmarks | FaceResult::kEyeCenters | FaceResult::kIrisLandmarks}; }
};

}  // namespace zolvex
