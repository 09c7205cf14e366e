// Measures the library's gaze on rendered scenes of users before a display:
// calibrates on 9 points through the library's own calibrator, scores on a
// separate 25-point grid, raw and calibrated, with the head still and moved
// after calibration, clean and with noise and blur, and prints the table.
// Further modes: write one such scene for zvGazeAppDemo, check the
// classification application on a 2 x 3 grid, and check that the raw gaze of
// a flat photograph moving across the view follows its head in a straight
// line. Everything runs through the flat interface of libzolvex.so.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <zolvex/zv_api.h>

#include "tools/common/usage.h"
#include "tools/zv_gaze_accuracy/gaze_scene.h"
#include "tools/zv_gaze_accuracy/scene_player.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tarsin::gaze;
using namespace std::chrono_literals;

// The library logs to standard output: the report goes to a copy of it, and
// standard output itself to the log.
FILE* report = stdout;

// Usage text that both AnswerHelp and RejectArguments print. The defaults it states are the
// initial values in Options, plus the ones the mode functions substitute: kFaceDisplay's 52 x 29
// cm, 100 cm for --faces, and the larger cell side for --classification.
constexpr char kUsage[] =
    "usage: zv_gaze_accuracy [options]                 the accuracy table\n"
    "       zv_gaze_accuracy --write-scene <dir> [options]  one subject's scene for zvGazeAppDemo --scene\n"
    "       zv_gaze_accuracy --classification [options]     the classification application on a 2 x 3 grid\n"
    "       zv_gaze_accuracy --photo <sequence dir> [options]  raw gaze of a moving photograph\n"
    "       zv_gaze_accuracy --faces <photo dir> [options]  real faces with their irises moved (mesh landmarks)\n"
    "options:\n"
    "  --sizes WxH[,WxH...]    camera frames (default 1280x720,640x480; the other modes take the first)\n"
    "  --distances cm[,cm...]  user distance (default 60,50,70; noisy rows and the other modes: the first)\n"
    "  --subjects n            users per condition (default 4)\n"
    "  --seed n                first subject's seed (default 1)\n"
    "  --frames n              frames per calibration point (default 10)\n"
    "  --spare n               further frames a rejected calibration point may take (default 5)\n"
    "  --test-frames n         frames per scored point (default 3)\n"
    "  --noise g --blur px     the noisy rows (default 4 and 1)\n"
    "  --degraded              --write-scene and --classification: render with that noise and blur\n"
    "  --display-cm w,h        display size (default 34.5,19.4; --faces: 52,29)\n"
    "  --camera-cm x,y         camera's place from the display's top-left corner (default 17.25,0)\n"
    "  --distance-threshold d  calibration point distance threshold, cm (default 6, the library's; --faces: 100;\n"
    "                          --classification: the larger cell side, as the grid calibrator's fixation)\n"
    "  --fixation-threshold f  calibration point fixation threshold, cm (default 3, the library's)\n"
    "  --work dir              scratch folder for scenes (default: a new one under /tmp, removed)\n"
    "  --resources dir         the library's resources (default: the build's)\n"
    "  --generator path        make_synthetic_scene (default: beside this program)\n"
    "  --variant-tool path     zv_eye_variants, for --faces (default: beside this program)\n"
    "  --model path            the face model text (default: the source tree's)\n"
    "  --timeout s             seconds per application calibration point (default 60)\n"
    "  --log file              the library's log (default: discarded)\n"
    "  --per-frame             --photo: each frame's head position, rotation, raw gaze and eye centres;\n"
    "                          --faces: each frame's raw gaze, and each scored frame's calibrated gaze\n";

// Everything parse fills in, each field starting at the default the usage text names. The modes
// other than the table read only the first entry of sizes and distances_cm. parse guarantees that
// both lists are non-empty.
struct Options {
  // Each of --write-scene, --photo, --faces and --classification overwrites mode, so the last one
  // given decides.
  enum class Mode { kTable, kWriteScene, kClassification, kPhoto, kFaces } mode = Mode::kTable;
  fs::path target;  // --write-scene folder, --photo sequence or --faces photographs
  std::vector<cv::Size> sizes{{1280, 720}, {640, 480}};
  std::vector<double> distances_cm{60, 50, 70};
  int subjects = 4;
  uint32_t seed = 1;
  int frames = 10;
  int spare = 5;
  int test_frames = 3;
  double noise = 4;
  double blur = 1;
  bool degraded = false;
  Display display;
  bool display_given = false;
  // When unset, calibration_config falls back to kLibraryDistanceCm (6 cm). run_classification and
  // run_faces fill it in themselves before building the configuration: the larger cell side and
  // kFaceDistanceCm respectively.
  std::optional<double> distance_threshold;  // unset: the library's 6 cm (a grid: the larger cell side)
  double fixation_threshold = 3;
  fs::path work;
  // ZOLVEX_ASSET_DIR and FACE_MODEL_TEXT are compile-time definitions, so the defaults point into
  // the build and source trees.
  fs::path resources = ZOLVEX_ASSET_DIR;
  // Left empty here. The end of parse fills generator and variant_tool in beside the running
  // executable.
  fs::path generator;
  fs::path variant_tool;
  fs::path model = FACE_MODEL_TEXT;
  int timeout = 60;
  // The library's standard output goes to this file (see divert_library_log), so the default
  // discards it.
  fs::path log = "/dev/null";
  bool per_frame = false;
};

// RejectArguments prints the usage with the reason and does not return, as the attribute states.
[[noreturn]] void reject(const std::string& why) { tarsin::tools::RejectArguments(kUsage, why.c_str()); }

// Splits a comma-separated list into doubles. If any piece fails to parse or is not finite, the
// whole result is empty, so a single bad entry rejects the option. For example, "60,50" gives {60,
// 50}.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> values;
  size_t start = 0;
  while (start <= text.size()) {
    // find returns npos after the last comma; clamping it to the text's size makes the last piece
    // run to the end of the text.
    const size_t comma = std::min(text.find(',', start), text.size());
    double v = 0;
    if (!tarsin::tools::ParseDouble(text.substr(start, comma - start).c_str(), &v) || !std::isfinite(v))
      return {};
    values.push_back(v);
    // After the last piece, start becomes size + 1, which ends the loop. For "60,50" the pieces
    // are [0, 2) and [3, 5), and then start is 6.
    start = comma + 1;
  }
  return values;
}

