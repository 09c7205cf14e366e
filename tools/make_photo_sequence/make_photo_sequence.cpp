// Builds a playback folder from a photograph of a face: the photograph moves
// across a plain background, frame after frame, with a constant depth plane.
// Frames carry no tag, so only the real landmark detector finds the face.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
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
  enum class Path { kTriangle, kEased, kStill } path = Path::kTriangle;
  bool subpixel = false;  // places not rounded to whole pixels
  double noise = 0;       // grey levels of sensor noise
};

// Supersampling of --subpixel: places on a quarter-pixel grid.
constexpr int kSubpixel = 4;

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
  // turns at rest (a cosine), as a head moves; "still" stays at the start.
  // Whole-pixel places copy the photograph's pixels as they are, so a still
  // face is the same on every frame. As a camera sees it, the face lies
  // anywhere between pixels (--subpixel: drawn 4 times larger and averaged
  // down, as pixels gather light) and the sensor adds noise (--noise).
  cv::Mat large;
  if (o.subpixel) cv::resize(photo, large, cv::Size(), kSubpixel, kSubpixel, cv::INTER_CUBIC);
  std::mt19937 random(1);
  std::normal_distribution<float> grain(0.0f, static_cast<float>(o.noise));
  const int span_x = o.width - photo.cols;
  const int span_y = o.height - photo.rows;
  json placements = json::array();
  const cv::Mat depth(o.height, o.width, CV_16UC1, cv::Scalar(o.depth_mm));
  for (int i = 0; i < o.frames; ++i) {
    const double phase = o.frames > 1 ? static_cast<double>(i) / (o.frames - 1) : 0.0;
    const double sweep = o.path == Options::Path::kEased   ? 0.5 - 0.5 * std::cos(2.0 * M_PI * phase)  // 0 -> 1 -> 0
                         : o.path == Options::Path::kStill ? 0.0
                                                           : 1.0 - std::abs(2.0 * phase - 1.0);
    const double fine = o.subpixel ? kSubpixel : 1;
    const double x = std::round((0.1 * span_x + 0.8 * span_x * sweep) * fine) / fine;
    const double y = std::round(span_y * (0.5 - 0.3 * std::sin(M_PI * sweep)) * fine) / fine;
    cv::Mat frame(o.height, o.width, CV_8UC1, cv::Scalar(kBackground));
    if (o.subpixel) {
      cv::Mat canvas(o.height * kSubpixel, o.width * kSubpixel, CV_8UC1, cv::Scalar(kBackground));
      large.copyTo(canvas(cv::Rect(static_cast<int>(std::lround(x * fine)), static_cast<int>(std::lround(y * fine)),
                                   large.cols, large.rows)));
      cv::resize(canvas, frame, frame.size(), 0, 0, cv::INTER_AREA);
    } else {
      photo.copyTo(frame(cv::Rect(static_cast<int>(x), static_cast<int>(y), photo.cols, photo.rows)));
    }
    if (o.noise > 0)
      for (int r = 0; r < frame.rows; ++r)
        for (uint8_t& v : cv::Mat_<uint8_t>(frame.row(r)))
          v = cv::saturate_cast<uint8_t>(static_cast<float>(v) + grain(random));
    const std::string name = fmt::format("frame_{:04}.png", i);
    if (!cv::imwrite((frames_dir / name).string(), frame)) fail("cannot write " + name);
    if (o.depth_mm > 0 && !cv::imwrite((depth_dir / fmt::format("depth_{:04}.png", i)).string(), depth))
      fail("cannot write depth");
    json place = {{"index", i}, {"image", "frames/" + name}};
    if (o.subpixel) {
      place["x"] = x, place["y"] = y;
    } else {
      place["x"] = static_cast<int>(x), place["y"] = static_cast<int>(y);
    }
    placements.push_back(place);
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
    "       [--height 480] [--depth-mm 600] [--scale 1.0] [--path triangle|eased|still]\n"
    "       [--subpixel] [--noise grey-levels]\n"
    "--depth-mm 0 writes no depth images. --subpixel places the photograph between pixels (on\n"
    "a quarter-pixel grid, averaged as a camera's pixels do); --noise adds sensor noise.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tarsin::tools;
  AnswerHelp(argc, argv, kUsage);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--subpixel") {
      o.subpixel = true;
      continue;
    }
    auto take = [&] { return TakeValue(argc, argv, &i, kUsage); };
    // Counts from 0 up: a negative one is refused here, the range below.
    auto count = [&] { return static_cast<int>(TakeLong(argc, argv, &i, kUsage, 0, INT_MAX)); };
    if (arg == "--photo") o.photo = take();
    else if (arg == "--out") o.out = take();
    else if (arg == "--frames") o.frames = count();
    else if (arg == "--width") o.width = count();
    else if (arg == "--height") o.height = count();
    else if (arg == "--depth-mm") o.depth_mm = count();
    else if (arg == "--scale") o.scale = TakeDouble(argc, argv, &i, kUsage);
    else if (arg == "--path") {
      const std::string path = take();
      if (path == "triangle") o.path = Options::Path::kTriangle;
      else if (path == "eased") o.path = Options::Path::kEased;
      else if (path == "still") o.path = Options::Path::kStill;
      else RejectArguments(kUsage, BadValue(arg, path));
    } else if (arg == "--noise") o.noise = TakeDouble(argc, argv, &i, kUsage);
    else RejectArguments(kUsage, UnknownArgument(arg));
  }
  auto need = [](bool ok, const char* why) {
    if (!ok) RejectArguments(kUsage, why);
  };
  need(!o.photo.empty() && !o.out.empty(), "--photo and --out are needed");
  need(o.frames >= 1 && o.frames <= 10000, "--frames must be from 1 to 10000");
  need(o.width >= 1 && o.height >= 1 && o.width <= 8192 && o.height <= 8192,
       "--width and --height must be from 1 to 8192");
  need(o.depth_mm >= 0 && o.depth_mm <= 65535, "--depth-mm must be from 0 to 65535");
  need(o.scale > 0, "--scale must be more than 0");
  need(o.noise >= 0 && o.noise <= 64, "--noise must be from 0 to 64");
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "make_photo_sequence: " << e.what() << '\n';
    return 1;
  }
}
