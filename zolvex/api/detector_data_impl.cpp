/*
 * Per-frame result storage shared by the detector results. A DataRecord holds images, estimations
 * and, per source and image format, a map from face id to AlgoProcessedData. Getters look up an
 * existing face with map_at, while setters create the face entry on first write, so a detector can
 * fill the fields of a new face in any order. Landmark reads reduce a 468-point mesh to a fixed
 * 129-point subset and return any other count unchanged.
 */
#include "zolvex/api/detector_data_impl.h"

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace zolvex {

// Each entry indexes the 468-point mesh, and the reduced list keeps table order. get_landmarks
// indexes without a bounds check, so every value must stay below kMeshSize.
const std::array<std::uint16_t, 129> kMeshReductionIndices = {
    454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136, 172, 58,  132, 93,  234, 276,
    283, 293, 334, 296, 336, 285, 295, 282, 46,  63,  105, 66,  107, 55,  65,  52,  53,  168, 6,   197, 195, 5,
    4,   351, 412, 399, 456, 420, 279, 294, 460, 328, 94,  99,  240, 129, 49,  198, 236, 174, 188, 122, 263, 388,
    387, 386, 385, 384, 362, 381, 380, 374, 373, 390, 33,  161, 160, 159, 158, 157, 133, 154, 153, 145, 144, 163,
    291, 409, 270, 269, 267, 0,   37,  39,  40,  185, 61,  146, 91,  181, 84,  17,  314, 405, 321, 375, 407, 271,
    268, 11,  38,  41,  183, 77,  179, 87,  14,  317, 403, 325, 13,  423, 426, 436, 203, 206, 216};

namespace {
// Only a landmark list of exactly this many points is reduced.
constexpr std::size_t kMeshSize = 468;
}  // namespace

// Starts a fresh record with numberOfSources sources and 0 as create_data_record's second
// argument; the Calibrator passes its running record id in that place.
DetectorDataImpl::DetectorDataImpl(std::size_t numberOfSources)
    : record_(DataRecord::create_data_record(numberOfSources, 0)) {}

// Refusing a null record here lets every other method dereference record_ without a check.
DetectorDataImpl::DetectorDataImpl(std::shared_ptr<DataRecord> record) : record_(std::move(record)) {
  if (!record_) {
    throw ZvException("Invalid data record (NULL).", ZV_STATUS_INVALID_OBJECT);
  }
}

std::shared_ptr<AlgoProcessedData> DetectorDataImpl::face(std::uint32_t source, ZvImageFormat_enum format,
                                                          std::uint32_t id) const {
  // auto drops any reference, so faces is a local map; the pointer found in it still refers to the
  // face data itself.
  auto faces = record_->get_algo_data(source, format);
  return map_at(faces, id);
}

std::shared_ptr<AlgoProcessedData> DetectorDataImpl::face_or_new(std::uint32_t source, ZvImageFormat_enum format,
                                                                 std::uint32_t id) {
  auto faces = record_->get_algo_data(source, format);
  // An existing face is returned as is, so later setters on the same id update one entry.
  if (auto it = faces.find(id); it != faces.end()) {
    return it->second;
  }
  // A missing face is added to the record, not to the local copy, so later reads through
  // get_algo_data see it.
  auto created = AlgoProcessedData::create_algo_processed_data();
  record_->add_algo_data(source, format, id, created);
  return created;
}

std::vector<std::uint32_t> DetectorDataImpl::get_face_ids(std::uint32_t source, ZvImageFormat_enum format) const {
  return record_->get_face_ids(source, format);
}

std::size_t DetectorDataImpl::get_number_of_faces(std::uint32_t source, ZvImageFormat_enum format) const {
  // The count of face entries stored for that source and format.
  return record_->get_algo_data(source, format).size();
}

ZvBoundingBox_struct DetectorDataImpl::get_face_bounding_box(std::uint32_t source, ZvImageFormat_enum format,
                                                             std::uint32_t id) const {
  return face(source, format, id)->get_face_bounding_box();
}

std::vector<ZvPoint2d_struct> DetectorDataImpl::get_landmarks(std::uint32_t source, ZvImageFormat_enum format,
                                                              std::uint32_t id, ZvLandmarksType_enum type) const {
  std::vector<ZvPoint2d_struct> points = face(source, format, id)->get_landmarks(type);
  // For example, a 468-point mesh comes back as 129 points picked by kMeshReductionIndices, while
  // a 5-point or empty list is returned untouched.
  if (points.size() != kMeshSize) {
    return points;
  }
  std::vector<ZvPoint2d_struct> reduced;
  reduced.reserve(kMeshReductionIndices.size());
  for (const std::uint16_t index : kMeshReductionIndices) {
    reduced.push_back(points[index]);
  }
  return reduced;
}

ZvPoint2d_struct DetectorDataImpl::get_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                                  EyeSide_enum side) const {
  return face(source, format, id)->get_eye_center(side);
}

std::vector<ZvPoint2d_struct> DetectorDataImpl::get_eye_centers(std::uint32_t source, ZvImageFormat_enum format,
                                                                std::uint32_t id) const {
  // Two points, left eye first and then right, each read through a separate face lookup.
  return {get_eye_center(source, format, id, EYE_SIDE_LEFT), get_eye_center(source, format, id, EYE_SIDE_RIGHT)};
}

