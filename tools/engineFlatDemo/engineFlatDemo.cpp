// Loads libtarsinHeadTrackingEngine.so with dlopen, as an outside host would,
// creates an engine with polling, tracks for two seconds and prints the
// newest result every 100 ms.
//
// Usage (one line):
//   THT_REALSENSE_DRIVER=synthetic THT_FACE_DETECTOR_DIR=build/tests
//   build/bin/tarsinEngineFlatDemo [path to libtarsinHeadTrackingEngine.so]
// (the synthetic camera paints a moving head that the test plug-in reads)

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "headTracking/engine/tarsinHeadTracking.h"
#include "tools/common/usage.h"

namespace {

// One pointer per export the demo calls, each typed with decltype of the header's declaration, so
// every call through it is checked against the header's signature.
struct Api {
  decltype(&tarsinHeadTrackingGetVersion) getVersion;
  decltype(&tarsinHeadTrackingEngineInitArgs) init;
  decltype(&tarsinHeadTrackingEngineRelease) release;
  decltype(&tarsinHeadTrackingEngineStartTracking) start;
  decltype(&tarsinHeadTrackingEngineStopTracking) stop;
  decltype(&tarsinHeadTrackingEngineGetLatestFrame) latest;
  decltype(&tarsinHeadTrackingFrameGetTrackingResult) result;
  decltype(&tarsinHeadTrackingFrameGetRawFaces) rawFaces;
  decltype(&tarsinHeadTrackingFrameRelease) frameRelease;
};

// Looks the name up with dlsym and casts it to the pointer type F; on a null result it reports the
// name and returns false, so the caller's chain of || stops at the first missing export and main
// exits with status 1.
template <typename F>
bool Resolve(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  if (*out == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    return false;
  }
  return true;
}

std::string DefaultLibraryPath() {
  std::error_code ec;
  // With the error_code overload a failed read leaves self empty instead of throwing; the result
  // is then the bare file name, which dlopen looks up through its usual library search path.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "libtarsinHeadTrackingEngine.so").string();
}

constexpr char kUsage[] =
    "usage: tarsinEngineFlatDemo [path to libtarsinHeadTrackingEngine.so]\n"
    "Loads the engine with dlopen, tracks for two seconds and prints the newest result every\n"
    "100 ms. Try: THT_REALSENSE_DRIVER=synthetic THT_FACE_DETECTOR_DIR=build/tests\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc > 2) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "at most 1"));
  }
  const std::string path = argc > 1 ? argv[1] : DefaultLibraryPath();
  // RTLD_NOW binds every symbol at load, so a library with unresolved dependencies fails here with
  // a dlerror message rather than at its first call; RTLD_LOCAL keeps its symbols out of lookups
  // made for libraries loaded later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Api api{};
  if (!Resolve(library, "tarsinHeadTrackingGetVersion", &api.getVersion) ||
      !Resolve(library, "tarsinHeadTrackingEngineInitArgs", &api.init) ||
      !Resolve(library, "tarsinHeadTrackingEngineRelease", &api.release) ||
      !Resolve(library, "tarsinHeadTrackingEngineStartTracking", &api.start) ||
      !Resolve(library, "tarsinHeadTrackingEngineStopTracking", &api.stop) ||
      !Resolve(library, "tarsinHeadTrackingEngineGetLatestFrame", &api.latest) ||
      !Resolve(library, "tarsinHeadTrackingFrameGetTrackingResult", &api.result) ||
      !Resolve(library, "tarsinHeadTrackingFrameGetRawFaces", &api.rawFaces) ||
      !Resolve(library, "tarsinHeadTrackingFrameRelease", &api.frameRelease)) {
    return 1;
  }
  std::printf("engine library %s, version %s\n", path.c_str(), api.getVersion());

  // Value-initialised so every field not set below is zero; with polling set, results are read in
  // the loop by asking the engine for its latest frame.
  tarsin_head_tracking_engine_init_args_s args{};
  args.polling = 1;
  args.logLevel = 4;  // warnings and up
  tarsin_head_tracking_engine_s* engine = nullptr;
  if (api.init(&args, &engine) != TARSIN_HEAD_TRACKING_OK) {
    std::fprintf(stderr, "engine creation failed (see the log; THT_REALSENSE_DRIVER=synthetic and the test "
                         "plug-in in THT_FACE_DETECTOR_DIR are needed without a camera)\n");
    return 1;
  }
  api.start(engine);
  // The sleep comes before each poll, so the first request is about 100 ms after starting and
  // about 20 polls fit in the two seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tarsin_head_tracking_frame_s* frame = nullptr;
    // A call that does not return OK is treated as giving no frame, so there is nothing to read or
    // release and the tick is skipped.
    if (api.latest(engine, &frame) != TARSIN_HEAD_TRACKING_OK) {
      continue;
    }
    tarsin_head_tracking_result_s result{};
    tarsin_head_tracking_raw_faces_s raw{};
    api.result(frame, &result);
    api.rawFaces(frame, &raw);
    std::printf("t=%.1f ms started=%d faces=%d", result.timestampMs, result.trackingStarted, result.numFaces);
    for (int i = 0; i < result.numFaces; ++i) {
      const auto& face = result.faces[i];
      std::printf("  [(%.1f, %.1f, %.1f) mm, v=(%.3f, %.3f, %.3f) mm/ms, ", face.position[0], face.position[1],
                  face.position[2], face.velocity[0], face.velocity[1], face.velocity[2]);
      // A negative raw face index marks a face whose place the engine keeps without a detection
      // behind it in this frame.
      if (face.rawFaceIndex < 0) {
        std::printf("held]");
      } else {
        std::printf("raw face %d]", face.rawFaceIndex);
      }
    }
    std::printf("  raw faces=%d\n", raw.numFaces);
    // Each frame obtained above is released once, after both the tracking result and the raw faces
    // have been read from it.
    api.frameRelease(frame);
  }
  // Tracking stops before the engine is released, and the library is closed last because every
  // pointer in api points into it.
  api.stop(engine);
  api.release(engine);
  dlclose(library);
  return 0;
}
