// A separately loaded module that calls into libzolvex and catches the
// library's exception by type, as the face-detector plug-in does.

#include <cstdio>

#include <zolvex/zolvex.h>

extern "C" __attribute__((visibility("default"))) int zolvex_test_catch_probe(char* message, unsigned size) {
  try {
    zolvex::ZolvexContext context;
    zolvex::FaceDetectorConfig config;
    zolvex::FaceDetector detector(context, config, nullptr);
  } catch (const zolvex::exception::ZvException& e) {
    std::snprintf(message, size, "%s", e.what());
    return e.status();
  } catch (...) {
    return -1;
  }
  return 0;
}
