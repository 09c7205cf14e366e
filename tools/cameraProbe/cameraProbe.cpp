// Probes the machine's V4L2 cameras: lists each capture device with its
// streams, then grabs one frame from one of them into a PNG file (mirrored,
// as the library sees it). Exits 77 with the reason when the machine has no
// capture device, 1 when the grab fails.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "compat/capture/backend.h"
#include "compat/capture/capture.h"
#include "tools/common/usage.h"

namespace {

// Passed to AnswerHelp, TakeValue and RejectArguments, so help output and argument errors all
// print the same text.
const char kUsage[] =
    "usage: zvCameraProbe [--device /dev/videoN] [--out frame.png] [--list]\n"
    "  --device path  the camera to grab from (default: the first)\n"
    "  --out file     where the frame goes (default: camera_probe.png)\n"
    "  --list         list the cameras and their streams only\n"
    "Exit status 77: no V4L2 capture device on this machine.\n";

// Kept apart from 1, the status of a failed grab, so a machine without a camera can be told apart
// from a broken one.
constexpr int kSkipped = 77;

// Compares only the first four bytes of format, so the field does not need to be NUL-terminated.
bool IsNv12(const capture::CameraStreamDescription& d) { return std::memcmp(d.format, "NV12", 4) == 0; }

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  std::string device;
  std::string out = "camera_probe.png";
  bool listOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      listOnly = true;
    } else if (a == "--device" || a == "--out") {
      (a == "--device" ? device : out) = tarsin::tools::TakeValue(argc, argv, &i, kUsage);
    } else {
      tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(a));
    }
  }

  auto backend = capture::make_v4l2_backend();
  const std::vector<capture::DeviceInfo> devices = backend->devices();
  if (devices.empty()) {
    std::printf(
        "skipped: no V4L2 capture device (/dev/video*) on this machine; without a camera, the "
        "playback backend reads a video or a folder of images: ZV_CAMERA_BACKEND=playback:<video or folder>\n");
    return kSkipped;
  }
  const capture::DeviceInfo* chosen = nullptr;
  // Every device is opened to list its streams. A device that cannot be opened is never chosen,
  // because continue skips the choice below.
  for (const capture::DeviceInfo& info : devices) {
    std::printf("%s: %s\n", info.link.c_str(), info.name.c_str());
    capture::Camera camera(backend, info);
    if (!camera.open_device()) {
      std::printf("  cannot open: %s\n", camera.last_error().c_str());
      continue;
    }
    for (uint32_t i = 0; i < camera.get_native_configuration_count(); ++i) {
      capture::CameraStreamDescription d;
      if (camera.get_native_configuration(i, &d)) std::printf("  %s\n", capture::to_string(d).c_str());
    }
    camera.close_device();
    // Takes the first device that matches the given link. Without --device, it takes the first
    // device that opened. The pointer refers into devices, which lives until main returns.
    if (chosen == nullptr && (device.empty() || device == info.link)) chosen = &info;
  }
  // --list exits 0 even when --device matched nothing.
  if (listOnly) return 0;
  if (chosen == nullptr) {
    std::printf("no capture device %s\n", device.c_str());
    return 1;
  }

  // The device is opened again because the listing loop closed it.
  capture::Camera camera(backend, *chosen);
  if (!camera.open_device()) {
    std::printf("cannot open %s: %s\n", chosen->link.c_str(), camera.last_error().c_str());
    return 1;
  }
  // The smallest NV12 stream (YUYV ones are offered as NV12 too).
  capture::CameraStreamDescription stream{};
  // A width of 0 means no stream has been found yet. Among NV12 streams the smallest area wins,
  // and on a tie the earlier one is kept.
  for (uint32_t i = 0; i < camera.get_native_configuration_count(); ++i) {
    capture::CameraStreamDescription d;
    if (camera.get_native_configuration(i, &d) && IsNv12(d) &&
        (stream.width == 0 || d.width * d.height < stream.width * stream.height)) {
      stream = d;
    }
  }
  if (stream.width == 0) {
    std::printf("%s offers no NV12 or YUYV stream\n", chosen->link.c_str());
    return 1;
  }
  if (!camera.select_configuration(stream) || !camera.start_streaming()) {
    std::printf("cannot stream %s: %s\n", capture::to_string(stream).c_str(), camera.last_error().c_str());
    return 1;
  }
  // Three bytes per pixel, so a 640x480 stream needs 921600 bytes. read_bgr_frame must fill all of
  // them.
  cv::Mat bgr(static_cast<int>(stream.height), static_cast<int>(stream.width), CV_8UC3);
  const uint32_t bytes = camera.read_bgr_frame(bgr.data, bgr.total() * bgr.elemSize(), {});
  // Streaming stops before the result is checked, so it also stops when the read fails.
  camera.stop_streaming();
  if (bytes != bgr.total() * bgr.elemSize()) {
    std::printf("no frame from %s: %s\n", chosen->link.c_str(), camera.last_error().c_str());
    return 1;
  }
  // imwrite picks the image format from the extension of out.
  if (!cv::imwrite(out, bgr)) {
    std::printf("cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("grabbed %s from %s into %s\n", capture::to_string(stream).c_str(), chosen->link.c_str(), out.c_str());
  return 0;
}
