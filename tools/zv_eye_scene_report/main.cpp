// Measures the library's pupil finder and blink detector on a rendered-eye
// scene (make_synthetic_scene --eyes), as a user of the estimator meets them:
//
//   zv_eye_scene_report <scene folder> [--resources <folder>] [--check] [--per-eye]
//
// The scripted landmark detector reads the scene's script. Pupils come from
// the pupil-detection estimator (0x40), blink probabilities from the
// face-detection estimator (0x60), which runs the blink detector without
// refusing the frame. Each scene face is matched to the estimator's face by
// its eye centres. --check exits 1 when a figure misses its target.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/common/percentile.h"
#include "tools/common/usage.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/estimator.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zolvex;

constexpr char kUsage[] =
    "usage: zv_eye_scene_report <scene folder> [--resources <folder>] [--check] [--per-eye]\n"
    "Runs the pupil and blink stages over a rendered-eye scene and compares them with its oracle.\n";

// Targets the figures are held to.
constexpr double kOpenAt = 0.5;
// An eye with openness at or above kOpenAt counts as open and should show a blink probability
// below this.
constexpr double kOpenBlinkBelow = 0.2;
// An eye with openness exactly 0 counts as shut and should show a blink probability above this.
constexpr double kShutBlinkAbove = 0.8;
// Each share figure (pupils found, open eyes low, shut eyes high) must reach this fraction.
constexpr double kShareTarget = 0.95;
constexpr double kMedianTargetPx = 1.5;
constexpr double kMatchPx = 3;  // an estimator face belongs to a scene face when its eye centres are this close

// What one estimator reported for one eye; each part is empty when the estimator supplied nothing
// for it.
struct SceneEye {
  std::optional<ZvPoint2d_struct> centre;
  std::optional<ZvPupilLocation_struct> pupil;
  std::optional<float> blink;
};
using SceneFace = std::array<SceneEye, 2>;

// Starts from a centred pinhole and then overrides both focal lengths and the principal point from
// the oracle, so fx ≠ fy or an off-centre principal point is kept. Slots 0, 2, 4 and 5 are fx, cx,
// fy and cy in the row-major 3x3 matrix.
ZvIntrinsics_struct intrinsics_of(const json& k) {
  ZvIntrinsics_struct in = centred_pinhole(k["width"].get<int>(), k["height"].get<int>(), k["fx"].get<float>());
  in.camera_matrix[0] = k["fx"].get<float>();
  in.camera_matrix[2] = k["cx"].get<float>();
  in.camera_matrix[4] = k["fy"].get<float>();
  in.camera_matrix[5] = k["cy"].get<float>();
  return in;
}

// Runs one estimator over the frame; the faces it reported, or none when it failed.
std::vector<SceneFace> run(Estimator& estimator, std::uint32_t type, const cv::Mat& grey,
                            const ZvIntrinsics_struct& intrinsics, std::uint64_t index, std::string* failure) {
  // The frame index doubles as the image timestamp.
  ZvImage_struct image{static_cast<std::uint32_t>(grey.cols), static_cast<std::uint32_t>(grey.rows), grey.data,
                       ZV_IMAGE_FORMAT_Y8, static_cast<double>(index)};
  auto record = DataRecord::create_data_record(type, 1, index);
  record->set_image_data(0, ZV_IMAGE_FORMAT_Y8,
                         ImageData::create_image(&image, intrinsics, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  try {
    // On a library failure the reason goes into *failure and no faces are returned, so this
    // estimator matches none of the frame's scene faces.
    estimator.estimate(record);
  } catch (const ZvException& e) {
    *failure = std::string(e.what()) + " (status " + std::to_string(static_cast<int>(e.status())) + ")";
    return {};
  }
  std::vector<SceneFace> faces;
  for (const auto& [id, face] : record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8)) {
    SceneFace r;
    for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
      // The array slot is the enum value cast to size_t; main reads the oracle's eyes with the
      // same slot.
      SceneEye& eye = r[static_cast<std::size_t>(side)];
      // A missing centre or pupil throws; the optional then stays empty and means "not reported".
      try {
        eye.centre = face->get_eye_center(side);
      } catch (const ZvException&) {
      }
      try {
        eye.pupil = face->get_pupil_location(side);
      } catch (const ZvException&) {
      }
      // Only the 0x60 estimator is asked for blink probabilities.
      if (type == 0x60) eye.blink = face->get_eye_blink_probability(side);
    }
    faces.push_back(r);
  }
  return faces;
}

