// The shipped pupil and blink networks on real photographs, with the mesh
// landmark back end: pupils near the mesh's iris centres, open eyes not
// taken for blinks, and the same eyes painted shut taken for blinks.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "stage_test_util.h"
#include "tools/common/paintShut.h"
#include "tools/common/percentile.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;
using recipes::operator+;

// The loops below also use these values as indexes into two-element vectors, so each side value
// has to be 0 or 1.
constexpr EyeSide_enum kSides[] = {EYE_SIDE_LEFT, EYE_SIDE_RIGHT};

// Collects every face_*.jpg in the landmark data folder, then adds the astronaut photograph. The
// list is sorted because directory_iterator gives no fixed order, and the tests should meet the
// photographs in the same order on every run.
std::vector<fs::path> photos() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(LANDMARK_TEST_DATA)) {
    const std::string name = entry.path().filename().string();
    // rfind starting at position 0 can only match at the start of the name, so this is a prefix
    // test. The astronaut file does not start with face_, so adding it afterwards cannot list it
    // twice.
    if (entry.path().extension() == ".jpg" && name.rfind("face_", 0) == 0) out.push_back(entry.path());
  }
  out.push_back(fs::path(LANDMARK_TEST_DATA) / "astronaut_face.jpg");
  std::sort(out.begin(), out.end());
  return out;
}

// One eye's results from the two pipelines. Pupil, confidence, iris centre and crop width come
// from the pupil pipeline; blink and lids come from the gaze pipeline.
struct Eye {
  cv::Point2f pupil;  // frame pixels
  float confidence = 0.f;
  cv::Point2f iris;   // the mesh's iris centre
  // Width of the eye crop box in pixels. The first test divides the pupil-to-iris distance by it,
  // so faces of any size are held to the same limit.
  float cropWidth = 0.f;
  float blink = 0.f;
  std::vector<cv::Point> lids;  // the six eye-contour points of the 68
};

// Runs the eye stages on one grey frame; the frame must hold exactly one face.
class EyeStages {
 public:
  // Two independent stage chains. Only the pupil chain asks for iris points, so its pupils can be
  // compared with the iris centre. The gaze chain ends in the blink stage. Each EyeStages object
  // owns both chains.
  EyeStages()
      : pupils_(pipeline(ZV_PIPELINE_PUPIL_DETECTION, true) + recipes::pupil_stage(ZOLVEX_ASSET_DIR)),
        blinks_(pipeline(ZV_PIPELINE_GAZE, false) + recipes::blink(ZOLVEX_ASSET_DIR)) {}

