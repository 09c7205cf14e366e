#pragma once

// The named lists of stages, each written once: the pipeline kinds of the
// estimators and the detector classes of the class interface build their
// pipelines from these. A list is returned unbuilt, so callers choose the
// pipeline that runs it (sequential, parallel, nested).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/core/data_action.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex::recipes {

using Stages = std::vector<std::shared_ptr<DataAction>>;

struct FaceOptions {
  FaceDetectorType_enum type = ZV_FACE_DETECTOR_MORVANE;
  std::string resources;                    // folder holding "morvane_config"
  PipelineType_enum kind = ZV_PIPELINE_FACE_DETECTION;  // chooses the crop properties
  std::uint32_t max_faces = 1;
  std::uint32_t sources = 1;
  bool iris = false;                        // the iris stage instead of the face stage
  std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking;  // may be null
};

// The face (or iris) stage alone.
Stages face_landmarks(const FaceOptions& options);
// Face stage, crop properties, face box: the face detector class.
Stages face(const FaceOptions& options);
// Perspective-n-point head pose: the head-pose detector class.
Stages head_pose(const std::string& resources, FaceDetectorType_enum type);
// The face model posed with each face's head pose.
Stages landmarks_3d(const std::string& resources);
// Triangulated eye centres of face 0 from sources 0 and 1.
Stages triangulation();
// Left, then right eye box with its crop.
Stages eye_boxes();
// Eye boxes, then blink probabilities from their crops.
Stages eye_blink(const std::string& resources);
// Blink probabilities from the eye crops.
Stages blink(const std::string& resources);
// Blink probabilities, then the blink check against the threshold.
Stages blink_filter(const std::string& resources, std::shared_ptr<Subject<double>> threshold);
// The blink check at its default threshold (0.5), then the given gaze stage.
Stages gaze(std::shared_ptr<DataAction> gazeStage);
// Crop properties for pupil detection, eye boxes, then the pupil stage with
// the segmentation network "pupil_detector_segmentation".
Stages pupils(const std::string& resources, FaceDetectorType_enum type);
// The pupil stage alone.
Stages pupil_stage(const std::string& resources);
// Face stage, crop properties, head pose, face box and, if asked, eye boxes:
// what every gaze and pupil estimate starts with.
Stages preprocessing(const FaceOptions& options, bool eyeBoxes);
// Face, head pose, 3-D landmarks, crops and blink per source.
Stages face_detection(const FaceOptions& options);

// a, then b.
Stages operator+(Stages a, const Stages& b);

}  // namespace zolvex::recipes
