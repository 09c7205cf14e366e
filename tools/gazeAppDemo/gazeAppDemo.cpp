// Runs the gaze application on a camera: lists the cameras, calibrates on a
// 1-, 5- or 9-point layout (the user looks at each point while its frames
// are gathered), prints the calibration's error on the frames it gathered
// and then gaze points on the gaze target. Every gaze point is printed in
// gaze-target pixels and in centimetres from the display's top-left corner.
//
// The camera comes from the capture backend ZV_CAMERA_BACKEND names: a
// webcam (v4l2, the default) or playback:<folder of images or video>, which
// runs headless. With --scene, a rendered scene (zv_gaze_accuracy
// --write-scene) plays each point's own frames while the application
// gathers that point, and the gaze afterwards is compared with the scene's
// known targets. Exit status 0 once calibrated and estimating, 1 on failure.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/usage.h"
#include "tools/zv_gaze_accuracy/gaze_scene.h"
#include "tools/zv_gaze_accuracy/scene_player.h"
#include "zolvex/application/gaze_applications.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace {

using namespace zolvex;
using namespace std::chrono_literals;
using tarsin::tools::ParseDouble;
using tarsin::tools::ParseLong;

const char kUsage[] =
    "usage: zvGazeAppDemo [options]\n"
    "  --points n              calibration points: 1, 5 or 9 (default 5)\n"
    "  --frames n              accepted frames per point (default 10)\n"
    "  --estimates n           gaze points printed after calibration (default 10; with --scene:\n"
    "                          frames per scored point)\n"
    "  --camera i              camera index (default 0)\n"
    "  --stream WxH@fps        camera stream (default: the camera's first)\n"
    "  --target WxH            gaze target in pixels (default 1920x1080)\n"
    "  --display WxH           display size in centimetres (default 34.5x19.4)\n"
    "  --camera-cm x,y         the camera's place from the display's top-left corner, cm\n"
    "                          (default: the middle of its top edge)\n"
    "  --scene folder          play a rendered scene (zv_gaze_accuracy --write-scene): each point's\n"
    "                          own frames, then the scene's scored points against their targets\n"
    "  --distance-threshold d  largest distance of a point's estimates from it, cm (default 10)\n"
    "  --fixation-threshold f  largest spread of a point's estimates, cm (default 5)\n"
    "  --timeout s             seconds allowed per point (default 60)\n"
    "  --resources folder      the library's resources (default: beside the program)\n"
    "Cameras come from ZV_CAMERA_BACKEND: v4l2 (default) or playback:<folder or video>.\n";

struct Options {
  long points = 5;
  long frames = 10;
  long estimates = 10;
  long camera = 0;
  ZvStreamConfiguration_struct stream{0, 0, 0, ZV_IMAGE_FORMAT_BGR};
  ZvGazeTargetConfig_struct target{1920, 1080};
  double display_width = 34.5;
  double display_height = 19.4;
  std::optional<std::pair<double, double>> camera_cm;
  std::string scene;
  double distance_threshold = 10;
  double fixation_threshold = 5;
  long timeout = 60;
  std::string resources = ZOLVEX_ASSET_DIR;
};

bool ParseSize(const char* text, double* w, double* h) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string left(text, x);
  return ParseDouble(left.c_str(), w) && ParseDouble(x + 1, h) && *w > 0 && *h > 0;
}