// Options without a value (--classification, --degraded, --per-frame) are handled first. Every
// other option takes the next argument as its value, even when that argument looks like an option.
// An unknown option is rejected by name.
Options parse(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--classification") {
      o.mode = Options::Mode::kClassification;
      continue;
    }
    if (a == "--degraded") {
      o.degraded = true;
      continue;
    }
    if (a == "--per-frame") {
      o.per_frame = true;
      continue;
    }
    // A missing value is reported once the option is known to exist, so
    // that an unknown option is named as such.
    const bool given = i + 1 < argc;
    // The pre-increment consumes the value, so the loop's ++i moves on to the next option rather
    // than to this value.
    const std::string v = given ? argv[++i] : "";
    long n = 0;
    // Both the whole-number and the list forms are parsed for every value, including paths. Only
    // the numeric branches read whole, n and list.
    const bool whole = tarsin::tools::ParseLong(v.c_str(), &n);
    const std::vector<double> list = numbers(v);
    bool ok = true;
    if (a == "--write-scene") {
      o.mode = Options::Mode::kWriteScene;
      o.target = v;
    } else if (a == "--photo") {
      o.mode = Options::Mode::kPhoto;
      o.target = v;
    } else if (a == "--faces") {
      o.mode = Options::Mode::kFaces;
      o.target = v;
    } else if (a == "--sizes") {
      // Each "WxH" piece is split at its 'x'. For example, "640x480" gives w = 640 and h = 480.
      // Both sides must lie between 64 and 4096. One bad piece sets ok to false, ends the loop,
      // and reject stops the program below.
      o.sizes.clear();
      size_t start = 0;
      while (ok && start <= v.size()) {
        const size_t comma = std::min(v.find(',', start), v.size());
        const std::string size = v.substr(start, comma - start);
        const size_t x = size.find('x');
        long w = 0, h = 0;
        ok = x != std::string::npos && tarsin::tools::ParseLong(size.substr(0, x).c_str(), &w) &&
             tarsin::tools::ParseLong(size.substr(x + 1).c_str(), &h) && w >= 64 && h >= 64 && w <= 4096 && h <= 4096;
        o.sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
        start = comma + 1;
      }
    } else if (a == "--distances") {
      // The list is stored before it is checked. A bad list never reaches a mode, because reject
      // exits below. An empty list, which numbers returns on any bad piece, fails the check.
      o.distances_cm = list;
      ok = !list.empty() && std::all_of(list.begin(), list.end(), [](double d) { return d >= 20 && d <= 200; });
    } else if (a == "--subjects") {
      // The cast is done even when ok is false. That is harmless, because a false ok leads
      // straight to reject.
      ok = whole && n >= 1 && n <= 1000;
      o.subjects = static_cast<int>(n);
    } else if (a == "--seed") {
      // Seeds are limited to 0 through 1000000. subject_seed multiplies the seed by 7919 in
      // unsigned arithmetic.
      ok = whole && n >= 0 && n <= 1000000;
      o.seed = static_cast<uint32_t>(n);
    } else if (a == "--frames") {
      ok = whole && n >= 1 && n <= 200;
      o.frames = static_cast<int>(n);
    } else if (a == "--spare") {
      ok = whole && n >= 0 && n <= 200;
      o.spare = static_cast<int>(n);
    } else if (a == "--test-frames") {
      ok = whole && n >= 1 && n <= 200;
      o.test_frames = static_cast<int>(n);
    } else if (a == "--noise") {
      // Noise and blur each take exactly one non-negative number. Zero turns that degradation off.
      ok = list.size() == 1 && list[0] >= 0;
      if (ok) o.noise = list[0];
    } else if (a == "--blur") {
      ok = list.size() == 1 && list[0] >= 0;
      if (ok) o.blur = list[0];
    } else if (a == "--display-cm") {
      ok = list.size() == 2 && list[0] > 0 && list[1] > 0;
      if (ok) {
        // Centimetres to millimetres: 34.5 becomes 345, the width Display stores.
        o.display.width_mm = 10 * list[0];
        o.display.height_mm = 10 * list[1];
        // display_given tells run_faces to keep this display instead of switching to kFaceDisplay.
        o.display_given = true;
      }
    } else if (a == "--camera-cm") {
      // The camera's place is not range-checked, so it may lie off the display or be negative.
      ok = list.size() == 2;
      if (ok) o.display.camera_mm = {10 * list[0], 10 * list[1]};
    } else if (a == "--distance-threshold") {
      ok = list.size() == 1 && list[0] > 0;
      if (ok) o.distance_threshold = list[0];
    } else if (a == "--fixation-threshold") {
      ok = list.size() == 1 && list[0] > 0;
      if (ok) o.fixation_threshold = list[0];
    } else if (a == "--work") {
      o.work = v;
    } else if (a == "--resources") {
      o.resources = v;
    } else if (a == "--generator") {
      o.generator = v;
    } else if (a == "--variant-tool") {
      o.variant_tool = v;
    } else if (a == "--model") {
      o.model = v;
    } else if (a == "--log") {
      o.log = v;
    } else if (a == "--timeout") {
      ok = whole && n >= 1 && n <= 3600;
      o.timeout = static_cast<int>(n);
    } else {
      reject(tarsin::tools::UnknownArgument(a));
    }
    // The missing-value check comes after the option is matched, so an unknown final option is
    // reported as unknown rather than as missing its value.
    if (!given) reject(tarsin::tools::MissingValue(a));
    if (!ok) reject(tarsin::tools::BadValue(a, v));
  }
  std::error_code ec;
  // /proc/self/exe links to the running executable. If reading it fails, ec is set and the path is
  // empty, so the tools fall back to bare relative names.
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (o.generator.empty()) o.generator = here / "make_synthetic_scene";
  if (o.variant_tool.empty()) o.variant_tool = here / "zv_eye_variants";
  return o;
}

// ---- the library ------------------------------------------------------

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Turns any non-success status into a runtime_error naming the call and its numeric status. main
// catches it, prints it and returns 1.
void check(ZvStatus_enum status, const char* call) {
  if (status != ZV_STATUS_SUCCESS) fail(fmt::format("{} failed with status {}", call, static_cast<int>(status)));
}

// The camera as the application's camera source describes it: a centred
// pinhole of the frame size, and the extrinsics that place the display.
ZvIntrinsics_struct pinhole(cv::Size size) {
  // Zero-initialised, so every field not set below stays 0.
  ZvIntrinsics_struct k{};
  // The focal length is the longer frame side with the principal point at the centre. For
  // 1280x720: f = 1280, cx = 640, cy = 360. render checks that the generator's oracle uses exactly
  // these numbers.
  const float f = static_cast<float>(std::max(size.width, size.height));
  const float m[9] = {f, 0, size.width / 2.0f, 0, f, size.height / 2.0f, 0, 0, 1};
  std::copy(m, m + 9, k.camera_matrix);
  k.width = size.width;
  k.height = size.height;
  return k;
}

// Gaze estimates are in centimetres in the camera's frame (the point where
// the line of sight meets the display's plane, from the camera): the
// display's top-left corner lies at minus the camera's place on it.
cv::Vec2d corner_cm(const Display& d) { return -d.camera_mm / 10; }

ZvExtrinsics_struct extrinsics_of(const Display& d) {
  ZvExtrinsics_struct e{};
  // The identity rotation matches the header's statement that the camera frame's axes lie along
  // the display's.
  e.rotation[0] = e.rotation[4] = e.rotation[8] = 1;
  const cv::Vec2d corner = corner_cm(d);
  // The translation is the display's top-left corner in camera-frame centimetres. With the default
  // camera at (172.5, 0) mm, it is (-17.25, 0).
  e.translation[0] = static_cast<float>(corner[0]);
  e.translation[1] = static_cast<float>(corner[1]);
  // The display size is passed in centimetres, the same unit as the estimates.
  e.display_width = d.width_mm / 10;
  e.display_height = d.height_mm / 10;
  return e;
}

// The defaults of the library's calibrator configuration.
constexpr double kLibraryDistanceCm = 6;

// Every calibrator configuration built here comes from this function. Each threshold pair takes
// the option and three times it: fixation 3 gives {3, 9}, and distance 6 gives {6, 18}. The rest
// is fixed at 9 points, 3 attempts per point and a 100 ms blink limit.
ZvCalibrationConfig_struct calibration_config(const Options& o) {
  ZvCalibrationConfig_struct c{};
  c.cluster_radius_threshold_cm = {o.fixation_threshold, 3 * o.fixation_threshold};
  const double distance = o.distance_threshold.value_or(kLibraryDistanceCm);
  c.bin_center_to_cluster_center_distance_threshold_cm = {distance, 3 * distance};
  c.max_blink_windows_threshold_ms = 100;
  c.number_of_calibration_points = 9;
  c.number_of_calibration_attempts_per_calibration_point = 3;
  return c;
}

// Owns one library context. If creation fails, the constructor throws, and the destructor never
// runs on a context that was not made. Callers declare it before the estimators and applications
// they build on it, so it is released after them.
struct Context {
  explicit Context(const fs::path& resources) {
    check(zv_create_context(resources.c_str(), &ctx), "zv_create_context");
  }
  ~Context() { zv_release_context(ctx); }
  ZvContext_struct* ctx = nullptr;
};

// ---- scenes -----------------------------------------------------------

int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // execv takes non-const pointers. The strings stay alive in args until the child has been waited
  // for.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so an interrupted wait is not taken as a
  // failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A rendered scene. The frames folder and oracle.json live in dir. groups lists which frame
// indices show which target under which role.
struct Scene {
  fs::path dir;
  cv::Size size;
  std::vector<Group> groups;
  std::map<uint32_t, json> frames;  // oracle entry per frame index
};

// played: the scene goes through the playback camera, so only frames whose
// tags come through it carry a face.
Scene render(const Options& o, const Subject& subject, const std::vector<Part>& parts, cv::Size size,
             const Rendering& rendering, const fs::path& dir, uint32_t seed, bool played) {
  // With played set, plan_scene refuses frame indices that tag_survives_playback rejects, so those
  // frames render without a face. The table passes nullptr, which gives every frame a face.
  const ScenePlan plan = plan_scene(subject, parts, seed, played ? tag_survives_playback : nullptr);
  fs::create_directories(dir);
  const fs::path poses = dir / "scene.poses";
  // The temporary stream is flushed and closed at the end of this statement, before the generator
  // reads the file.
  std::ofstream(poses, std::ios::trunc) << plan.poses;
  std::vector<std::string> args = {o.generator.string(), "--model", o.model.string(), "--poses", poses.string(),
                                   "--out", dir.string()};
  for (const std::string& a : scene_arguments(o.display, subject, rendering)) args.push_back(a);
  // A non-zero exit from the generator, or -1 from run_program, ends the run with an exception.
  if (run_program(args) != 0) fail("make_synthetic_scene failed on " + dir.string());

  Scene scene{dir, size, plan.groups, {}};
  std::ifstream in(dir / "oracle.json");
  const json oracle = json::parse(in);
  const json& k = oracle.at("intrinsics");
  const ZvIntrinsics_struct expected = pinhole(size);
  // Exact float comparisons. The scene must have been rendered with the same centred pinhole that
  // the estimator and application are given, or every gaze would be measured through a different
  // camera.
  if (k.at("fx").get<float>() != expected.camera_matrix[0] || k.at("cx").get<float>() != expected.camera_matrix[2] ||
      k.at("cy").get<float>() != expected.camera_matrix[5])
    fail("the scene's camera is not the application's");
  // Oracle entries are keyed by frame index, so error_of and target_cm can look frames up with
  // at(), which throws for an index that is not in the scene.
  for (const json& f : oracle.at("frames")) scene.frames[f.at("index").get<uint32_t>()] = f;
  // groups.json goes beside the frames, so the same folder can be replayed by the demo.
  write_groups(dir, o.display, plan.groups);
  return scene;
}

