#include "zolvex/pipeline/image_utils.h"

#include <opencv2/imgcodecs.hpp>

#include "zolvex/core/exception.h"

namespace zolvex::image_utils {

bool save_image(const cv::String& path, cv::InputArray image, const std::vector<int>& parameters) {
  try {
    return cv::imwrite(path, image, parameters);
  } catch (const cv::Exception&) {
    // A debug image that cannot be written is not worth failing the frame.
    return false;
  }
}

std::string format_name(ZvImageFormat_enum format) {
  switch (static_cast<int>(format)) {
    case ZV_IMAGE_FORMAT_BGR: return "BGR";
    case ZV_IMAGE_FORMAT_Y8: return "Y8";
    default:
      throw ZvException("Invalid image format: " + std::to_string(static_cast<int>(format)),
                        ZV_STATUS_INVALID_ARGUMENT);
  }
}

}  // namespace zolvex::image_utils