Options Parse(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value; a missing one is reported once the option
    // is known to exist, so that an unknown option is named as such.
    const bool given = i + 1 < argc;
    const char* v = given ? argv[++i] : "";
    bool ok = true;
    double w = 0, h = 0;
    if (a == "--points") {
      ok = ParseLong(v, &o.points) && (o.points == 1 || o.points == 5 || o.points == 9);
    } else if (a == "--frames") {
      ok = ParseLong(v, &o.frames) && o.frames > 0;
    } else if (a == "--estimates") {
      ok = ParseLong(v, &o.estimates) && o.estimates >= 0;
    } else if (a == "--camera") {
      ok = ParseLong(v, &o.camera) && o.camera >= 0;
    } else if (a == "--stream") {
      long width = 0, height = 0, fps = 0;
      const std::string text = v;
      const size_t x = text.find('x');
      const size_t at = text.find('@', x == std::string::npos ? 0 : x);
      ok = x != std::string::npos && at != std::string::npos &&
           ParseLong(text.substr(0, x).c_str(), &width) && ParseLong(text.substr(x + 1, at - x - 1).c_str(), &height) &&
           ParseLong(text.substr(at + 1).c_str(), &fps) && width > 0 && height > 0 && fps > 0 && width <= 8192 &&
           height <= 8192 && fps <= 1000;
      o.stream = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(fps),
                  ZV_IMAGE_FORMAT_BGR};
    } else if (a == "--target") {
      ok = ParseSize(v, &w, &h);
      o.target = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
      ok = ok && o.target.width > 0 && o.target.height > 0;
    } else if (a == "--display") {
      ok = ParseSize(v, &o.display_width, &o.display_height);
    } else if (a == "--camera-cm") {
      const char* comma = std::strchr(v, ',');
      double x = 0, y = 0;
      ok = comma != nullptr && ParseDouble(std::string(v, comma).c_str(), &x) && ParseDouble(comma + 1, &y) &&
           std::isfinite(x) && std::isfinite(y);
      o.camera_cm = std::make_pair(x, y);
    } else if (a == "--scene") {
      o.scene = v;
    } else if (a == "--distance-threshold") {
      ok = ParseDouble(v, &o.distance_threshold) && o.distance_threshold > 0;
    } else if (a == "--fixation-threshold") {
      ok = ParseDouble(v, &o.fixation_threshold) && o.fixation_threshold > 0;
    } else if (a == "--timeout") {
      ok = ParseLong(v, &o.timeout) && o.timeout > 0;
    } else if (a == "--resources") {
      o.resources = v;
    } else {
      tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(a));
    }
    if (!given) tarsin::tools::RejectArguments(kUsage, tarsin::tools::MissingValue(a));
    if (!ok) tarsin::tools::RejectArguments(kUsage, tarsin::tools::BadValue(a, v));
  }
  return o;
}

namespace fs = std::filesystem;

// A rendered scene played to the playback camera.
struct ScenePlayback {
  tarsin::gaze::Display display;
  std::vector<tarsin::gaze::Group> groups;
  std::unique_ptr<tarsin::gaze::ScenePlayer> player;
  fs::path live;

  ~ScenePlayback() {
    player.reset();
    std::error_code ec;
    fs::remove_all(live, ec);
  }

  // The frames of the calibration point at this display place.
  const tarsin::gaze::Group* calibration_at(double x_mm, double y_mm) const {
    for (const auto& g : groups)
      if (g.role == "calibration" && std::abs(g.target_mm[0] - x_mm) < 0.5 && std::abs(g.target_mm[1] - y_mm) < 0.5)
        return &g;
    return nullptr;
  }
};

std::unique_ptr<ScenePlayback> open_scene(const Options& o) {
  auto scene = std::make_unique<ScenePlayback>();
  const fs::path dir = o.scene;
  scene->groups = tarsin::gaze::read_groups(dir, &scene->display);
  if (scene->groups.empty()) throw std::runtime_error(o.scene + ": no groups");
  std::string live = (fs::temp_directory_path() / "zvGazeAppDemo.XXXXXX").string();
  if (mkdtemp(live.data()) == nullptr) throw std::runtime_error("cannot make a playback folder");
  scene->live = live;
  scene->player = std::make_unique<tarsin::gaze::ScenePlayer>(dir / "frames", scene->live);
  scene->player->play(scene->groups.front().frames);  // the camera opens on an image
  // Before the application exists: its camera and landmark detector read them.
  ::setenv("ZV_CAMERA_BACKEND", ("playback:" + scene->live.string()).c_str(), 1);
  ::setenv("ZLD_SCRIPT", (dir / "script.json").c_str(), 1);
  return scene;
}

