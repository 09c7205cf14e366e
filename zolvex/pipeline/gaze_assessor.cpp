/*
 * The gaze stage estimates a gaze point from the two eye crops and the head pose of the first face
 * of source 0, and writes it as source 0's estimation. Two assessors are loaded from one model
 * file with different delegates: one turns reference records into features, and the other
 * estimates. When the reference subject changes, update() rebuilds the reference features and
 * hands their representations to the estimator, so apply() uses the latest references. dump()
 * appends the estimates of every source to one CSV.
 */
#include "zolvex/pipeline/gaze_assessor.h"

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

namespace {

// Uses the first format the record reports and the first entry of that format's face map. No
// format gives status 3, and no face or a null face gives the no-face status.
std::shared_ptr<AlgoProcessedData> first_face_of_source_0(const std::shared_ptr<DataRecord>& record) {
  const auto formats = record->get_supported_image_formats();
  if (formats.empty()) {
    throw ZvException("Record holds no image.", ZV_STATUS_INVALID_ARGUMENT);
  }
  const auto faces = record->get_algo_data(0, *formats.begin());
  if (faces.empty() || !faces.begin()->second) {
    throw ZvException("No face to estimate the gaze of.", ZV_STATUS_NO_FACE);
  }
  return faces.begin()->second;
}

// A face without a crop for this side throws, so a gaze input is never built from one eye.
cv::Mat crop_of(AlgoProcessedData& face, EyeSide_enum side) {
  const BoundingBoxCrop crop = face.get_eye_crop(side);
  if (!crop.crop) {
    throw ZvException("Failed to get eye crop", ZV_STATUS_INVALID_ARGUMENT);
  }
  return opencv_utils::to_cv_mat(*crop.crop);
}

}  // namespace

GazeInput_s to_gaze_input(AlgoProcessedData& face) {
  GazeInput_s input;
  // The left crop is read first, so a missing left crop fails before the right one is looked at.
  input.left_eye_crop = crop_of(face, EYE_SIDE_LEFT);
  input.right_eye_crop = crop_of(face, EYE_SIDE_RIGHT);
  input.head_pose = face.get_head_pose();
  return input;
}

std::shared_ptr<Assessor> Assessor::create_assessor(const std::string& modelPath,
                                                    std::shared_ptr<ReferenceSubject> references) {
  using dl_assessment::DLAssessmentFactory;
  // The reference assessor uses the XNNPACK delegate, while the estimator takes its delegate from
  // the model's metadata.
  auto reference = DLAssessmentFactory::get_assessor_from_file(modelPath, ZV_DELEGATE_XNNPACK);
  auto estimation = DLAssessmentFactory::get_assessor_from_file(modelPath, ZV_DELEGATE_FROM_METADATA);
  auto stage = std::make_shared<GazeAssessorImpl>(std::move(estimation), references, std::move(reference));
  // The stage is attached only after construction, because attach needs the stage object itself;
  // without references, update() is never triggered by a subject.
  if (references) {
    references->attach(stage);
  }
  return stage;
}

GazeAssessorImpl::GazeAssessorImpl(std::shared_ptr<dl_assessment::DLAssessor> estimation,
                                   std::shared_ptr<ReferenceSubject> references,
                                   std::shared_ptr<dl_assessment::DLAssessor> reference)
    : estimation_(std::move(estimation)),
      reference_(std::move(reference)),
      references_(references) {}

void GazeAssessorImpl::apply(std::shared_ptr<DataRecord> record) {
  const auto face = first_face_of_source_0(record);
  // Only source 0 gets an estimate, even when the record has more sources.
  record->set_estimation(estimation_.estimate(to_gaze_input(*face)), 0);
}

std::uint32_t GazeAssessorImpl::get_number_of_references() const { return estimation_.get_number_of_references(); }

void GazeAssessorImpl::update() {
  const auto subject = references_.lock();
  if (!subject) {
    return;
  }
  // The inputs view the records' crops: keep the records until the network ran.
  const ReferenceList state = subject->get_state();
  std::vector<std::pair<ZvPoint2d_struct, GazeInput_s>> inputs;
  for (const auto& [target, record] : state) {
    if (!record) {
      // Throwing here happens before set_refs_features, so the estimator keeps its previous
      // representations.
      throw ZvException("Reference frame without a record.", ZV_STATUS_INVALID_OBJECT);
    }
    inputs.emplace_back(target, to_gaze_input(*first_face_of_source_0(record)));
  }
  // Features must be set before their representations are read and passed to the estimator.
  reference_.set_refs_features(inputs);
  estimation_.set_representations(reference_.get_representations());
}

void GazeAssessorImpl::unsubscribe() {
  if (const auto subject = references_.lock()) {
    subject->detach(this);
  }
}

void GazeAssessorImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  if (!dump_.is_open()) {
    // If the file cannot be opened, nothing is written and the next dump tries again, in its own
    // folder.
    if (!open_dump_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,x,y")) return;
  }
  dump_ << record->get_record_id() << ',';
  for (std::uint64_t i = 0; i < record->get_number_of_sources(); ++i) {
    const ZvPoint2d_struct p = record->get_estimation(static_cast<std::uint32_t>(i));
    dump_ << i << ',' << p.x << ',' << p.y << ',';
  }
  dump_ << '\n';
  dump_.flush();
}

}  // namespace zolvex