// The estimator's face whose eye centres are nearest the scene face's.
const SceneFace* match(const std::vector<SceneFace>& faces, const json& face) {
  // Starting the best distance at kMatchPx accepts a face only when both eyes lie within 3 px. For
  // example, offsets of 1.0 and 2.5 px give a worst of 2.5 and are accepted, but 3.5 px is not.
  // With <=, a tie goes to the later face.
  const SceneFace* best = nullptr;
  double best_distance = kMatchPx;
  for (const SceneFace& f : faces) {
    double worst = 0;
    for (std::size_t s = 0; s < 2; ++s) {
      // A face missing either centre gets an infinite distance and can never match.
      if (!f[s].centre) worst = INFINITY;
      else
        worst = std::max(worst, std::hypot(f[s].centre->x - face["eye_px"][s][0].get<double>(),
                                           f[s].centre->y - face["eye_px"][s][1].get<double>()));
    }
    if (worst <= best_distance) {
      best_distance = worst;
      best = &f;
    }
  }
  return best;
}

using tarsin::tools::percentile;

// Gives NaN for an empty whole, and NaN fails every >= test below, so that target counts as
// missed.
double share(int part, int whole) { return whole > 0 ? static_cast<double>(part) / whole : NAN; }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  // The scene folder must be the first argument.
  if (argc < 2) tarsin::tools::RejectArguments(kUsage, "no scene folder given");
  if (argv[1][0] == '-') tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(argv[1]));
  const fs::path scene = argv[1];
  // Default resources come from the compile-time ZOLVEX_ASSET_DIR.
  std::string resources = ZOLVEX_ASSET_DIR;
  bool check = false, per_eye = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") check = true;
    else if (arg == "--per-eye") per_eye = true;
    else if (arg == "--resources" && i + 1 < argc) resources = argv[++i];
    else if (arg == "--resources") tarsin::tools::RejectArguments(kUsage, tarsin::tools::MissingValue(arg));
    else tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(arg));
  }

  json oracle;
  try {
    std::ifstream in(scene / "oracle.json");
    oracle = json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", (scene / "oracle.json").c_str(), e.what());
    return 1;
  }
  if (!oracle.contains("eye_scene")) {
    std::fprintf(stderr, "%s is no rendered-eye scene (make it with --eyes)\n", scene.c_str());
    return 1;
  }
  // Every landmark handle the estimators create reads this scene's script.
  ::setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);
  // A scene without a mirror field counts as unmirrored.
  const bool mirrored = oracle["eye_scene"].value("mirror", false);
  const ZvIntrinsics_struct intrinsics = intrinsics_of(oracle["intrinsics"]);

  std::shared_ptr<Estimator> pupils, blinks;
  try {
    const ZvDetectionEstimatorConfig_struct one{1, 1};
    const ZvDetectionEstimatorConfig_struct faces{1, 3};
    pupils = Estimator::create_estimator(0x40, resources, reinterpret_cast<const ZvEstimatorConfig_struct*>(&one));
    blinks = Estimator::create_estimator(0x60, resources, reinterpret_cast<const ZvEstimatorConfig_struct*>(&faces));
  } catch (const ZvException& e) {
    std::fprintf(stderr, "estimator: %s (status %d)\n", e.what(), static_cast<int>(e.status()));
    return 1;
  }

  // Counts open and shut eyes, pupils found on open eyes, open eyes with a low blink and shut eyes
  // with a high blink; frames counts only frames with scene faces.
  int open = 0, shut = 0, found = 0, open_low = 0, shut_high = 0, frames = 0, failed = 0;
  std::vector<double> distances;
  for (const json& frame : oracle["frames"]) {
    // Frames without scene faces are skipped and not counted.
    if (frame["faces"].empty()) continue;
    ++frames;
    const std::uint64_t index = frame["index"].get<std::uint64_t>();
    cv::Mat grey = cv::imread((scene / frame["image"].get<std::string>()).string(), cv::IMREAD_GRAYSCALE);
    if (grey.empty()) {
      std::fprintf(stderr, "cannot read %s\n", frame["image"].get<std::string>().c_str());
      return 1;
    }
    // The camera source of the library would mirror a mirrored scene back.
    if (mirrored) cv::flip(grey, grey, 1);
    std::string pupil_failure, blink_failure;
    const auto pupil_faces = run(*pupils, 0x40, grey, intrinsics, index, &pupil_failure);
    const auto blink_faces = run(*blinks, 0x60, grey, intrinsics, index, &blink_failure);
    // A failed frame still counts, and its eyes then count as not found and as missing the blink
    // targets.
    if (!pupil_failure.empty() || !blink_failure.empty()) {
      ++failed;
      std::fprintf(stderr, "frame %llu: %s%s%s\n", static_cast<unsigned long long>(index), pupil_failure.c_str(),
                   pupil_failure.empty() || blink_failure.empty() ? "" : "; ", blink_failure.c_str());
    }
    for (const json& face : frame["faces"]) {
      // Each scene face is matched on its own in each estimator's results.
      const SceneFace* p = match(pupil_faces, face);
      const SceneFace* b = match(blink_faces, face);
      for (std::size_t s = 0; s < 2; ++s) {
        const json& truth = face["eyes"][s];
        const double openness = truth["openness"].get<double>();
        const double ix = truth["iris_px"][0].get<double>(), iy = truth["iris_px"][1].get<double>();
        // A NaN blink fails both the < and > tests, so an unmatched eye counts against both blink
        // targets.
        const float blink = b != nullptr && (*b)[s].blink ? *(*b)[s].blink : NAN;  // NaN: none
        std::optional<double> distance;
        // A pupil with confidence 0 counts as not found.
        if (p != nullptr && (*p)[s].pupil && (*p)[s].pupil->confidence > 0)
          distance = std::hypot((*p)[s].pupil->x - ix, (*p)[s].pupil->y - iy);
        // Eyes with openness between 0 and 0.5, both exclusive, count toward no figure.
        if (openness >= kOpenAt) {
          ++open;
          if (distance) {
            ++found;
            distances.push_back(*distance);
          }
          if (blink < kOpenBlinkBelow) ++open_low;
        } else if (openness == 0) {
          ++shut;
          if (blink > kShutBlinkAbove) ++shut_high;
        }
        if (per_eye) {
          std::printf("frame %llu face %llu eye %zu: openness %.2f, iris (%.2f, %.2f), ",
                      static_cast<unsigned long long>(index), face["id"].get<unsigned long long>(), s, openness, ix, iy);
          if (distance)
            std::printf("pupil (%.2f, %.2f) confidence %.2f, %.2f px off, ", (*p)[s].pupil->x, (*p)[s].pupil->y,
                        (*p)[s].pupil->confidence, *distance);
          else
            std::printf("pupil not found, ");
          if (std::isnan(blink)) std::printf("blink none\n");
          else std::printf("blink %.3f\n", static_cast<double>(blink));
        }
      }
    }
  }

  // The median and the 90th percentile are taken over found pupils only.
  const double found_share = share(found, open), median = percentile(distances, 0.5),
               p90 = percentile(distances, 0.9), open_share = share(open_low, open), shut_share = share(shut_high, shut);
  const bool found_ok = found_share >= kShareTarget, median_ok = median <= kMedianTargetPx,
             open_ok = open_share >= kShareTarget, shut_ok = shut_share >= kShareTarget;
  std::printf("scene %s: %d frames with faces (%d failed), %d open eyes (openness >= %.1f), %d shut eyes\n",
              scene.c_str(), frames, failed, open, kOpenAt, shut);
  std::printf("pupil found on open eyes:              %5.1f %% (%d/%d)  target >= 95 %%: %s\n", 100 * found_share,
              found, open, verdict(found_ok));
  std::printf("pupil to iris centre, median:          %5.2f px        target <= 1.5 px: %s\n", median,
              verdict(median_ok));
  std::printf("pupil to iris centre, 90th percentile: %5.2f px\n", p90);
  std::printf("blink probability < 0.2 on open eyes:  %5.1f %% (%d/%d)  target >= 95 %%: %s\n", 100 * open_share,
              open_low, open, verdict(open_ok));
  std::printf("blink probability > 0.8 on shut eyes:  %5.1f %% (%d/%d)  target >= 95 %%: %s\n", 100 * shut_share,
              shut_high, shut, verdict(shut_ok));
  // Without --check the exit status is 0 even when targets are missed; the 90th percentile has no
  // target.
  return check && !(found_ok && median_ok && open_ok && shut_ok) ? 1 : 0;
}
