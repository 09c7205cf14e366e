/*
 * Maps configured face-detector types to the stages' own type, and builds the record a detector's
 * pipeline fills: one source per input image, each holding a copy of that image.
 */
#include "zolvex/api/detector_impl.h"

#include <cstdint>
#include <map>

#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace zolvex {

FaceDetectorType_enum internal_face_detector_type(EFaceDetectorType type) {
  static const std::map<EFaceDetectorType, FaceDetectorType_enum> kTypes = {
      {ZV_FACE_DETECTOR_TYPE_DEFAULT, ZV_FACE_DETECTOR_MORVANE},
  };
  // A type missing from the table throws std::out_of_range here; nothing falls back to a default.
  return map_at(kTypes, type);
}

std::shared_ptr<DataRecord> DetectorImpl::record_of(common::ZvVector<Image>& images) {
  std::shared_ptr<DataRecord> record = DataRecord::create_data_record(images.size(), 0);
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    // Source i gets images[i], stored under that image's own format.
    record->set_image_data(i, image.image.format, ImageData::create_image(image, false));
  }
  return record;
}

}  // namespace zolvex
