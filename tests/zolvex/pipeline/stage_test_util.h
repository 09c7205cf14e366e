/*
 * Builds the images and records the pipeline stage tests feed to stages, and reads back the CSV
 * files the stages dump. Patterned images encode each pixel's position in its value, so a crop or
 * copy shows where it was taken from. The camera helpers pair a blank 640x480 BGR frame with a
 * pinhole matrix, so projected points land on known pixels. The line and field readers split dump
 * output as written, with a trailing comma adding no empty field.
 */
#pragma once

// Small records and failure capture for the pipeline stage tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/zvThrown.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace zolvex::testing {

// An image whose pixel (x, y) holds (x + 3 * y) mod 251 in every channel, so
// any crop shows where it came from.
inline std::shared_ptr<ImageData> patterned_image(ZvImageFormat_enum format, std::uint32_t width,
                                                  std::uint32_t height) {
  // BGR gets three channels; every other format is treated as a single channel.
  const std::uint32_t channels = format == ZV_IMAGE_FORMAT_BGR ? 3 : 1;
  // The size is computed in size_t, so width × height × channels does not wrap in 32-bit
  // arithmetic.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < channels; ++c)
        pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] = static_cast<std::uint8_t>((x + 3 * y) % 251);
  ZvImage_struct image{width, height, pixels.data(), format, 0.0};
  // The image is created without intrinsics or extrinsics, so it carries no camera.
  return ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

// A blank image of a calibrated camera.
inline std::shared_ptr<ImageData> camera_image(const ZvIntrinsics_struct& intrinsics,
                                               const ZvExtrinsics_struct& extrinsics = {}, std::uint32_t width = 640,
                                               std::uint32_t height = 480) {
  // The vector value-initialises, so the image is all zero.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  ZvImage_struct image{width, height, pixels.data(), ZV_IMAGE_FORMAT_BGR, 0.0};
  return ImageData::create_image(&image, intrinsics, extrinsics, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

// Builds the row-major 3x3 matrix [f 0 cx; 0 f cy; 0 0 1], with the size fixed at 640x480 whatever
// cx and cy are; the defaults put the principal point at the image centre.
inline ZvIntrinsics_struct pinhole(float f = 600, float cx = 320, float cy = 240) {
  ZvIntrinsics_struct k{};
  const float m[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
  std::copy(m, m + 9, k.camera_matrix);
  k.width = 640;
  k.height = 480;
  return k;
}

// Each source gets one patterned image per listed format, all of the same size; the record id
// defaults to 17.
inline std::shared_ptr<DataRecord> make_record(std::uint32_t sources,
                                               std::initializer_list<ZvImageFormat_enum> formats = {ZV_IMAGE_FORMAT_BGR},
                                               std::uint32_t width = 64, std::uint32_t height = 48,
                                               std::uint64_t recordId = 17) {
  auto record = DataRecord::create_data_record(sources, recordId);
  for (std::uint32_t s = 0; s < sources; ++s)
    for (ZvImageFormat_enum format : formats) record->set_image_data(s, format, patterned_image(format, width, height));
  return record;
}

// A file that cannot be opened gives an empty vector, because the first getline already fails.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Splits on every comma and keeps empty fields between commas: "a,,b" gives a, "", b, while "a,b,"
// gives only a and b.
inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);  // a line that does not end with ','
  return fields;
}

}  // namespace zolvex::testing