std::vector<ZvPoint2d_struct> DetectorDataImpl::get_iris_landmarks(std::uint32_t source, ZvImageFormat_enum format,
                                                                   std::uint32_t id, EyeSide_enum side) const {
  return face(source, format, id)->get_iris_landmarks(side);
}

std::vector<ZvPoint3d_struct> DetectorDataImpl::get_3d_landmarks(std::uint32_t source, ZvImageFormat_enum format,
                                                                 std::uint32_t id) const {
  return face(source, format, id)->get_3d_landmarks();
}

ZvPoint3d_struct DetectorDataImpl::get_3D_eye_center(std::uint32_t source, ZvImageFormat_enum format,
                                                     std::uint32_t id, EyeSide_enum side) const {
  return face(source, format, id)->get_3D_eye_center(side);
}

std::vector<ZvPoint3d_struct> DetectorDataImpl::get_3d_eye_center(std::uint32_t source, ZvImageFormat_enum format,
                                                                  std::uint32_t id) const {
  // Both sides through get_3D_eye_center, left eye first and then right.
  return {get_3D_eye_center(source, format, id, EYE_SIDE_LEFT),
          get_3D_eye_center(source, format, id, EYE_SIDE_RIGHT)};
}

ZvHeadPose_struct DetectorDataImpl::get_head_pose(std::uint32_t source, ZvImageFormat_enum format,
                                                  std::uint32_t id) const {
  return face(source, format, id)->get_head_pose();
}

float DetectorDataImpl::get_eye_blink_probability(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                                  EyeSide_enum side) const {
  return face(source, format, id)->get_eye_blink_probability(side);
}

ZvPupilLocation_struct DetectorDataImpl::get_pupil_location(std::uint32_t source, ZvImageFormat_enum format,
                                                            std::uint32_t id, EyeSide_enum side) const {
  return face(source, format, id)->get_pupil_location(side);
}

ZvPoint2d_struct DetectorDataImpl::get_estimation(std::uint32_t source) const {
  return record_->get_estimation(source);
}

Image DetectorDataImpl::get_image_data(std::uint32_t source, ZvImageFormat_enum format) const {
  const std::shared_ptr<ImageData> data = record_->get_image_data(source, format);
  // Value-initialised, then filled from the stored ImageData.
  Image image{};
  image.image.width = data->get_width();
  image.image.height = data->get_height();
  // Callers see the record's own pixels; the record never changes them.
  image.image.data = const_cast<std::uint8_t*>(data->get_data());
  image.image.format = data->get_image_format();
  image.image.timestamp = data->get_timestamp();
  image.intrinsics = data->get_intrinsics();
  image.extrinsics = data->get_extrinsics();
  // Mirror and orientation are always reported as false and NONE, whatever the stored image was
  // built from.
  image.mirror = false;
  image.orientation = ZV_DEVICE_ORIENTATION_NONE;
  return image;
}

void DetectorDataImpl::set_face_bounding_box(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                             ZvBoundingBox_struct&& box) {
  // The box is moved into the face entry, and an entry is created first if the id is new.
  face_or_new(source, format, id)->set_face_bounding_box(std::move(box));
}

void DetectorDataImpl::set_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                      ZvPoint2d_struct&& center, EyeSide_enum side) {
  face_or_new(source, format, id)->set_eye_center(std::move(center), side);
}

void DetectorDataImpl::set_iris_landmarks(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                          std::vector<ZvPoint2d_struct>&& points, EyeSide_enum side) {
  face_or_new(source, format, id)->set_iris_landmarks(std::move(points), side);
}

void DetectorDataImpl::set_3d_landmarks(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                        std::vector<ZvPoint3d_struct>&& points) {
  face_or_new(source, format, id)->set_3d_landmarks(std::move(points));
}

void DetectorDataImpl::set_3D_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                         ZvPoint3d_struct&& center, EyeSide_enum side) {
  face_or_new(source, format, id)->set_3D_eye_center(std::move(center), side);
}

void DetectorDataImpl::set_head_pose(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                     ZvHeadPose_struct&& pose) {
  face_or_new(source, format, id)->set_head_pose(std::move(pose));
}

void DetectorDataImpl::set_eye_blink_probability(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                                 EyeSide_enum side, float probability) {
  // Stored per eye; BlinkDetectorData::get_blink_probability reads both sides back, left then
  // right.
  face_or_new(source, format, id)->set_eye_blink_probability(side, probability);
}

void DetectorDataImpl::set_pupil_location(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id,
                                          EyeSide_enum side, ZvPupilLocation_struct&& location) {
  face_or_new(source, format, id)->set_pupil_location(side, std::move(location));
}

void DetectorDataImpl::set_estimation(const ZvPoint2d_struct& point, std::uint32_t source) {
  // The estimation belongs to a source, not to a face, so it needs no face id.
  record_->set_estimation(point, source);
}

void DetectorDataImpl::set_image_data(std::uint32_t source, ZvImageFormat_enum format, const Image& image) {
  // Wraps image in a new ImageData with the false flag, as the Calibrator does for its records.
  record_->set_image_data(source, format, ImageData::create_image(image, false));
}

}  // namespace zolvex
