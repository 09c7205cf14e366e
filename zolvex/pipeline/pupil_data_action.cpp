/*
 * Runs a PupilDetectionAlgorithm as a pipeline stage. For each face in a source's Y8 data it finds
 * the pupil in both eye crops, shifts each result by its crop's origin and stores it on the face.
 * dump writes the results to a CSV file.
 */
#include "zolvex/pipeline/pupil_data_action.h"


#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

std::shared_ptr<PupilDetectorDataAction> PupilDetectorDataAction::create_pupil_detector(
    std::shared_ptr<PupilDetectionAlgorithm> algorithm) {
  return std::make_shared<PupilDetectorDataActionImpl>(std::move(algorithm));
}

PupilDetectorDataActionImpl::PupilDetectorDataActionImpl(std::shared_ptr<PupilDetectionAlgorithm> algorithm)
    : algorithm_(std::move(algorithm)) {
  // A null algorithm fails here, so later calls never check it.
  if (!algorithm_) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
}

ZvPupilLocation_struct PupilDetectorDataActionImpl::calculate_pupil_center(BoundingBoxCrop& crop) {
  if (!crop.crop) {
    throw ZvException("Failed to get eye crop", ZV_STATUS_INVALID_ARGUMENT);
  }
  const std::vector<float> result = algorithm_->estimate(opencv_utils::to_cv_mat(*crop.crop));
  // A result that is not exactly x, y and confidence is an error. A miss comes back as three zeros
  // and is stored.
  if (result.size() != 3) {
    throw ZvException("Pupil detection failed. Received estimation size not valid.",
                      ZV_STATUS_PUPIL_DETECTION_FAILED);
  }
  return {static_cast<double>(result[0]), static_cast<double>(result[1]), result[2]};
}

void PupilDetectorDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for (const auto& [faceId, face] : record->get_algo_data(source, ZV_IMAGE_FORMAT_Y8)) {
    BoundingBoxCrop left = face->get_eye_crop(EYE_SIDE_LEFT);
    BoundingBoxCrop right = face->get_eye_crop(EYE_SIDE_RIGHT);
    // Both eyes are estimated before either is stored, so a throw on the right eye leaves the face
    // unchanged.
    ZvPupilLocation_struct locations[2] = {calculate_pupil_center(left), calculate_pupil_center(right)};
    for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
      const BoundingBoxCrop crop = face->get_eye_crop(side);
      // Indexed by the side's enum value. Example: a crop box at (120, 80) and a result of (14.5,
      // 9) store (134.5, 89).
      ZvPupilLocation_struct& location = locations[side];
      location.x += crop.box.x;
      location.y += crop.box.y;
      face->set_pupil_location(side, location);
    }
  }
}

void PupilDetectorDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  if (!dump_.is_open()) {
    // If the file cannot be opened, the record is skipped and the next call tries again.
    if (!open_dump_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,l_pupil_x,l_pupil__y,r_pupil_x,r_pupil_y")) return;
  }
  dump_ << record->get_record_id() << ',';
  // Writes each source's index, then left x, y and right x, y for each of its faces, all on one
  // line per record.
  for (std::uint64_t s = 0; s < record->get_number_of_sources(); ++s) {
    dump_ << s << ',';
    for_each_face(*record, static_cast<std::uint32_t>(s),
                  [&](std::uint32_t, ZvImageFormat_enum, std::uint32_t, const auto& face) {
      for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
        const ZvPupilLocation_struct p = face->get_pupil_location(side);
        dump_ << p.x << ',' << p.y << ',';
      }
    });
  }
  dump_ << '\n';
  dump_.flush();
}

}  // namespace zolvex
