// A C++ client of both libraries, built against an installed tree only:
// CMake's find_package, or pkg-config zolvex. Builds a face detector from the
// installed resources and runs it on a blank image (no face: status 1).
#include <cstdio>
#include <vector>

#include <tarsinHeadTracking.h>
#include <zolvex/zolvex.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cxx_client <resources folder>\n");
    return 2;
  }
  std::printf("engine %s\n", tarsinHeadTrackingGetVersion());
  try {
    zolvex::ZolvexContext context;
    zolvex::FaceDetector detector(context, zolvex::FaceDetectorConfig(), argv[1]);
    std::vector<uint8_t> pixels(320 * 240, 128);
    zolvex::Image image{};
    image.image = {320, 240, pixels.data(), ZV_IMAGE_FORMAT_Y8, 0.0};
    zolvex::common::ZvVector<zolvex::Image> images;
    images.push_back(image);
    detector.estimate(images);
    std::printf("a face in a blank image\n");
    return 1;
  } catch (const zolvex::exception::ZvException& e) {
    std::printf("detector status %d\n", static_cast<int>(e.status()));
    return e.status() == 1 ? 0 : 1;
  }
}
