#include "zolvex/api/detector_impl.h"

#include <cstdint>

#include "zolvex/core/image_data.h"

namespace zolvex {

std::shared_ptr<DataRecord> DetectorImpl::record_of(common::ZvVector<Image>& images) {
  std::shared_ptr<DataRecord> record = DataRecord::create_data_record(images.size(), 0);
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    record->set_image_data(i, image.image.format, ImageData::create_image(image, false));
  }
  return record;
}

}  // namespace zolvex
