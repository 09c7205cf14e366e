// Builds a playback folder from a photograph of a face: the photograph moves
// across a plain background, frame after frame, with a constant depth plane.
// Frames carry no tag, so only the real landmark detector finds the face.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/imageFile.h"
#include "tools/common/usage.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint8_t kBackground = 128;

struct Options {
  fs::path photo;
  fs::path out;
  int frames = 40;
  int width = 640;
  int height = 480;
  int depth_mm = 600;  // 0: no depth images, as from a camera without depth
  double scale = 1.0;
  bool eased = false;  // --path eased
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

int run(const Options& o) {
  cv::Mat photo = tarsin::ReadImageFileOrReport(o.photo, cv::IMREAD_GRAYSCALE);
  if (photo.empty()) fail("cannot read the photograph " + o.photo.string());
  if (o.scale != 1.0) cv::resize(photo, photo, cv::Size(), o.scale, o.scale, o.scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  if (photo.cols > o.width || photo.rows > o.height) fail("the photograph does not fit into the frame");

  const fs::path frames_dir = o.out / "frames";
  const fs::path depth_dir = frames_dir / "depth";
  fs::remove_all(frames_dir);
  fs::create_directories(o.depth_mm > 0 ? depth_dir : frames_dir);

  // Left to right and back along a shallow arc, so the face is always whole.
  // "triangle" sweeps at constant speed and turns at once; "eased" starts and
  // turns at rest (a cosine), as a head moves.
  const int span_x = o.width - photo.cols;
  const int span_y = o.height - photo.rows;
  json placements = json::array();
  const cv::Mat depth(o.height, o.width, CV_16UC1, cv::Scalar(o.depth_mm));
  for (int i = 0; i < o.frames; ++i) {
    const double phase = o.frames > 1 ? static_cast<double>(i) / (o.frames - 1) : 0.0;
    const double sweep = o.eased ? 0.5 - 0.5 * std::cos(2.0 * M_PI * phase)  // 0 -> 1 -> 0
                                 : 1.0 - std::abs(2.0 * phase - 1.0);
    const int x = static_cast<int>(std::lround(0.1 * span_x + 0.8 * span_x * sweep));
    const int y = static_cast<int>(std::lround(span_y * (0.5 - 0.3 * std::sin(M_PI * sweep))));
    cv::Mat frame(o.height, o.width, CV_8UC1, cv::Scalar(kBackground));
    photo.copyTo(frame(cv::Rect(x, y, photo.cols, photo.rows)));
    const std::string name = fmt::format("frame_{:04}.png", i);
    if (!cv::imwrite((frames_dir / name).string(), frame)) fail("cannot write " + name);
    if (o.depth_mm > 0 && !cv::imwrite((depth_dir / fmt::format("depth_{:04}.png", i)).string(), depth))
      fail("cannot write depth");
    placements.push_back({{"index", i}, {"image", "frames/" + name}, {"x", x}, {"y", y}});
  }
  std::ofstream info(o.out / "sequence.json", std::ios::trunc);
  info << json{{"width", o.width},
               {"height", o.height},
               {"depth_mm", o.depth_mm},
               {"photo", {{"width", photo.cols}, {"height", photo.rows}}},
               {"frames", placements}}
              .dump(1)
       << '\n';
  if (!info) fail("cannot write sequence.json");
  return 0;
}

constexpr char kUsage[] =
    "usage: make_photo_sequence --photo <image> --out <folder> [--frames 40] [--width 640]\n"
    "       [--height 480] [--depth-mm 600] [--scale 1.0] [--path triangle|eased]\n"
    "--depth-mm 0 writes no depth images.\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  Options o;
  try {
    for (int i = 1; i < argc; i += 2) {
      if (i + 1 >= argc) tarsin::tools::RejectArguments(kUsage);
      const std::string arg = argv[i];
      const std::string value = argv[i + 1];
      if (arg == "--photo") o.photo = value;
      else if (arg == "--out") o.out = value;
      else if (arg == "--frames") o.frames = std::stoi(value);
      else if (arg == "--width") o.width = std::stoi(value);
      else if (arg == "--height") o.height = std::stoi(value);
      else if (arg == "--depth-mm") o.depth_mm = std::stoi(value);
      else if (arg == "--scale") o.scale = std::stod(value);
      else if (arg == "--path" && (value == "triangle" || value == "eased")) o.eased = value == "eased";
      else tarsin::tools::RejectArguments(kUsage);
    }
  } catch (const std::logic_error&) {  // a value that is no number
    tarsin::tools::RejectArguments(kUsage);
  }
  if (o.photo.empty() || o.out.empty() || o.frames < 1 || o.frames > 10000 || o.width < 1 || o.height < 1 ||
      o.width > 8192 || o.height > 8192 || o.depth_mm < 0 || o.depth_mm > 65535 || !(o.scale > 0)) {
    tarsin::tools::RejectArguments(kUsage);
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "make_photo_sequence: " << e.what() << '\n';
    return 1;
  }
}
