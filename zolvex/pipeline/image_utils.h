#pragma once

// Debug images of the pipeline stages.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/types.h"

namespace zolvex::image_utils {

// Writes the image (the file type follows the extension); false when it
// could not be written.
bool save_image(const cv::String& path, cv::InputArray image, const std::vector<int>& parameters);

// "BGR" or "Y8", as debug file names carry it; other formats: status 3.
std::string format_name(ZvImageFormat_enum format);

}  // namespace zolvex::image_utils