  // Pupils (with the iris points) from the pupil pipeline's crops, blinks
  // and eyelids from the gaze pipelines' crops, as the estimators cut them.
  std::vector<Eye> run(const cv::Mat& grey) {
    // One slot per side, indexed by EyeSide_enum. An empty vector is returned instead whenever
    // either pipeline does not give back exactly one face.
    std::vector<Eye> eyes(2);
    auto face = apply(pupils_, grey);
    if (!face) return {};
    for (EyeSide_enum side : kSides) {
      Eye& e = eyes[side];
      const ZvPupilLocation_struct p = face->get_pupil_location(side);
      e.pupil = {static_cast<float>(p.x), static_cast<float>(p.y)};
      e.confidence = p.confidence;
      const auto iris = face->get_iris_landmarks(side);
      // Iris point 0 is taken as the iris centre.
      e.iris = {static_cast<float>(iris.at(0).x), static_cast<float>(iris.at(0).y)};
      e.cropWidth = static_cast<float>(face->get_eye_crop(side).box.width);
    }
    // The same frame goes through the gaze chain, and face is replaced by that run's result. So
    // the blink values and the 68 points below come from this second run, not from the pupil run.
    face = apply(blinks_, grey);
    if (!face) return {};
    const auto points = face->get_landmarks(ZV_LANDMARKS_68);
    for (EyeSide_enum side : kSides) {
      eyes[side].blink = face->get_eye_blink_probability(side);
      for (int i = 0; i < 6; ++i) {
        // In the 68-point layout, the left eye uses indices 36 to 41 and the right eye 42 to 47:
        // six consecutive points from the side's starting index.
        const ZvPoint2d_struct& q = points.at(static_cast<size_t>((side == EYE_SIDE_LEFT ? 36 : 42) + i));
        // Rounded to whole pixels because PaintShut takes integer points.
        eyes[side].lids.emplace_back(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
      }
    }
    return eyes;
  }

  // Blink probabilities alone.
  std::vector<float> blinks(const cv::Mat& grey) {
    // Runs only the gaze chain. It returns the two blink probabilities, or an empty vector unless
    // exactly one face was found.
    auto face = apply(blinks_, grey);
    if (!face) return {};
    return {face->get_eye_blink_probability(EYE_SIDE_LEFT), face->get_eye_blink_probability(EYE_SIDE_RIGHT)};
  }

 private:
  // Preprocessing stages for one pipeline kind, with iris points only when iris is true. Each
  // caller then appends its own final stage with operator+.
  static recipes::Stages pipeline(PipelineType_enum kind, bool iris) {
    recipes::FaceOptions options;
    options.resources = ZOLVEX_ASSET_DIR;
    options.kind = kind;
    options.iris = iris;
    return recipes::preprocessing(options, true);
  }

  // The ZvImage_struct points at grey's own pixel buffer, so grey must stay alive until the
  // pipeline run ends. Returns null when the record holds zero faces or several.
  std::shared_ptr<AlgoProcessedData> apply(recipes::Stages& stages, const cv::Mat& grey) {
    ZvImage_struct image{static_cast<uint32_t>(grey.cols), static_cast<uint32_t>(grey.rows), grey.data,
                         ZV_IMAGE_FORMAT_Y8, 0.0};
    // Each call takes the next record id: 1 on the first call, 2 on the second, and so on.
    auto record = DataRecord::create_data_record(std::uint64_t{1}, static_cast<std::uint64_t>(++record_));
    // Focal length equals the image width and the principal point is the centre. For example, a
    // 640x480 frame gets f = 640 and centre (320, 240).
    ZvIntrinsics_struct camera = testing::pinhole(static_cast<float>(grey.cols), grey.cols / 2.f, grey.rows / 2.f);
    // pinhole takes only the focal length and the centre, so the image size is filled in here.
    camera.width = grey.cols;
    camera.height = grey.rows;
    record->set_image_data(0, ZV_IMAGE_FORMAT_Y8,
                           ImageData::create_image(&image, camera, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
    Pipeline::create_pipeline(stages)->apply(record);
    const auto faces = record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8);
    if (faces.size() != 1) return nullptr;
    return faces.begin()->second;
  }

  recipes::Stages pupils_;
  recipes::Stages blinks_;
  int record_ = 0;
};

class EyesOnPhotos : public ::testing::Test {
 protected:
  // Runs once, before any test of the suite builds an EyeStages, so all of them use the mesh
  // landmark back end.
  static void SetUpTestSuite() { ::setenv("ZLD_BACKEND", "mesh", 1); }
  void SetUp() override {
    // Machines without the mesh models report these tests as skipped, not failed.
    if (!zld::mesh_models_available()) GTEST_SKIP() << zld::real_backend_missing();
  }
};

TEST_F(EyesOnPhotos, PupilsNearTheIrisAndOpenEyesAreNotBlinks) {
  const auto paths = photos();
  ASSERT_GE(paths.size(), 12u);
  std::vector<double> distances;
  int eyes = 0, found = 0;
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const cv::Mat grey = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    EyeStages stages;  // fresh trackers: every photograph is a first frame
    const std::vector<Eye> result = stages.run(grey);
    ASSERT_EQ(result.size(), 2u) << "one face";
    for (EyeSide_enum side : kSides) {
      const Eye& e = result[side];
      ++eyes;
      EXPECT_LE(e.blink, 0.5f) << "an open eye, side " << side;
      // The pupil-to-iris distance measured in crop widths. For example, 3 px with a 40 px crop
      // gives 0.075, inside the 0.15 limit.
      const double distance = cv::norm(e.pupil - e.iris) / e.cropWidth;
      std::printf("%s side %d: pupil (%.1f, %.1f) confidence %.2f, iris (%.1f, %.1f), %.3f crop widths; blink %.3f\n",
                  path.filename().c_str(), side, e.pupil.x, e.pupil.y, e.confidence, e.iris.x, e.iris.y, distance,
                  e.blink);
      // Eyes with no pupil confidence still count in eyes, but they skip the distance check and
      // are left out of the statistics.
      if (e.confidence <= 0.f) continue;
      ++found;
      distances.push_back(distance);
      EXPECT_LE(distance, 0.15) << "side " << side;
    }
  }
  std::sort(distances.begin(), distances.end());
  // Index size/2 picks the upper of the two middle values when the count is even.
  std::printf("%zu faces, %d eyes, pupils found on %d; distance to the iris: median %.3f, max %.3f crop widths\n",
              paths.size(), eyes, found, distances.empty() ? 0.0 : distances[distances.size() / 2],
              distances.empty() ? 0.0 : distances.back());
  // For example, 12 photographs give 24 eyes, so pupils must be found on at least 21.6 of them,
  // which means 22.
  EXPECT_GE(found, 0.9 * eyes);
}

TEST_F(EyesOnPhotos, EyesPaintedShutAreBlinks) {
  std::vector<double> opened, painted;
  for (const fs::path& path : photos()) {
    SCOPED_TRACE(path.filename().string());
    cv::Mat grey = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    EyeStages stages;
    const std::vector<Eye> open = stages.run(grey);
    ASSERT_EQ(open.size(), 2u);
    // PaintShut draws over each eye's six contour points in grey itself, which is why grey is not
    // const in this test.
    for (const Eye& e : open) tarsin::tools::PaintShut(grey, e.lids);
    // A new EyeStages, so the painted frame is also read as a first frame, with no tracking
    // carried over from the open-eyed run.
    EyeStages fresh;
    const std::vector<float> shut = fresh.blinks(grey);
    ASSERT_EQ(shut.size(), 2u) << "the face is still found";
    for (EyeSide_enum side : kSides) {
      std::printf("%s side %d: blink open %.3f, shut %.3f\n", path.filename().c_str(), side, open[side].blink,
                  shut[side]);
      EXPECT_GT(shut[side], 0.5f) << "side " << side;
      opened.push_back(open[side].blink);
      painted.push_back(shut[side]);
    }
  }
  using tarsin::tools::percentile;
  // Percentile 1 gives the highest value and 0 the lowest, as the printed labels say.
  std::printf("blink probability of the open eyes: median %.3f, highest %.3f\n", percentile(opened, 0.5),
              percentile(opened, 1));
  std::printf("blink probability of the eyes painted shut: median %.3f, lowest %.3f\n", percentile(painted, 0.5),
              percentile(painted, 0));
}

// The photographs' eyes redrawn by zv_eye_variants at build time: light
// irises, squints, irises moved inside the eye and eyes painted shut. Each
// group of variants is held to the share of eyes it must read right (open:
// blink probability below 0.5; shut: above).
TEST_F(EyesOnPhotos, VariantsOfTheEyesReadAsTheyAre) {
  // EYE_VARIANTS_DIR is joined to the file name as adjacent string literals.
  std::ifstream in(EYE_VARIANTS_DIR "/variants.json");
  if (!in) GTEST_SKIP() << "no eye variants in " EYE_VARIANTS_DIR " (the build writes them with the mesh networks)";
  const nlohmann::json variants = nlohmann::json::parse(in);
  // Share of eyes each group must read right. Any group in the JSON without an entry here fails
  // the assertion below.
  const std::map<std::string, double> kShareRight = {{"light", 0.9}, {"squint", 0.9}, {"look", 0.95}, {"shut", 0.95}};
  struct Tally {
    int right = 0, eyes = 0;
  };
  std::map<std::string, Tally> tally;
  for (const nlohmann::json& v : variants) {
    const std::string file = v["file"].get<std::string>(), group = v["group"].get<std::string>();
    SCOPED_TRACE(file);
    ASSERT_TRUE(kShareRight.count(group)) << "a group without a target: " << group;
    const bool open = v["open"].get<bool>();
    const cv::Mat grey = cv::imread(EYE_VARIANTS_DIR "/" + file, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    EyeStages stages;
    const std::vector<float> blinks = stages.blinks(grey);
    Tally& t = tally[group];
    // Both eyes are counted before the face check. If a variant loses its face, its two eyes count
    // as read wrong.
    t.eyes += 2;
    if (blinks.size() != 2) {
      std::printf("%s: not one face\n", file.c_str());
      continue;
    }
    // The comparison adds 0 or 1. A value of exactly 0.5 counts as wrong for both open and shut
    // eyes.
    for (float blink : blinks) t.right += open ? blink < 0.5f : blink > 0.5f;
    std::printf("%s (%s): blink %.3f, %.3f\n", file.c_str(), open ? "open" : "shut", blinks[0], blinks[1]);
  }
  for (const auto& [group, share] : kShareRight) {
    // Indexing the map creates an empty tally for a group that no variant used, and the ASSERT_GT
    // then fails for that group.
    const Tally& t = tally[group];
    std::printf("%-6s %d of %d eyes read right\n", group.c_str(), t.right, t.eyes);
    ASSERT_GT(t.eyes, 0) << group;
    // For example, a share of 0.9 with 20 eyes needs at least 18 read right.
    EXPECT_GE(t.right, share * t.eyes) << group;
  }
}

}  // namespace
}  // namespace zolvex