// Parts of the accuracy scene: 9 calibration points, the 25-point grid with
// the head still and moved.
std::vector<Part> accuracy_parts(const Options& o) {
  // Each calibration point gets frames + spare frames (15 by default). Calibration::run feeds the
  // first `frames` and uses the rest only when the calibrator rejects the point or frames fail.
  // The still and moved parts score the same grid; the moved one renders the head at moved_mm.
  const std::vector<cv::Vec2d> grid = grid_targets(o.display);
  return {{"calibration", calibration_targets(o.display), o.frames + o.spare, false},
          {"test", grid, o.test_frames, false},
          {"moved", grid, o.test_frames, true}};
}

Rendering rendering_of(const Options& o, cv::Size size, bool degraded, uint32_t seed) {
  // Noise and blur apply only to degraded renderings. The seed is passed on for the renderer's own
  // randomness.
  return {size.width, size.height, degraded ? o.noise : 0, degraded ? o.blur : 0, seed};
}

// The same i gives the same subject in every condition of the table, so the rows compare the same
// users. With seed 1, subject 2 is drawn from 7921. The arithmetic wraps modulo 2^32.
uint32_t subject_seed(const Options& o, int i) { return o.seed * 7919u + static_cast<uint32_t>(i); }

// ---- estimating ---------------------------------------------------------

// One frame as the application's camera source hands it on: BGR, mirrored
// back (the scene stores mirrored frames).
cv::Mat camera_frame(const Scene& scene, uint32_t index) {
  // frame_path names the frame's file in the scene's frames folder.
  cv::Mat bgr = cv::imread(frame_path(scene.dir / "frames", index).string(), cv::IMREAD_COLOR);
  if (bgr.empty()) fail("cannot read frame " + std::to_string(index) + " of " + scene.dir.string());
  // flipCode 1 mirrors around the vertical axis, undoing the mirroring stored in the scene.
  cv::flip(bgr, bgr, 1);
  return bgr;
}

// Wraps one library estimator with a fixed camera and display. Each estimate call builds and
// releases its own one-image input, so frames can be fed in any order.
class Estimator {
 public:
  Estimator(ZvContext_struct* ctx, const fs::path& script, const Display& display, cv::Size size)
      : ctx_(ctx), intrinsics_(pinhole(size)), extrinsics_(extrinsics_of(display)) {
    // The landmark detector reads its script when the estimator makes it.
    if (script.empty()) ::unsetenv("ZLD_SCRIPT");
    else ::setenv("ZLD_SCRIPT", script.c_str(), 1);
    check(zv_create_estimator(ctx_, 0x00, nullptr, &est_), "zv_create_estimator");
  }
  ~Estimator() { zv_release_estimator(ctx_, est_); }
  ZvEstimator_struct* get() const { return est_; }

  // The processed record of one frame, or null when the estimator failed on
  // it (no face, a blink). The caller releases it.
  ZvEstimatorData_struct* estimate(cv::Mat& bgr, uint32_t index) {
    // The frame index is passed as the image's time. Indices are therefore expected to rise frame
    // by frame, which run_faces keeps by numbering its settling frames first.
    ZvImage_struct image{static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows), bgr.data,
                         ZV_IMAGE_FORMAT_BGR, static_cast<double>(index)};
    ZvInput_struct* in = nullptr;
    ZvEstimatorData_struct* out = nullptr;
    check(zv_create_input(ctx_, est_, 1, &in), "zv_create_input");
    check(zv_set_image(in, 0, &image, intrinsics_, extrinsics_, ZV_DEVICE_ORIENTATION_NONE, false), "zv_set_image");
    check(zv_create_output(ctx_, est_, 1, &out), "zv_create_output");
    const ZvStatus_enum status = zv_estimate(est_, in, out);
    // The input is released right after the estimate, whatever the status.
    zv_release_input(ctx_, in);
    // On failure, the output is released here. Callers therefore release only the non-null records
    // they receive.
    if (status != ZV_STATUS_SUCCESS) {
      zv_release_output(ctx_, out);
      return nullptr;
    }
    return out;
  }
  void release(ZvEstimatorData_struct* out) { zv_release_output(ctx_, out); }

 private:
  ZvContext_struct* ctx_;
  ZvIntrinsics_struct intrinsics_;
  ZvExtrinsics_struct extrinsics_;
  ZvEstimator_struct* est_ = nullptr;
};

// Errors of the scored frames of one condition, and its calibration points.
struct Errors {
  // Raw figures come from scored frames with a finite raw estimate. The calibrated ones come only
  // from those frames whose calibration also succeeded, so these vectors can be shorter than
  // raw_cm.
  std::vector<double> raw_cm, raw_deg, cal_cm, cal_deg;
  std::vector<double> cal_x_cm, cal_y_cm;  // across and up or down, apart
  // failed counts estimator failures both while calibrating and while scoring; frames counts only
  // scored frames.
  int frames = 0, failed = 0, non_finite = 0;
  // points counts calibration points started. accepted counts those the calibrator ended with
  // success.
  int points = 0, accepted = 0;
  int users = 0, ordered = 0;  // users whose raw y rises from row to row of the grid
};

cv::Vec3d vec3(const json& v) { return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()}; }

// Error of a gaze estimate (centimetres, the estimates' frame) against the
// frame's target: on the display and as an angle at the point between the eyes.
std::pair<double, double> error_of(const Scene& scene, uint32_t index, const Display& display, cv::Vec2d estimate) {
  // The angle is measured at the midpoint of the two eyeballs, taken from the oracle in
  // camera-frame millimetres.
  const json& face = scene.frames.at(index).at("faces").at(0);
  const json& eyes = face.at("eyes");
  const cv::Vec3d eye = 0.5 * (vec3(eyes.at(0).at("eyeball_mm")) + vec3(eyes.at(1).at("eyeball_mm")));
  // The target is taken from the first eye's entry only.
  const cv::Vec2d target_mm(eyes.at(0).at("target_mm").at(0).get<double>(),
                            eyes.at(0).at("target_mm").at(1).get<double>());
  // Converts from the estimates' frame back to display millimetres. With the default display, an
  // estimate of (0, 0) cm gives (172.5, 0) mm, which is the camera.
  const cv::Vec2d on_display_mm = 10 * (estimate - corner_cm(display));
  // Both points are put on the display plane z = 0, relative to the camera, so angle_deg compares
  // directions from the eye in the camera frame.
  const cv::Vec3d target(target_mm[0] - display.camera_mm[0], target_mm[1] - display.camera_mm[1], 0);
  const cv::Vec3d seen(on_display_mm[0] - display.camera_mm[0], on_display_mm[1] - display.camera_mm[1], 0);
  return {cv::norm(on_display_mm - target_mm) / 10, angle_deg(eye, target, seen)};
}

// The frame's target in the estimates' frame (cm).
cv::Vec2d target_cm(const Scene& scene, uint32_t index, const Display& display) {
  const json& target = scene.frames.at(index).at("faces").at(0).at("eyes").at(0).at("target_mm");
  // This is the inverse of the conversion in error_of. With the default display, (172.5, 97) mm
  // becomes (17.25, 9.7) + (-17.25, 0) = (0, 9.7) cm.
  return cv::Vec2d(target.at(0).get<double>(), target.at(1).get<double>()) / 10 + corner_cm(display);
}

// Polynomial calibrator bound to one Estimator. run collects the calibration points and fits.
// calibrate maps a record through the fit, and returns nothing unless run ended in a successful
// fit.
class Calibration {
 public:
  Calibration(ZvContext_struct* ctx, Estimator& est, const Options& o) : ctx_(ctx) {
    const ZvCalibrationConfig_struct config = calibration_config(o);
    check(zv_create_calibrator(ctx_, ZV_CALIBRATOR_POLYNOMIAL, &config, est.get(), &cal_), "zv_create_calibrator");
    check(zv_create_calibrator_output(ctx_, cal_, &out_), "zv_create_calibrator_output");
  }
  // The output is released before the calibrator that made it.
  ~Calibration() {
    zv_release_calibrator_output(ctx_, cal_, out_);
    zv_release_calibrator(ctx_, cal_);
  }

