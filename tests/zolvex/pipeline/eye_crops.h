#pragma once

// Eye crops owned by shared pointers, and records holding them, for stage
// tests that start where the eye-box stage leaves off.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_record.h"

namespace zolvex::testing {

// A copy of m (CV_8UC3 for BGR, CV_8UC1 otherwise) as a record image.
inline std::shared_ptr<ZvImage_struct> make_crop(const cv::Mat& m, ZvImageFormat_enum format) {
  struct Holder {
    ZvImage_struct image{};
    std::vector<uint8_t> pixels;
  };
  auto h = std::make_shared<Holder>();
  cv::Mat packed = m.clone();
  h->pixels.assign(packed.data, packed.data + packed.total() * packed.elemSize());
  h->image = {static_cast<uint32_t>(m.cols), static_cast<uint32_t>(m.rows), h->pixels.data(), format, 0.0};
  return {h, &h->image};
}

inline std::shared_ptr<ZvImage_struct> grey_crop(int value, ZvImageFormat_enum format = ZV_IMAGE_FORMAT_Y8) {
  const int type = format == ZV_IMAGE_FORMAT_BGR ? CV_8UC3 : CV_8UC1;
  return make_crop(cv::Mat(24, 32, type, cv::Scalar::all(value)), format);
}

inline std::shared_ptr<AlgoProcessedData> face_with_crops(std::shared_ptr<ZvImage_struct> left,
                                                          std::shared_ptr<ZvImage_struct> right) {
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_eye_crop(EYE_SIDE_LEFT, BoundingBoxCrop{{}, std::move(left)});
  face->set_eye_crop(EYE_SIDE_RIGHT, BoundingBoxCrop{{}, std::move(right)});
  return face;
}

}  // namespace zolvex::testing