// Runs the application until it processes a frame of `frames`: frames of
// the point before may still be on their way from the camera.
bool WaitForFrames(InferenceApplication& app, const std::vector<uint32_t>& frames) {
  for (int i = 0; i < 300; ++i) {
    try {
      const auto [user, record] = app.estimate();
      const auto image = record ? record->get_image_data(0, ZV_IMAGE_FORMAT_BGR) : nullptr;
      if (!image) continue;
      const auto tag = tarsin::gaze::frame_tag(image->get_data(), static_cast<int>(image->get_width()), 3);
      if (tag && std::find(frames.begin(), frames.end(), *tag) != frames.end()) return true;
    } catch (const ZvException&) {
    }
  }
  return false;
}

// The scene's scored points, each while its own frames play: the gaze
// (calibrated) against the point's target, in centimetres on the display.
int ScoreScene(InferenceApplication& app, ScenePlayback& scene, long per_point) {
  std::vector<double> errors;
  int failed = 0;
  for (const auto& g : scene.groups) {
    if (g.role != "test") continue;
    scene.player->play(g.frames);
    if (!WaitForFrames(app, g.frames)) {
      std::printf("the camera does not show the frames of (%.1f, %.1f) cm from the display's top-left corner\n",
                  g.target_mm[0] / 10, g.target_mm[1] / 10);
      return 1;
    }
    std::vector<double> here;
    for (long k = 0; k < per_point; ++k) {
      try {
        auto [user, record] = app.estimate();
        if (!user.present || !user.engaged) {
          ++failed;
          continue;
        }
        const ZvPoint2d_struct cm = app.get_estimation_cm(record);
        here.push_back(std::hypot(cm.x - g.target_mm[0] / 10, cm.y - g.target_mm[1] / 10));
      } catch (const ZvException&) {
        ++failed;
      }
    }
    double mean = 0;
    for (double e : here) mean += e / static_cast<double>(here.size());
    std::printf("target (%5.1f, %5.1f) cm from the display's top-left corner: %zu frames, mean error %.2f cm\n",
                g.target_mm[0] / 10, g.target_mm[1] / 10, here.size(), here.empty() ? NAN : mean);
    errors.insert(errors.end(), here.begin(), here.end());
  }
  std::printf("errors against the scene's targets: %zu frames (%d failed), median %.2f cm, 90th percentile %.2f cm\n",
              errors.size(), failed, tarsin::gaze::percentile(errors, 0.5), tarsin::gaze::percentile(errors, 0.9));
  return 0;
}

// The calibrated gaze of frames gathered at the points against those points.
template <typename Frames>
void PrintCalibrationError(InferenceApplication& app, const Frames& gathered) {
  double sum = 0, largest = 0;
  size_t counted = 0;
  for (const auto& g : gathered) {
    try {
      const ZvPoint2d_struct cm = app.get_estimation_cm(g.record);
      const double error = std::hypot(cm.x - g.x_cm, cm.y - g.y_cm);
      if (!std::isfinite(error)) continue;
      sum += error;
      largest = std::max(largest, error);
      ++counted;
    } catch (const ZvException&) {
    }
  }
  if (counted == 0) {
    std::printf("calibration error: no gathered frame to measure it on\n");
    return;
  }
  std::printf(
      "calibration error: mean %.2f cm, largest %.2f cm over %zu gathered frames (calibrated gaze against "
      "each point, on the display)\n",
      sum / static_cast<double>(counted), largest, counted);
}