  // Feeds each point its own frames: `frames` of them, then while the
  // calibrator rejects the point (status 15) one more, as long as the point
  // has frames left. Counts the points it accepted; with `raw_y_by_point`,
  // keeps the raw y of every frame by its target (height, then across).
  void run(const std::vector<Group>& groups, const std::function<cv::Mat(uint32_t)>& frame, const Options& o,
           Estimator& est, Errors* errors,
           std::map<std::pair<double, double>, std::vector<double>>* raw_y_by_point = nullptr) {
    check(zv_start_calibration(cal_), "zv_start_calibration");
    bool pending = false;
    ZvPoint2d_struct last{};
    for (const Group& g : groups) {
      if (g.role != "calibration") continue;
      // Targets go to the calibrator in the estimates' centimetre frame, the same frame the raw
      // gaze is in.
      const cv::Vec2d gt = g.target_mm / 10 + corner_cm(o.display);
      last = {gt[0], gt[1]};
      // The point is started with the number of frames it expects. The spare frames are fed only
      // after it ends unsuccessfully.
      check(zv_start_calibration_point(cal_, &last, static_cast<uint32_t>(o.frames)), "zv_start_calibration_point");
      // next is shared by the first batch and every later single-frame add, so no frame of the
      // group is fed twice.
      size_t next = 0;
      const auto add = [&](int count) {
        // A frame the estimator fails on does not lower count. The point therefore reaches into
        // its spare frames to replace it. add returns true only once count frames have actually
        // been added.
        while (count > 0 && next < g.frames.size()) {
          const uint32_t index = g.frames[next++];
          cv::Mat bgr = frame(index);
          ZvEstimatorData_struct* record = est.estimate(bgr, index);
          if (record == nullptr) {
            ++errors->failed;
            continue;
          }
          ZvPoint2d_struct raw{};
          if (raw_y_by_point != nullptr && zv_get_estimation(record, &raw) == ZV_STATUS_SUCCESS &&
              std::isfinite(raw.y)) {
            (*raw_y_by_point)[{g.target_mm[1], g.target_mm[0]}].push_back(raw.y);
            if (o.per_frame)
              std::fprintf(report, "frame %u: target (%.1f, %.1f) mm, raw gaze (%.2f, %.2f) cm\n", index, g.target_mm[0],
                           g.target_mm[1], raw.x, raw.y);
          }
          // The calibrator is given the record, but this code still owns it and releases it next.
          check(zv_add_calibration_data(cal_, record), "zv_add_calibration_data");
          est.release(record);
          --count;
        }
        return count == 0;
      };
      // Every point sets pending, and only an accepted point clears it. After the loop, it is true
      // only when the last calibration point was not accepted.
      ++errors->points;
      pending = true;
      // If the group runs out before `frames` records were added (for example, when all 15
      // estimates fail), the point is left without being ended and the loop moves on.
      if (!add(o.frames)) continue;
      ZvStatus_enum status = zv_end_calibration_point(cal_);
      while (status == ZV_STATUS_INVALID_CALIBRATION_POINT && add(1)) status = zv_end_calibration_point(cal_);
      if (status == ZV_STATUS_SUCCESS) {
        ++errors->accepted;
        pending = false;
      } else if (status != ZV_STATUS_INVALID_CALIBRATION_POINT) {
        check(status, "zv_end_calibration_point");
      }
    }
    // A point that never validated still expects a frame; its frames stay
    // collected and take part in the fit, as they would in the application.
    if (pending) check(zv_start_calibration_point(cal_, &last, 0), "zv_start_calibration_point");
    // A failed fit is not thrown. It only leaves fitted_ false, so every calibrate call yields
    // nothing and the condition shows no calibrated figures.
    fitted_ = zv_end_calibration(cal_) == ZV_STATUS_SUCCESS;
  }

  // Returns the calibrated gaze in the estimates' frame (cm). It returns nothing when there is no
  // fit, or when the library fails on this record.
  std::optional<cv::Vec2d> calibrate(ZvEstimatorData_struct* record) {
    ZvPoint2d_struct p{};
    if (!fitted_ || zv_calibrate_point(cal_, record, out_) != ZV_STATUS_SUCCESS ||
        zv_get_calibrated_estimation(out_, &p) != ZV_STATUS_SUCCESS)
      return std::nullopt;
    return cv::Vec2d(p.x, p.y);
  }

 private:
  ZvContext_struct* ctx_;
  ZvCalibrator_struct* cal_ = nullptr;
  ZvCalibratorData_struct* out_ = nullptr;
  bool fitted_ = false;
};

// Whether the median raw y grows from each target height to the next lower one.
bool rising(const std::map<double, std::vector<double>>& raw_y_by_row) {
  // The map iterates heights in ascending order, which is top to bottom since y runs down, so each
  // row's median must strictly exceed the one above. A NaN median fails the comparison. For
  // example, medians 2.1, 5.0, 4.9 return false at the third row.
  double above = -INFINITY;
  for (const auto& [row, ys] : raw_y_by_row) {
    const double median = percentile(ys, 0.5);
    if (!(median > above)) return false;
    above = median;
  }
  return true;
}

// Estimates every frame of the groups with the given role. Errors are taken against the oracle's
// target, both raw and through the subject's calibration. The raw y order adds one user to the
// ordering count.
void score(const Scene& scene, const std::string& role, const Options& o, Estimator& est, Calibration& cal,
           Errors* errors) {
  // Raw y by the target's height: a gaze that follows the eye up and down
  // puts every row of the grid below the one above it.
  std::map<double, std::vector<double>> raw_y_by_row;
  for (const Group& g : scene.groups) {
    if (g.role != role) continue;
    for (uint32_t index : g.frames) {
      // A frame is counted before it is estimated, so failures stay in the denominator that
      // print_row shows.
      ++errors->frames;
      cv::Mat bgr = camera_frame(scene, index);
      ZvEstimatorData_struct* record = est.estimate(bgr, index);
      if (record == nullptr) {
        ++errors->failed;
        continue;
      }
      ZvPoint2d_struct raw{};
      // Unlike in Calibration::run, a record that gives no estimation here throws.
      check(zv_get_estimation(record, &raw), "zv_get_estimation");
      if (!std::isfinite(raw.x) || !std::isfinite(raw.y)) {
        ++errors->non_finite;
      } else {
        const auto [cm, deg] = error_of(scene, index, o.display, {raw.x, raw.y});
        errors->raw_cm.push_back(cm);
        errors->raw_deg.push_back(deg);
        raw_y_by_row[g.target_mm[1]].push_back(raw.y);
        // Calibration is tried only for frames with a finite raw gaze, so non-finite frames
        // contribute to neither list.
        if (const auto c = cal.calibrate(record)) {
          const auto [ccm, cdeg] = error_of(scene, index, o.display, *c);
          errors->cal_cm.push_back(ccm);
          errors->cal_deg.push_back(cdeg);
          // The per-axis errors are taken separately, in centimetres, as absolute values.
          const cv::Vec2d off = *c - target_cm(scene, index, o.display);
          errors->cal_x_cm.push_back(std::abs(off[0]));
          errors->cal_y_cm.push_back(std::abs(off[1]));
        }
      }
      est.release(record);
    }
  }
  // A subject whose frames cover fewer than two rows is left out of the ordering count altogether,
  // rather than counted as out of order.
  if (raw_y_by_row.size() < 2) return;
  // score is called once per subject for each role, so users counts subjects and ordered counts
  // those whose rows rose.
  ++errors->users;
  errors->ordered += rising(raw_y_by_row);
}

// ---- the table -----------------------------------------------------------

struct Row {
  // One table condition. The still and moved errors gather the scored frames of every subject in
  // that condition.
  cv::Size size;
  double distance_cm;
  bool degraded;
  Errors still, moved;
};

// Prints "-" where the percentile is NaN, as it is for a condition with no such errors.
std::string figure(const std::vector<double>& v, double q) {
  const double p = percentile(v, q);
  return std::isnan(p) ? "-" : fmt::format("{:.2f}", p);
}

// Points accepted are always taken from the still errors, because Calibration::run records them
// there. Both lines of a condition show the same calibration.
void print_row(const Row& r, const Options& o, bool moved) {
  const Errors& e = moved ? r.moved : r.still;
  const std::string image = r.degraded ? fmt::format("noise {:g}, blur {:g}", o.noise, o.blur) : "clean";
  std::fprintf(report, "| %dx%d | %g | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %d/%d | %d/%d | %d/%d |\n",
              r.size.width, r.size.height, r.distance_cm, image.c_str(), moved ? "moved 5 cm" : "still",
              figure(e.raw_cm, 0.5).c_str(), figure(e.raw_cm, 0.9).c_str(), figure(e.raw_deg, 0.5).c_str(),
              figure(e.raw_deg, 0.9).c_str(), figure(e.cal_cm, 0.5).c_str(), figure(e.cal_cm, 0.9).c_str(),
              figure(e.cal_deg, 0.5).c_str(), figure(e.cal_deg, 0.9).c_str(), figure(e.cal_x_cm, 0.5).c_str(),
              figure(e.cal_x_cm, 0.9).c_str(), figure(e.cal_y_cm, 0.5).c_str(), figure(e.cal_y_cm, 0.9).c_str(),
              e.ordered, e.users, r.still.accepted, r.still.points, e.failed + e.non_finite, e.frames);
  std::fflush(report);
}

