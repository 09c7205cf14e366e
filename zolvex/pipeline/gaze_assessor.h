#pragma once

// The gaze stage: one face's eye crops and head pose in, a gaze point out,
// stored in the record under key 0. A model with reference inputs also
// follows a subject of reference frames (target point + record).

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zolvex/core/data_action.h"
#include "zolvex/core/observer.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "zolvex/pipeline/gaze_dl_assessor.h"

namespace zolvex {

using ReferenceList = std::vector<std::pair<ZvPoint2d_struct, std::shared_ptr<DataRecord>>>;
using ReferenceSubject = Subject<ReferenceList>;

// The size and channel count a network takes an eye image in; zero where the
// network does not say (the crop then goes to it unchanged).
struct EyeImageShape {
  int width = 0;
  int height = 0;
  int channels = 0;
};

// The eye crop resampled to `shape`, centred on the eye centre to a fraction
// of a pixel (the crop box is cut on whole pixels), and turned to the
// network's channel count. The network relates its pixels to millimetres
// through the eye box's side: `side` is that side before the cut (pixels;
// 0 or a side more than a pixel off the crop's takes the crop's own size).
cv::Mat gaze_eye_image(const cv::Mat& crop, const ZvBoundingBox_struct& box, const ZvPoint2d_struct* centre,
                       const EyeImageShape& shape, double side = 0);

// Both eye crops (as gaze_eye_image makes them) and the head pose of one
// face; missing data: status 3.
GazeInput_s to_gaze_input(AlgoProcessedData& face, const EyeImageShape& left = {}, const EyeImageShape& right = {});

class Assessor : public DataAction {
 public:
  virtual std::uint32_t get_number_of_references() const = 0;

  // Loads the model twice: a CPU copy for references, one with the
  // metadata's delegate for estimates. Load failures leave nothing attached.
  static std::shared_ptr<Assessor> create_assessor(const std::string& modelPath,
                                                   std::shared_ptr<ReferenceSubject> references);
};

class GazeAssessorImpl : public Assessor, public Observer {
 public:
  GazeAssessorImpl(std::shared_ptr<dl_assessment::DLAssessor> estimation,
                   std::shared_ptr<ReferenceSubject> references,
                   std::shared_ptr<dl_assessment::DLAssessor> reference);

  // The lowest face id of source 0 in the lowest image format; no face there:
  // status 1.
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "gaze_assessor"; }
  StageContract contract() const override { return {FaceResult::kEyeCrops | FaceResult::kHeadPose, FaceResult::kGaze}; }
  // One line per record in <folder>/gaze_assessor.csv.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;
  std::uint32_t get_number_of_references() const override;

  // Recomputes the reference representations from the subject's list.
  void update() override;
  void unsubscribe() override;

 private:
  EyeImageShape left_;
  EyeImageShape right_;
  GazeDLAssessor estimation_;
  GazeDLAssessor reference_;
  // Weak: the subject holds this stage, a strong pointer back would keep
  // both (and both networks) alive after their owners are gone.
  std::weak_ptr<ReferenceSubject> references_;
  std::ofstream dump_;
  std::mutex dumpMutex_;
};

}  // namespace zolvex