int Run(const Options& o) {
  std::unique_ptr<ScenePlayback> scene;
  if (!o.scene.empty()) scene = open_scene(o);
  const std::vector<std::string> cameras = CameraSource::get_camera_descriptions();
  std::printf("cameras: %zu\n", cameras.size());
  for (size_t i = 0; i < cameras.size(); ++i) std::printf("  %zu: %s\n", i, cameras[i].c_str());
  if (static_cast<size_t>(o.camera) >= cameras.size()) {
    std::printf("no camera %ld\n", o.camera);
    if (cameras.empty())
      std::printf(
          "without a webcam, play a video or a folder of images: ZV_CAMERA_BACKEND=playback:<video or folder>;\n"
          "or a rendered scene with known targets: build/bin/zv_gaze_accuracy --write-scene /tmp/gaze_scene, then\n"
          "  build/bin/zvGazeAppDemo --scene /tmp/gaze_scene --points 9 --estimates 3\n");
    return 1;
  }

  ZvStreamConfiguration_struct stream = o.stream;
  if (stream.width == 0) {
    const auto offered =
        CameraSource::create_camera_source(static_cast<uint32_t>(o.camera), {}, {})->get_supported_configurations();
    if (offered.empty()) {
      std::printf("camera %ld offers no stream the application can use\n", o.camera);
      return 1;
    }
    stream = {offered.front().width, offered.front().height, offered.front().fps, ZV_IMAGE_FORMAT_BGR};
  }
  std::printf("stream: %ux%u@%u\n", stream.width, stream.height, stream.fps);

  ZvCalibrationConfig_struct calibration{};
  calibration.cluster_radius_threshold_cm = {o.fixation_threshold, o.fixation_threshold};
  calibration.bin_center_to_cluster_center_distance_threshold_cm = {o.distance_threshold, o.distance_threshold};
  calibration.number_of_calibration_points = static_cast<uint32_t>(o.points);
  calibration.number_of_calibration_attempts_per_calibration_point = 3;
  const ZvInferenceConfig_struct config{0x00, nullptr, ZV_CALIBRATOR_POLYNOMIAL, &calibration, &o.target};
  auto app = InferenceApplication::create_inference_application(o.resources, &config);

  ZvCameraConfig_struct camera{};
  camera.camera_index = static_cast<uint32_t>(o.camera);
  // A pinhole with the focal length of the larger side, centred.
  camera.intrinsics = zolvex::centred_pinhole(static_cast<int>(stream.width), static_cast<int>(stream.height),
                                              static_cast<float>(std::max(stream.width, stream.height)));
  // Gaze estimates are in the camera's frame: the display's top-left corner
  // lies at minus the camera's place on it.
  double display_width = o.display_width, display_height = o.display_height;
  std::pair<double, double> place = o.camera_cm.value_or(std::make_pair(display_width / 2, 0.0));
  if (scene) {
    display_width = scene->display.width_mm / 10;
    display_height = scene->display.height_mm / 10;
    place = {scene->display.camera_mm[0] / 10, scene->display.camera_mm[1] / 10};
  }
  camera.extrinsics.translation[0] = static_cast<float>(-place.first);
  camera.extrinsics.translation[1] = static_cast<float>(-place.second);
  camera.extrinsics.display_width = display_width;
  camera.extrinsics.display_height = display_height;
  camera.stream = stream;
  // The whole frame; a user between 15 cm and 2 m, facing the camera.
  const ZvInputConfig_struct input{{0, 0, static_cast<double>(stream.width), static_cast<double>(stream.height)},
                                   {150, 2000},
                                   {-1.2, 1.2},
                                   {-1.2, 1.2}};
  app->start(&camera, &input);
  // The library's point checks log their figures without units: they are
  // centimetres in the display's plane, relative to the camera.
  std::printf(
      "calibration: each point's gaze estimates must lie within %.1f cm of it and within %.1f cm of each "
      "other (the library's warnings give their median in cm from the camera)\n",
      o.distance_threshold, o.fixation_threshold);

  // The frames the calibration gathers, each with the point it was gathered
  // for (cm from the display's top-left corner): once calibrated, their
  // calibrated gaze against that point is the calibration's error.
  struct Gathered {
    std::shared_ptr<DataRecord> record;
    double x_cm, y_cm;
  };
  std::vector<Gathered> gathered;

  for (int n = 1;; ++n) {
    ZvPoint2i_struct point;
    try {
      point = app->get_next_point();
    } catch (const ZvException& e) {
      if (e.status() != ZV_STATUS_OUT_OF_BOUNDS) throw;
      break;  // every point is done
    }
    const double point_x_cm = display_width / o.target.width * point.x;
    const double point_y_cm = display_height / o.target.height * point.y;
    std::printf("point %d: look at (%d, %d) px = (%.2f, %.2f) cm from the display's top-left corner\n", n, point.x,
                point.y, point_x_cm, point_y_cm);
    std::fflush(stdout);
    if (scene) {
      const double x_mm = 10 * display_width / o.target.width * point.x;
      const double y_mm = 10 * display_height / o.target.height * point.y;
      const tarsin::gaze::Group* g = scene->calibration_at(x_mm, y_mm);
      if (g == nullptr) {
        std::printf("the scene has no frames for (%.1f, %.1f) cm from the display's top-left corner\n", x_mm / 10,
                    y_mm / 10);
        return 1;
      }
      scene->player->play(g->frames);
      if (!WaitForFrames(*app, g->frames)) {
        std::printf("the camera does not show the frames of point %d\n", n);
        return 1;
      }
    }
    // A frame from before the point was asked for is not the point's.
    const std::shared_ptr<DataRecord> earlier = app->get_last_proccessed_frame().second;
    app->start_calibration_point(point, static_cast<uint32_t>(o.frames));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
    ZvUserStatus_struct status{};
    ZvUserStatus_struct shown{2, 2};
    size_t kept = 0;
    while (!app->is_point_calibrated(point, status)) {
      // The calibration thread's newest frame, when it counts for the point.
      const auto [user, record] = app->get_last_proccessed_frame();
      if (record && user.present && user.engaged && kept < static_cast<size_t>(o.frames) && record != earlier &&
          (gathered.empty() || gathered.back().record != record)) {
        gathered.push_back({record, point_x_cm, point_y_cm});
        ++kept;
      }
      if (status.present != shown.present || status.engaged != shown.engaged) {
        std::printf("  user %s, %s\n", status.present ? "present" : "not present",
                    status.engaged ? "engaged" : "not engaged");
        shown = status;
      }
      if (std::chrono::steady_clock::now() > limit) {
        std::printf("point %d not gathered within %ld s\n", n, o.timeout);
        return 1;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::printf("  gathered\n");
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
  while (!app->is_calibrated()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::printf("the calibration did not end within %ld s\n", o.timeout);
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf("calibrated\n");
  PrintCalibrationError(*app, gathered);
  if (scene) {
    const int status = ScoreScene(*app, *scene, o.estimates);
    app->stop();
    return status;
  }

  for (long i = 0, tries = 0; i < o.estimates && tries < 20 * o.estimates; ++tries) {
    try {
      auto [user, record] = app->estimate();
      if (!user.present || !user.engaged) continue;
      const ZvPoint2d_struct cm = app->get_estimation_cm(record);
      const ZvPoint2i_struct px = app->get_estimation(record);
      std::printf("gaze: (%d, %d) px, (%.2f, %.2f) cm from the display's top-left corner\n", px.x, px.y, cm.x, cm.y);
      ++i;
    } catch (const ZvException& e) {
      std::printf("frame skipped: %s (status %d)\n", e.what(), static_cast<int>(e.status()));
    }
  }
  app->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  try {
    return Run(options);
  } catch (const ZvException& e) {
    std::printf("failed: %s (status %d)\n", e.what(), static_cast<int>(e.status()));
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
  }
  return 1;
}