// For each subject, renders a fresh scene, builds a fresh estimator and calibrator, calibrates,
// and scores the still and moved grids against that same calibration. Nothing carries over from
// one subject to the next.
Row measure(const Options& o, ZvContext_struct* ctx, cv::Size size, double distance_cm, bool degraded) {
  Row row{size, distance_cm, degraded, {}, {}};
  for (int i = 0; i < o.subjects; ++i) {
    const uint32_t seed = subject_seed(o, i);
    const Subject subject = draw_subject(seed, 10 * distance_cm);
    const fs::path dir = o.work / "scene";
    // Clears the previous subject's scene first, so no stale frames or oracle entries remain in
    // the shared folder.
    fs::remove_all(dir);
    const Scene scene = render(o, subject, accuracy_parts(o), size, rendering_of(o, size, degraded, seed), dir, seed,
                               false);
    // script.json, written by the generator into the scene folder, is the landmark script the
    // estimator reads at creation.
    Estimator est(ctx, dir / "script.json", o.display, size);
    Calibration cal(ctx, est, o);
    cal.run(scene.groups, [&](uint32_t index) { return camera_frame(scene, index); }, o, est, &row.still);
    score(scene, "test", o, est, cal, &row.still);
    score(scene, "moved", o, est, cal, &row.moved);
  }
  return row;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// For each size, measures every distance on clean images and then the first distance degraded. It
// prints the still and moved lines of each condition, followed by the target verdicts.
int run_table(const Options& o) {
  Context context(o.resources);
  std::fprintf(report, "Gaze on rendered users (%d per condition: eyeball radius 11-13 mm, iris radius 5.5-6.5 mm, each eye's\n"
              "visual axis up to %g deg off its optical axis, head turned up to %g deg) before a %gx%g cm display,\n"
              "camera at (%g, %g) cm from its top-left corner. Calibration: 9 points, %d frames each, the library's\n"
              "polynomial calibrator (distance threshold %g cm, fixation %g cm); scored on a 5x5 grid, %d frames a\n"
              "point; errors on the display (cm) and as angles at the eyes (deg).\n\n",
              o.subjects, kMaxOffsetDeg, kMaxHeadTurnDeg, o.display.width_mm / 10, o.display.height_mm / 10,
              o.display.camera_mm[0] / 10, o.display.camera_mm[1] / 10, o.frames,
              o.distance_threshold.value_or(kLibraryDistanceCm), o.fixation_threshold, o.test_frames);
  std::fprintf(report, "| camera | cm | image | head | raw median cm | raw p90 cm | raw median deg | raw p90 deg | calibrated "
              "median cm | calibrated p90 cm | calibrated median deg | calibrated p90 deg | calibrated median x cm | "
              "calibrated p90 x cm | calibrated median y cm | calibrated p90 y cm | raw y in order | points accepted | "
              "frames failed |\n");
  std::fprintf(report, "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(report);
  std::vector<Row> rows;
  for (const cv::Size& size : o.sizes) {
    std::vector<std::pair<double, bool>> conditions;
    for (double d : o.distances_cm) conditions.emplace_back(d, false);
    // The degraded condition comes last for its size. With the defaults, the rows for 1280x720 are
    // 60, 50 and 70 cm clean, then 60 cm noisy.
    conditions.emplace_back(o.distances_cm.front(), true);
    for (const auto& [distance, degraded] : conditions) {
      rows.push_back(measure(o, context.ctx, size, distance, degraded));
      print_row(rows.back(), o, false);
      print_row(rows.back(), o, true);
    }
  }
  // The targets hold at the first size and distance.
  const Row& clean = rows.front();
  // Index distances_cm.size() is therefore the first size's degraded row. Index 3 with the
  // defaults.
  const Row& noisy = rows[o.distances_cm.size()];
  const double cal_median = percentile(clean.still.cal_cm, 0.5), cal_p90 = percentile(clean.still.cal_cm, 0.9),
               raw_median = percentile(clean.still.raw_cm, 0.5), noisy_median = percentile(noisy.still.cal_cm, 0.5);
  // Non-finite estimates are summed over the clean and noisy rows, with the head both still and
  // moved.
  const int bad = clean.still.non_finite + clean.moved.non_finite + noisy.still.non_finite + noisy.moved.non_finite;
  std::fprintf(report, "\nAt %dx%d and %g cm, head still:\n", clean.size.width, clean.size.height, clean.distance_cm);
  std::fprintf(report, "  calibrated median %5.2f cm  target <= 2 cm: %s\n", cal_median, verdict(cal_median <= 2));
  std::fprintf(report, "  calibrated p90    %5.2f cm  target <= 4 cm: %s\n", cal_p90, verdict(cal_p90 <= 4));
  // x and y are judged separately, each against the same 1.5 cm median.
  for (const auto& [axis, errors] : {std::pair{"x", &clean.still.cal_x_cm}, std::pair{"y", &clean.still.cal_y_cm}}) {
    const double median = percentile(*errors, 0.5);
    std::fprintf(report, "  calibrated median %s %5.2f cm, p90 %5.2f cm  target median <= 1.5 cm: %s\n", axis, median,
                 percentile(*errors, 0.9), verdict(median <= 1.5));
  }
  std::fprintf(report, "  raw y in order down the grid's rows on %d of %d users  target all: %s\n", clean.still.ordered,
               clean.still.users, verdict(clean.still.users > 0 && clean.still.ordered == clean.still.users));
  std::fprintf(report, "  raw median        %5.2f cm  target <= 5 cm: %s\n", raw_median, verdict(raw_median <= 5));
  std::fprintf(report, "  with noise and blur, calibrated median %5.2f cm  target <= 3 cm: %s\n", noisy_median,
              verdict(noisy_median <= 3));
  std::fprintf(report, "  non-finite estimates: %d\n", bad);
  return 0;
}

// ---- one scene for the demo ---------------------------------------------

int run_write_scene(const Options& o) {
  // Writes one subject's scene straight into the target folder, with no work folder. played is
  // true, so only frames that survive the playback camera carry a face. The subject is drawn from
  // subject_seed(o, 0), while the rendering seed is o.seed.
  const cv::Size size = o.sizes.front();
  const Subject subject = draw_subject(subject_seed(o, 0), 10 * o.distances_cm.front());
  const Scene scene = render(o, subject, accuracy_parts(o), size, rendering_of(o, size, o.degraded, o.seed), o.target,
                             subject_seed(o, 0), true);
  std::fprintf(report, "scene %s: %zu frames at %dx%d, %zu groups; play it with\n", o.target.c_str(), scene.frames.size(),
              size.width, size.height, scene.groups.size());
  std::fprintf(report, "  build/bin/zvGazeAppDemo --scene %s --points 9 --frames %d --estimates %d\n", o.target.c_str(),
              o.frames, o.test_frames);
  return 0;
}

// ---- the classification application ---------------------------------------

constexpr int kColumns = 3;
constexpr int kRows = 2;

// Waits until the application processes a frame of `frames` (the player has
// switched): frames of the earlier choice may still be on their way.
bool shown(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* out, const std::vector<uint32_t>& frames,
           std::vector<uint8_t>& pixels, int tries) {
  for (int i = 0; i < tries; ++i) {
    ZvUserStatus_struct status{};
    if (zv_inference_estimate(app, out, &status) != ZV_STATUS_SUCCESS) continue;
    int32_t w = 0, h = 0;
    if (zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_BGR, pixels.size(), pixels.data(), &w, &h) != ZV_STATUS_SUCCESS)
      continue;
    // The tag is read from the frame's pixels with w as the row width and 3 bytes per pixel.
    const auto tag = frame_tag(pixels.data(), w, 3);
    if (tag && std::find(frames.begin(), frames.end(), *tag) != frames.end()) return true;
  }
  return false;
}

// For each subject: render a played scene, feed it through the playback camera into a
// classification application, calibrate the three cells the application asks for, then count how
// many test estimates name the target's cell.
int run_classification(const Options& o) {
  const cv::Size size = o.sizes.front();
  const std::vector<cv::Vec2d> cells = cell_centres(o.display, kColumns, kRows);
  int right = 0, scored = 0, failed_subjects = 0;
  const fs::path live = o.work / "live";
  // A cell only needs the gaze inside it: by default a point's estimates may
  // lie as far from its centre as the grid calibrator lets them spread.
  Options with_distance = o;
  // Defaults to the larger cell side in centimetres. For 345 x 194 mm on a 3 x 2 grid: max(115,
  // 97) / 10 = 11.5 cm.
  with_distance.distance_threshold = o.distance_threshold.value_or(
      std::max(o.display.width_mm / kColumns, o.display.height_mm / kRows) / 10);
  for (int i = 0; i < o.subjects; ++i) {
    const uint32_t seed = subject_seed(o, i);
    const Subject subject = draw_subject(seed, 10 * o.distances_cm.front());
    const fs::path dir = o.work / "scene";
    fs::remove_all(dir);
    // The application's own layout: cells (0, 0), (1, 1), (2, 0).
    const std::vector<Part> parts = {
        {"calibration", {cells[0], cells[4], cells[2]}, o.frames + o.spare, false},
        {"test", cells, o.test_frames, false}};
    const Scene scene = render(o, subject, parts, size, rendering_of(o, size, o.degraded, seed), dir, seed, true);

    // The player gets the scene's frames and the live folder, which the playback camera backend is
    // pointed at below.
    ScenePlayer player(dir / "frames", live);
    player.play(scene.groups.front().frames);  // the camera opens on an image
    ::setenv("ZV_CAMERA_BACKEND", ("playback:" + live.string()).c_str(), 1);
    ::setenv("ZLD_SCRIPT", (dir / "script.json").c_str(), 1);
    Context context(o.resources);
    ZvClassificationConfig_struct grid{};
    const ZvCalibrationConfig_struct base = calibration_config(with_distance);
    // The grid configuration takes the calibration configuration's values by copying its bytes
    // over its start. The grid fields are then set on top.
    std::memcpy(&grid, &base, sizeof base);
    // Three calibration points, matching the three calibration parts rendered above.
    grid.number_of_calibration_points = 3;
    grid.grid_columns = kColumns;
    grid.grid_rows = kRows;
    grid.screen_width = o.display.width_mm / 10;
    grid.screen_height = o.display.height_mm / 10;
    const ZvGazeTargetConfig_struct target{1920, 1080};
    // 0x20 is the application flag the summary line prints. The grid configuration is passed
    // through the calibration configuration pointer.
    const ZvInferenceConfig_struct config{0x20, nullptr, ZV_CALIBRATOR_GRID,
                                          reinterpret_cast<const ZvCalibrationConfig_struct*>(&grid), &target};
    ZvInferenceApplication_struct* app = nullptr;
    check(zv_create_inference_application(context.ctx, &config, &app), "zv_create_inference_application");
    ZvCameraConfig_struct camera{};
    camera.intrinsics = pinhole(size);
    camera.extrinsics = extrinsics_of(o.display);
    camera.stream = {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height), 30, ZV_IMAGE_FORMAT_BGR};
    const ZvInputConfig_struct input{{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)},
                                     {150, 2000}, {-1.2, 1.2}, {-1.2, 1.2}};
    check(zv_start_inference_application(app, &camera, &input), "zv_start_inference_application");
    ZvEstimatorData_struct* out = nullptr;
    // This output has no estimator of its own (nullptr). The application fills it in for each
    // estimate.
    check(zv_create_output(context.ctx, nullptr, 1, &out), "zv_create_output");
    std::vector<uint8_t> pixels(static_cast<size_t>(size.area()) * 3);

    bool calibrated = true;
    // Asks for points until the application has none left, or until one point has failed.
    for (ZvPoint2i_struct p{}; calibrated && zv_get_next_point_to_calibrate(app, &p) == ZV_STATUS_SUCCESS;) {
      // The application's point is (column, row), indexing the same row-after-row list of cells.
      const cv::Vec2d centre = cells[static_cast<size_t>(p.y * kColumns + p.x)];
      const auto g = std::find_if(scene.groups.begin(), scene.groups.end(),
                                  [&](const Group& c) { return c.role == "calibration" && c.target_mm == centre; });
      if (g == scene.groups.end()) fail(fmt::format("no frames for cell ({}, {})", p.x, p.y));
      player.play(g->frames);
      // Waits until the application sees the point's own frames before starting the point, so
      // frames of the earlier cell are not gathered for it.
      if (!shown(app, out, g->frames, pixels, 300)) fail("the camera does not show the point's frames");
      check(zv_start_inference_calibration_point(app, p, static_cast<uint32_t>(o.frames)),
            "zv_start_inference_calibration_point");
      // Each point gets its own timeout.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
      bool done = false;
      ZvUserStatus_struct status{};
      ZvStatus_enum asked = ZV_STATUS_SUCCESS;
      // Polls every 20 ms until the point is done, the application reports an error, or the time
      // runs out.
      while ((asked = zv_is_point_calibrated(app, p, &status, &done)) == ZV_STATUS_SUCCESS && !done &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
      if (asked != ZV_STATUS_SUCCESS) {
        std::fprintf(report, "subject %d: the calibration failed at cell (%d, %d) (status %d)\n", i, p.x, p.y,
                     static_cast<int>(asked));
        calibrated = false;
      } else if (!done) {
        std::fprintf(report, "subject %d: cell (%d, %d) not gathered within %d s\n", i, p.x, p.y, o.timeout);
        calibrated = false;
      }
    }
    // Even when all points were gathered, the subject counts as calibrated only once the
    // application reports the estimator calibrated within another timeout.
    if (calibrated) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
      bool valid = false;
      while (zv_is_estimator_calibrated(app, &valid) == ZV_STATUS_SUCCESS && !valid &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
      calibrated = valid;
      if (!valid) std::fprintf(report, "subject %d: the calibration did not end\n", i);
    }
    int subject_right = 0, subject_scored = 0;
    for (const Group& g : scene.groups) {
      if (!calibrated || g.role != "test") continue;
      // The target's cell as (column, row), compared below against the row-major classification
      // values.
      const cv::Vec2i cell = cell_of(o.display, kColumns, kRows, g.target_mm);
      player.play(g.frames);
      if (!shown(app, out, g.frames, pixels, 300)) fail("the camera does not show the test frames");
      // Takes test_frames estimates from whatever frames the player shows after the switch. The
      // estimates are not tied to particular frame indices.
      for (int k = 0; k < o.test_frames; ++k) {
        ZvUserStatus_struct status{};
        double values[kColumns * kRows] = {};
        ++subject_scored;
        if (zv_inference_estimate(app, out, &status) != ZV_STATUS_SUCCESS ||
            zv_get_classification_estimation(app, kRows, kColumns, values, out, nullptr) != ZV_STATUS_SUCCESS)
          continue;
        // A frame counts as right only when the target cell's value is exactly 1. A failed
        // estimate still counts as scored.
        subject_right += values[cell[1] * kColumns + cell[0]] == 1.0;
      }
    }
    // An uncalibrated subject scores nothing, because its test loop is skipped. It still counts
    // against the target through failed_subjects.
    if (!calibrated) ++failed_subjects;
    std::fprintf(report, "subject %d: %s, %d of %d frames named the right cell\n", i, calibrated ? "calibrated" : "NOT calibrated",
                subject_right, subject_scored);
    std::fflush(report);
    right += subject_right;
    scored += subject_scored;
    // The application is stopped and released at the end of each iteration, before this
    // iteration's context is destroyed.
    zv_stop_inference_application(app);
    zv_release_inference_application(context.ctx, app);
  }
  // With nothing scored, the share is 0, and the target is missed.
  const double share = scored > 0 ? 100.0 * right / scored : 0;
  std::fprintf(report, "classification (0x20), %dx%d grid at %dx%d and %g cm, point distance threshold %g cm: %d of %d "
              "subjects calibrated; right cell on %.1f %% of frames (%d/%d)  target >= 95 %%: %s\n",
              kColumns, kRows, size.width, size.height, o.distances_cm.front(), *with_distance.distance_threshold,
              o.subjects - failed_subjects, o.subjects, share, right, scored,
              verdict(failed_subjects == 0 && share >= 95));
  return 0;
}

