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

// Both eye crops as the record holds them (the network user converts and
// resizes them to the network's input) and the head pose of one face;
// missing data: status 3.
GazeInput_s to_gaze_input(AlgoProcessedData& face);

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
  GazeDLAssessor estimation_;
  GazeDLAssessor reference_;
  // Weak: the subject holds this stage, a strong pointer back would keep
  // both (and both networks) alive after their owners are gone.
  std::weak_ptr<ReferenceSubject> references_;
  std::ofstream dump_;
  std::mutex dumpMutex_;
};

}  // namespace zolvex