// ---- a photograph moving across the view ----------------------------------

int run_photo(const Options& o) {
  // sequence.json gives the frame size and the frames' images. Optionally, it also gives the
  // photograph's width and where each frame placed it.
  std::ifstream in(o.target / "sequence.json");
  if (!in) fail("no sequence.json in " + o.target.string());
  const json sequence = json::parse(in);
  const cv::Size size(sequence.at("width").get<int>(), sequence.at("height").get<int>());
  // The photograph's width, when the sequence says where it put it: its eyes
  // then belong at one place on it in every frame.
  const int photo_width = sequence.contains("photo") ? sequence.at("photo").value("width", 0) : 0;
  Context context(o.resources);
  // An empty script unsets ZLD_SCRIPT, so the estimator runs the real landmark detector on these
  // frames.
  Estimator est(context.ctx, {}, o.display, size);  // untagged frames: the real landmark detector
  std::vector<std::vector<double>> heads;
  std::vector<cv::Vec2d> gazes;
  std::vector<double> eye_x, eye_y, pitch, yaw, depth;
  int frames = 0, failed = 0, non_finite = 0;
  for (const json& f : sequence.at("frames")) {
    ++frames;
    cv::Mat bgr = cv::imread((o.target / f.at("image").get<std::string>()).string(), cv::IMREAD_COLOR);
    if (bgr.empty()) fail("cannot read " + f.at("image").get<std::string>());
    cv::flip(bgr, bgr, 1);  // as the application's camera source hands it on
    // The running count, starting at 1, serves as the frame time. The per-frame printout numbers
    // frames from 0.
    ZvEstimatorData_struct* record = est.estimate(bgr, static_cast<uint32_t>(frames));
    if (record == nullptr) {
      ++failed;
      continue;
    }
    ZvPoint2d_struct gaze{};
    ZvHeadPose_struct pose{};
    ZvPoint2d_struct eyes[2]{};
    check(zv_get_estimation(record, &gaze), "zv_get_estimation");
    check(zv_get_head_pose(record, ZV_IMAGE_FORMAT_BGR, 0, 0, &pose), "zv_get_head_pose");
    check(zv_get_eye_center(record, ZV_IMAGE_FORMAT_BGR, 0, 0, &eyes[0], &eyes[1]), "zv_get_eye_center");
    est.release(record);
    // Mean of the two eye centres (the landmarks the eye images are centred
    // on) from the mirrored photograph's top-left corner.
    std::optional<cv::Point2d> on_photo;
    if (photo_width > 0 && f.contains("x") && f.contains("y"))
      on_photo = cv::Point2d((eyes[0].x + eyes[1].x) / 2 - (size.width - f.at("x").get<double>() - photo_width),
                             (eyes[0].y + eyes[1].y) / 2 - f.at("y").get<double>());
    if (o.per_frame) {
      std::fprintf(report, "frame %d: head (%.1f, %.1f, %.1f) mm, rotation (%.4f, %.4f, %.4f), raw gaze (%.2f, %.2f) cm",
                   frames - 1, pose.x, pose.y, pose.z, pose.x_angle, pose.y_angle, pose.z_angle, gaze.x, gaze.y);
      if (on_photo) std::fprintf(report, ", eye centres (%.2f, %.2f) px on the photograph", on_photo->x, on_photo->y);
      std::fprintf(report, "\n");
    }
    if (!std::isfinite(gaze.x) || !std::isfinite(gaze.y)) {
      ++non_finite;
      continue;
    }
    // Only frames with a finite gaze enter the fit. Each contributes the head position as three
    // regressors, so the fit needs at least five such frames or returns no residuals.
    heads.push_back({pose.x, pose.y, pose.z});
    gazes.emplace_back(gaze.x, gaze.y);
    pitch.push_back(pose.x_angle);
    yaw.push_back(pose.y_angle);
    depth.push_back(pose.z);
    if (on_photo) {
      eye_x.push_back(on_photo->x);
      eye_y.push_back(on_photo->y);
    }
  }
  const std::vector<double> residuals = affine_fit_residuals(heads, gazes);
  // The head's x range is taken over the fitted frames only. With none, it prints as infinite.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& h : heads) {
    lo = std::min(lo, h[0]);
    hi = std::max(hi, h[0]);
  }
  const double p90 = percentile(residuals, 0.9);
  std::fprintf(report, "photo sequence %s: %d frames, %d without a gaze estimate, %d non-finite; head x from %.0f to %.0f mm\n",
              o.target.c_str(), frames, failed, non_finite, lo, hi);
  // What the gaze is made of: the eye centres the landmarks give (the iris
  // is measured from them) and the head's rotation, frame to frame.
  if (eye_x.size() == gazes.size() && !eye_x.empty()) {
    // Millimetres per pixel at the face is the median head depth over the focal length. For 600 mm
    // at 1280 px, that is about 0.47 mm.
    const double mm_per_px = percentile(depth, 0.5) / pinhole(size).camera_matrix[0];
    std::fprintf(report, "landmark eye centres on the photograph (1 px = %.2f mm at the face): deviation x %.3f, y %.3f px; "
                "frame-to-frame jitter x %.3f, y %.3f px\n",
                mm_per_px, deviation(eye_x), deviation(eye_y), jitter(eye_x), jitter(eye_y));
  }
  std::fprintf(report, "head rotation, frame-to-frame jitter: x %.4f, y %.4f rad\n", jitter(pitch), jitter(yaw));
  std::fprintf(report, "raw gaze against head position, straight-line fit residual: median %.2f cm, 90th percentile %.2f cm"
              "  target <= 2 cm: %s\n",
              percentile(residuals, 0.5), p90, verdict(p90 <= 2));
  std::fprintf(report, "non-finite estimates: %d  target 0: %s\n", non_finite, verdict(non_finite == 0));
  return 0;
}

// ---- real faces with their irises moved ------------------------------------

// The display the face variants look at, with the camera on its top edge.
// An eye 60 cm away turns through about 16 degrees across and 9 up or down
// to look at its outer calibration points: its iris moves by about 0.5 and
// 0.3 iris radii (6 mm radius, 10.4 mm before the eye's centre), the moves
// of the variants that stand for them.
const Display kFaceDisplay{520, 290, {260, 0}};
constexpr double kFaceAcross = 0.5;
constexpr double kFaceUp = 0.3;
// Used as the calibration distance threshold for faces, not as a user distance.
constexpr double kFaceDistanceCm = 100;
// The mesh back end follows a face from frame to frame and needs about eight
// frames to settle on a still one; a user has been tracked for a while when
// calibration starts, so each face is first shown for this many frames.
constexpr int kFaceSettleFrames = 15;

// Iris move (radii; across towards the image's right, up) of a face variant
// looking at a display point: in proportion to the point's offset from the
// display's centre, the outer calibration points a third of the display
// away getting the full moves.
cv::Vec2d face_move(const Display& d, const cv::Vec2d& target_mm) {
  // The move is in proportion to the target's offset from the centre, with one third of the
  // display mapping to the full move. On 520 x 290 mm, the top-left calibration centre (86.7,
  // 48.3) gives (-0.5, 0.3). The minus sign turns display y, which runs down, into the move up.
  return {kFaceAcross * (target_mm[0] - d.width_mm / 2) / (d.width_mm / 3),
          -kFaceUp * (target_mm[1] - d.height_mm / 2) / (d.height_mm / 3)};
}

// The 16 scored points: a 4 x 4 grid between the calibration points.
std::vector<cv::Vec2d> between_targets(const Display& d) {
  // Offsets of 0.25 and 0.75 of a third of the display on each side of the centre put every point
  // between the calibration centres. On a 520 mm width, x = 260 ± 43.3 and 260 ± 130.
  std::vector<cv::Vec2d> out;
  for (double v : {-0.75, -0.25, 0.25, 0.75})
    for (double u : {-0.75, -0.25, 0.25, 0.75})
      out.emplace_back(d.width_mm / 2 + u * d.width_mm / 3, d.height_mm / 2 + v * d.height_mm / 3);
  return out;
}

int run_faces(const Options& given) {
  // A photograph's head sits wherever its lens put it, so its raw gaze may
  // lie far from every display point: only the fixation check stays.
  Options o = given;
  // Defaults to 100 cm, so the distance threshold never rejects a point and only the fixation
  // check remains.
  o.distance_threshold = given.distance_threshold.value_or(kFaceDistanceCm);
  if (!o.display_given) o.display = kFaceDisplay;
  const Display display = o.display;
  const std::vector<cv::Vec2d> calibration = calibration_targets(display);
  const std::vector<cv::Vec2d> scored = between_targets(display);
  std::string moves;
  // The moves go to zv_eye_variants as "across:up" pairs, calibration targets first and then
  // scored ones. The top-left cell gives "-0.5:0.3". groups_of later finds each variant by these
  // same moves.
  for (const auto* targets : {&calibration, &scored}) {
    for (const cv::Vec2d& t : *targets) {
      const cv::Vec2d m = face_move(display, t);
      moves += fmt::format("{}{:.6g}:{:.6g}", moves.empty() ? "" : ",", m[0], m[1]);
    }
  }
  const fs::path dir = o.work / "faces";
  fs::remove_all(dir);
  if (run_program({o.variant_tool.string(), "--moves", moves, o.target.string(), dir.string()}) != 0)
    fail("zv_eye_variants failed on " + o.target.string());
  std::ifstream in(dir / "variants.json");
  if (!in) fail("zv_eye_variants wrote no variants (the mesh back end's networks missing?)");
  const json variants = json::parse(in);
  // Variant images per photograph by their iris move.
  std::map<std::string, std::vector<std::pair<cv::Vec2d, fs::path>>> faces;
  // Entries without a move are skipped. The rest are grouped by their photograph, so each face is
  // calibrated and scored on its own.
  for (const json& v : variants)
    if (v.contains("across"))
      faces[v.at("photo").get<std::string>()].emplace_back(cv::Vec2d(v.at("across").get<double>(), v.at("up").get<double>()),
                                                           dir / v.at("file").get<std::string>());

  std::fprintf(report, "Gaze on the faces of %s with their irises and upper lids moved (mesh landmarks): 9 variants\n"
               "calibrate the points of a 3 x 3 grid on a %gx%g cm display (camera at (%g, %g) cm), moves of up to\n"
               "%g iris radii across and %g up or down; 16 variants in between are scored, %d frames each.\n\n",
               o.target.c_str(), display.width_mm / 10, display.height_mm / 10, display.camera_mm[0] / 10,
               display.camera_mm[1] / 10, kFaceAcross, kFaceUp, o.test_frames);
  Context context(o.resources);
  Errors all;
  int ordered = 0, rows_ordered = 0;
  for (const auto& [photo, images] : faces) {
    std::map<uint32_t, cv::Mat> frames;
    // The settling frames use indices 0 to 14, so the planned frames start after them and frame
    // times keep rising.
    uint32_t next = kFaceSettleFrames;  // the first indices (the frames' times) are the settling frames
    cv::Size size;
    // One group per target, its frames the variant's image again and again.
    const auto groups_of = [&](const std::vector<cv::Vec2d>& targets, const std::string& role, int count) {
      std::vector<Group> groups;
      for (const cv::Vec2d& t : targets) {
        const cv::Vec2d want = face_move(display, t);
        const auto it = std::find_if(images.begin(), images.end(),
                                     [&](const auto& image) { return cv::norm(image.first - want) < 1e-4; });
        if (it == images.end()) fail(fmt::format("{}: no variant moved by ({:.3g}, {:.3g})", photo, want[0], want[1]));
        const cv::Mat image = cv::imread(it->second.string(), cv::IMREAD_COLOR);
        if (image.empty()) fail("cannot read " + it->second.string());
        size = image.size();
        Group g{role, t, {}};
        for (int k = 0; k < count; ++k) {
          frames[next] = image;
          g.frames.push_back(next++);
        }
        groups.push_back(g);
      }
      return groups;
    };
    const std::vector<Group> calibrating = groups_of(calibration, "calibration", o.frames + o.spare);
    const std::vector<Group> scoring = groups_of(scored, "test", o.test_frames);
    // Each call hands out a copy, so the frame given to the estimator never shares pixels with the
    // stored image.
    const auto frame = [&](uint32_t index) { return frames.at(index).clone(); };

    Errors face;
    std::map<std::pair<double, double>, std::vector<double>> raw_y_by_point;
    Estimator est(context.ctx, {}, display, size);  // untagged frames: the mesh back end
    // The first calibration image is shown for the settling frames before the calibrator exists,
    // so none of them is collected.
    for (uint32_t k = 0; k < kFaceSettleFrames; ++k) {
      cv::Mat bgr = frame(calibrating.front().frames.front());
      if (ZvEstimatorData_struct* record = est.estimate(bgr, k)) est.release(record);
    }
    Calibration cal(context.ctx, est, o);
    cal.run(calibrating, frame, o, est, &face, &raw_y_by_point);
    // Only calibrated errors are gathered for faces. A frame whose calibration fails counts in
    // frames but adds no error.
    for (const Group& g : scoring) {
      const cv::Vec2d target = g.target_mm / 10 + corner_cm(display);
      for (uint32_t index : g.frames) {
        ++face.frames;
        cv::Mat bgr = frame(index);
        ZvEstimatorData_struct* record = est.estimate(bgr, index);
        if (record == nullptr) {
          ++face.failed;
          continue;
        }
        if (const auto c = cal.calibrate(record)) {
          const cv::Vec2d off = *c - target;
          if (o.per_frame) {
            ZvPoint2d_struct raw{};
            // The raw gaze is only printed here, so its status is not checked.
            zv_get_estimation(record, &raw);
            std::fprintf(report, "frame %u: target (%.2f, %.2f) cm, raw gaze (%.2f, %.2f) cm, calibrated (%.2f, %.2f) cm\n",
                         index, target[0], target[1], raw.x, raw.y, (*c)[0], (*c)[1]);
          }
          face.cal_cm.push_back(cv::norm(off));
          face.cal_x_cm.push_back(std::abs(off[0]));
          face.cal_y_cm.push_back(std::abs(off[1]));
        }
        est.release(record);
      }
    }
    // Straight up and down: the display's middle column, the irises moved
    // only up or down. The rows' points together also carry the moves across.
    std::map<double, std::vector<double>> by_row, centre_column;
    // by_row merges every point of a height, moves across included. centre_column keeps only the
    // points at the display's middle x, whose irises move only up or down.
    for (const auto& [point, ys] : raw_y_by_point) {
      by_row[point.first].insert(by_row[point.first].end(), ys.begin(), ys.end());
      if (std::abs(point.second - display.width_mm / 2) < 1e-6) centre_column[point.first] = ys;
    }
    // Both orders require all three heights to be present. A face missing a row counts as out of
    // order.
    const bool in_order = centre_column.size() == 3 && rising(centre_column);
    const bool rows_in_order = by_row.size() == 3 && rising(by_row);
    ordered += in_order;
    rows_ordered += rows_in_order;
    const auto medians = [](const std::map<double, std::vector<double>>& rows) {
      std::string out;
      for (const auto& [row, ys] : rows) out += fmt::format(" {:.2f}", percentile(ys, 0.5));
      return out;
    };
    std::fprintf(report, "%s: calibrated median %s cm (x %s, y %s), p90 %s cm (x %s, y %s); raw y up, middle, down%s cm: %s "
                 "(whole rows%s cm: %s); points accepted %d/%d, frames failed %d/%d\n",
                 photo.c_str(), figure(face.cal_cm, 0.5).c_str(), figure(face.cal_x_cm, 0.5).c_str(),
                 figure(face.cal_y_cm, 0.5).c_str(), figure(face.cal_cm, 0.9).c_str(),
                 figure(face.cal_x_cm, 0.9).c_str(), figure(face.cal_y_cm, 0.9).c_str(), medians(centre_column).c_str(),
                 in_order ? "in order" : "OUT OF ORDER", medians(by_row).c_str(),
                 rows_in_order ? "in order" : "out of order", face.accepted, face.points, face.failed, face.frames);
    std::fflush(report);
    // Member pointers let the same append run over the three calibrated vectors. Raw figures are
    // not gathered for faces.
    for (std::vector<double> Errors::*v : {&Errors::cal_cm, &Errors::cal_x_cm, &Errors::cal_y_cm})
      (all.*v).insert((all.*v).end(), (face.*v).begin(), (face.*v).end());
    all.failed += face.failed;
    all.frames += face.frames;
  }
  const int count = static_cast<int>(faces.size());
  const double median = percentile(all.cal_cm, 0.5);
  std::fprintf(report, "\n| landmarks | faces | calibrated median cm | calibrated p90 cm | calibrated median x cm | "
               "calibrated p90 x cm | calibrated median y cm | calibrated p90 y cm | raw y in order | frames failed |\n"
               "|---|---|---|---|---|---|---|---|---|---|\n"
               "| mesh | %d | %s | %s | %s | %s | %s | %s | %d/%d | %d/%d |\n\n",
               count, figure(all.cal_cm, 0.5).c_str(), figure(all.cal_cm, 0.9).c_str(),
               figure(all.cal_x_cm, 0.5).c_str(), figure(all.cal_x_cm, 0.9).c_str(), figure(all.cal_y_cm, 0.5).c_str(),
               figure(all.cal_y_cm, 0.9).c_str(), ordered, count, all.failed, all.frames);
  std::fprintf(report, "raw y in order up, middle, down (the middle column's points) on %d of %d faces  target >= 90 %%: %s\n"
               "(the medians of whole rows, moves across included, in order on %d of %d faces)\n",
               ordered, count, verdict(count > 0 && ordered >= 0.9 * count), rows_ordered, count);
  std::fprintf(report, "calibrated median %5.2f cm  target <= 4 cm: %s\n", median, verdict(median <= 4));
  return 0;
}

// Keeps a duplicate of the original standard output as the report and points file descriptor 1 at
// the log. The library's writes to standard output then land in the log, while the report still
// reaches the original destination.
void divert_library_log(const fs::path& log) {
  // Flushes stdout first, so anything already buffered goes to the original destination rather
  // than into the log.
  std::fflush(stdout);
  const int copy = dup(STDOUT_FILENO);
  // Appends to the log file, creating it if needed. O_CLOEXEC keeps this descriptor out of the
  // programs that run_program starts.
  const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (copy < 0 || file < 0) fail("cannot open the log " + log.string());
  report = fdopen(copy, "w");
  if (report == nullptr) fail("cannot write the report");
  dup2(file, STDOUT_FILENO);
  ::close(file);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are parsed outside the try, so a bad argument ends the program through reject before
  // any log or scratch folder exists.
  Options o = parse(argc, argv);
  bool temporary = false;
  try {
    divert_library_log(o.log);
    // A scratch folder is made only for the modes that render scenes into the work folder.
    // --write-scene writes into its target, and --photo renders nothing.
    if (o.work.empty() && o.mode != Options::Mode::kWriteScene && o.mode != Options::Mode::kPhoto) {
      std::string pattern = (fs::temp_directory_path() / "zv_gaze_accuracy.XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
      o.work = pattern;
      temporary = true;
    }
    int status = 0;
    switch (o.mode) {
      case Options::Mode::kTable: status = run_table(o); break;
      case Options::Mode::kWriteScene: status = run_write_scene(o); break;
      case Options::Mode::kClassification: status = run_classification(o); break;
      case Options::Mode::kPhoto: status = run_photo(o); break;
      case Options::Mode::kFaces: status = run_faces(o); break;
    }
    // The scratch folder is removed on success and, in the handler below, after an exception. A
    // folder given with --work is kept.
    if (temporary) fs::remove_all(o.work);
    std::fflush(report);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_gaze_accuracy: %s\n", e.what());
    if (temporary) fs::remove_all(o.work);
    return 1;
  }
}
