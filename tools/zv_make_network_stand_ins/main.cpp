// Writes the stand-in networks that take the place of the trained ones, as
// encrypted model files the library loads like any other:
//
//   zv_make_network_stand_ins <name> <output>
//   zv_make_network_stand_ins --list
//
// The eye networks are hand-set, not trained: their weights compute what
// the names say from the eye's geometry.
//   pupil_detector_segmentation  48x64 grey region (3:4, as the pupil stage
//                                cuts it, so the iris stays round): a dark
//                                disc minus its surrounding ring (weighted to
//                                its sides, where the sclera is) at the
//                                iris's scale plus a weak centre prior; the
//                                strongest response is the seed, spread into
//                                a disc (set back by the pull of the contrast
//                                equalisation) as the pupil logit.
//   blink_detector_model         32x32 grey eye: the same response (ring
//                                weighted to its sides) over the eye's mean
//                                grey, strongest near the centre, through a
//                                logistic: the eye's openness. A light iris
//                                or one half under the lid still answers
//                                through its pupil and edge ring.
//   estimation_model_a           64x64 BGR eyes, head position (mm) and
//                                rotation vector: the iris centre's offset
//                                from the centre of the eye's opening turns
//                                the eyeball from the head's forward axis;
//                                each eye's line of sight meets the camera's
//                                z = 0 plane; the mean of the two points in
//                                cm, x right and y down from the camera
//                                (gaze_network.cpp).
//   estimation_model_b           the same network (the class interface's
//                                default for face-detector type 0).
// The other networks follow simple formulas, so tests can predict them:
//   pupil_formula                (test only) 32x64, 1x1 convolution, logits
//                                (0, 8 - 0.1 x): pixels darker than 80.
//   blink_formula                (test only) mean of the 16x16 grey eye / 255.
//   gaze_formula                 (test only) (loc.x + 100 rot.x + mean(left)/255 + 0.5,
//                                 loc.y + 100 rot.y + mean(right)/255 - 0.5),
//                                16x16 BGR eyes.
//   estimation_model_ref         (test only) gaze_formula's inputs plus three
//                                references: representation (loc.x, loc.y,
//                                rot.x, rot.y); regression = the formula above;
//                                target = gt_1 + 10 gt_2 + 100 gt_3 + rep_1[0..1].
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gaze_network.h"
#include "model_builder.h"
#include "stand_in.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "tools/common/usage.h"

namespace {

using tflbuild::ModelBuilder;

constexpr int kEye = 16;
constexpr int kEyeValues = kEye * kEye * 3;
constexpr int kRepresentation = 4;

using stand_ins::metadata;
using stand_ins::StandIn;
using stand_ins::affine;
using stand_ins::global_max;

StandIn pupil_formula() {
  ModelBuilder b;
  int image = b.input("image", {1, 32, 64, 1});
  int filter = b.constant("filter", {2, 1, 1, 1}, {0.f, -0.1f});
  int bias = b.constant("bias", {2}, {0.f, 8.f});
  b.output(b.conv2d(image, filter, bias, tflbuild::Padding::VALID, 1, 1));
  return {b.finish(), metadata({"image"}, {"mask"})};
}

StandIn blink_formula() {
  ModelBuilder b;
  int eye = b.input("eye_left_img_square", {1, kEye, kEye, 1});
  int flat = b.reshape(eye, {1, kEye * kEye});
  int weights = b.constant("weights", {1, kEye * kEye}, std::vector<float>(kEye * kEye, 1.f / (kEye * kEye * 255.f)));
  b.output(b.fullyConnected(flat, weights, b.constant("bias", {1}, {0.f})));
  return {b.finish(), metadata({"eye_left_img_square"}, {"eye_open"})};
}

// ---------------------------------------------------------------- eye networks
//
// Sizes are fractions of the eye crop's width. The eye box is a quarter of
// the face box, so an iris (about 12 mm across) has a radius of about 0.13
// crop widths in the blink and gaze crops, whose face box has a margin, and
// about 0.18 in the pupil crops, whose face box has none. The disc stays a
// little inside the iris (lids cover its top and bottom); the ring reaches
// the sclera beside it and the lids above and below.
constexpr float kPupilDisc = 0.14f;
constexpr float kPupilRing = 0.24f;
constexpr float kBlinkDisc = 0.11f;
constexpr float kBlinkRing = 0.19f;
constexpr float kPupilSides = 0.5f;
constexpr float kBlinkSides = 0.5f;
// The disc the pupil seed spreads into: wide enough that its outline still
// has points for an ellipse fit on the smallest crops (about 24 px).
constexpr float kPupilRadius = 0.12f;

// Weights of "mean of the ring minus mean of the disc" centred on the kernel:
// positive where a dark disc sits on brighter surroundings. `sides` moves
// the ring's weight towards its left and right (0: even, 1: as cos^2), where
// an open eye shows sclera and a shut one the same lash line as inside.
// Both parts sum to 1 in size, so a uniform patch answers exactly 0.
std::vector<float> disc_minus_ring(int half, float disc, float ring, float sides) {
  const int size = 2 * half + 1;
  std::vector<float> w(static_cast<size_t>(size * size), 0.f);
  double inDisc = 0, inRing = 0;
  auto ringWeight = [&](int x, int y) {
    const double r2 = static_cast<double>(x * x + y * y);
    return (1.0 - sides) + sides * 2.0 * (x * x) / r2;
  };
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      const float r = std::hypot(static_cast<float>(x), static_cast<float>(y));
      if (r <= disc) inDisc += 1.0;
      else if (r <= ring) inRing += ringWeight(x, y);
    }
  }
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      const float r = std::hypot(static_cast<float>(x), static_cast<float>(y));
      float& v = w[static_cast<size_t>((y + half) * size + x + half)];
      if (r <= disc) v = static_cast<float>(-1.0 / inDisc);
      else if (r <= ring) v = static_cast<float>(ringWeight(x, y) / inRing);
    }
  }
  return w;
}

std::vector<float> filled_disc(int half, float radius) {
  const int size = 2 * half + 1;
  std::vector<float> w(static_cast<size_t>(size * size), 0.f);
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      if (std::hypot(static_cast<float>(x), static_cast<float>(y)) <= radius) {
        w[static_cast<size_t>((y + half) * size + x + half)] = 1.f;
      }
    }
  }
  return w;
}

// A penalty growing with the square of the distance from the centre, in
// fractions of the half width and half height, scaled by weight.
std::vector<float> centre_prior(int height, int width, float weightX, float weightY) {
  std::vector<float> p(static_cast<size_t>(height * width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float dx = (static_cast<float>(x) + 0.5f - width / 2.f) / (width / 2.f);
      const float dy = (static_cast<float>(y) + 0.5f - height / 2.f) / (height / 2.f);
      p[static_cast<size_t>(y * width + x)] = -(weightX * dx * dx + weightY * dy * dy);
    }
  }
  return p;
}

// Response to an iris-sized dark disc at every place of a one-channel image
// whose width is `width` crop widths' worth of pixels. The kernel only sees
// pixels inside the image (places closer to the border than the ring answer
// `outside`), so a border never looks like half a dark disc.
int iris_response(ModelBuilder& b, const std::string& name, int image, int width, float discRadius, float ringRadius,
                  float sides, float outside) {
  const float disc = discRadius * static_cast<float>(width);
  const float ring = ringRadius * static_cast<float>(width);
  const int half = static_cast<int>(std::ceil(ring));
  const int size = 2 * half + 1;
  int response = b.conv2d(image, b.constant(name + "_kernel", {1, size, size, 1}, disc_minus_ring(half, disc, ring, sides)),
                          b.constant(name + "_bias", {1}, {0.f}), tflbuild::Padding::VALID, 1, 1);
  return b.padV2(response, {0, 0, half, half, half, half, 0, 0}, outside);
}

// Sum of a one-channel map over a disc around every place.
int spread_disc(ModelBuilder& b, const std::string& name, int map, float radius) {
  const int half = static_cast<int>(std::ceil(radius));
  const int size = 2 * half + 1;
  return b.conv2d(map, b.constant(name, {1, size, size, 1}, filled_disc(half, radius)),
                  b.constant(name + "_bias", {1}, {0.f}), tflbuild::Padding::SAME, 1, 1);
}

constexpr int kPupilHeight = 48;
constexpr int kPupilWidth = 64;
constexpr float kPupilPrior = 50.f;   // grey levels lost at the region's side edge
constexpr float kPeakWidth = 0.05f;    // grey levels: in effect the best place alone
constexpr float kWindowRadius = 0.1f;  // crop widths around it that may seed
constexpr float kSeedSpread = 2.f;    // grey levels below the best that still seed
constexpr float kMinContrast = 4.f;    // below this best response there is no pupil
constexpr float kLogitScale = 16.f;
// Where the pupil disc sits relative to its seed, in network pixels (right,
// down). The contrast equalisation before the network centres each tile's
// mapping half a pixel right of and below the tile; with 8x8 tiles over an
// eye region a few dozen pixels wide that pulls a dark disc up and left, by
// an amount that depends on the eye: about 1.5 and 2.3 network pixels on
// rendered eyes (flat sclera, sensor noise), about 0.9 and 0.2 on the test
// photographs against the mesh's iris. The shift sits between the two.
constexpr float kPupilShiftX = 1.2f;
constexpr float kPupilShiftY = 1.3f;

// Sum of a one-channel map over a disc whose centre lies (dx, dy) from each
// place, every weight the share of its pixel the disc covers, so a shift of
// a fraction of a pixel still moves the result.
int spread_shifted_disc(ModelBuilder& b, const std::string& name, int map, float radius, float dx, float dy) {
  const int half = static_cast<int>(std::ceil(radius + std::max(std::abs(dx), std::abs(dy)))) + 1;
  const int size = 2 * half + 1;
  constexpr int kSub = 8;
  std::vector<float> w(static_cast<size_t>(size * size), 0.f);
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      int covered = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // The kernel reads the map at place + (x, y): weights around
          // -(dx, dy) carry a seed at s to the places around s + (dx, dy).
          const float px = static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSub - 0.5f + dx;
          const float py = static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSub - 0.5f + dy;
          if (std::hypot(px, py) <= radius) ++covered;
        }
      }
      w[static_cast<size_t>((y + half) * size + x + half)] = static_cast<float>(covered) / (kSub * kSub);
    }
  }
  return b.conv2d(map, b.constant(name, {1, size, size, 1}, w), b.constant(name + "_bias", {1}, {0.f}),
                  tflbuild::Padding::SAME, 1, 1);
}

StandIn pupil() {
  ModelBuilder b;
  int image = b.input("image", {1, kPupilHeight, kPupilWidth, 1});
  int response = iris_response(b, "iris", image, kPupilWidth, kPupilDisc, kPupilRing, kPupilSides, -1000.f);
  int scored = b.binary(tflbuild::BuiltinOperator::ADD, response,
                        b.constant("prior", {1, kPupilHeight, kPupilWidth, 1},
                                   centre_prior(kPupilHeight, kPupilWidth, kPupilPrior, kPupilPrior)));
  int best = global_max(b, scored);
  // Only the neighbourhood of the single best place competes further, so a
  // second dark spot as strong (a brow, a lash line) cannot split the seed.
  int below = b.binary(tflbuild::BuiltinOperator::SUB, scored, best);
  int peak = affine(b, "peak", below, 1.f / kPeakWidth, 1.f, tflbuild::Act::RELU);
  int near = b.unary(tflbuild::BuiltinOperator::RELU_N1_TO_1, spread_disc(b, "window", peak, kWindowRadius * kPupilWidth));
  int kept = b.binary(tflbuild::BuiltinOperator::ADD, below, affine(b, "keep", near, 1000.f, -1000.f));
  // Seed weight 1 at the best place, falling to 0 kSeedSpread below it: a
  // flat top spreads over its width and moves the centre by sub-pixels.
  int seed = affine(b, "seed", kept, 1.f / kSeedSpread, 1.f, tflbuild::Act::RELU);
  int spread = spread_shifted_disc(b, "disc", seed, kPupilRadius * kPupilWidth, kPupilShiftX, kPupilShiftY);
  // Share of the seed within a pupil radius: above one half inside the disc.
  int share = b.binary(tflbuild::BuiltinOperator::DIV, spread, b.sum(seed, {1, 2}, true));
  int inside = affine(b, "inside", share, 1.f, -0.5f);
  // No dark disc anywhere: every pixel is background.
  int found = affine(b, "found", best, 1.f / kMinContrast, -1.f);
  int margin = b.binary(tflbuild::BuiltinOperator::MINIMUM, inside, found);
  int logits = b.conv2d(margin, b.constant("logits", {2, 1, 1, 1}, {0.f, kLogitScale}),
                        b.constant("logits_bias", {2}, {0.f, 0.f}), tflbuild::Padding::VALID, 1, 1);
  b.output(logits);
  return {b.finish(), metadata({"image"}, {"mask"})};
}

constexpr int kBlinkSize = 32;
// Relative contrast lost at the crop's side edge and at its top and bottom:
// eye corners, brows and the shadows of deep-set eyes lie there, and would
// read as an iris once less contrast counts as open.
constexpr float kBlinkPriorX = 0.5f;
constexpr float kBlinkPriorY = 2.f;
// Relative contrast of a half-open eye. A light iris keeps only its pupil
// and its darker edge ring against the sclera, and an iris half under the
// lid or turned to a corner shows less of itself: they answer about half
// of what a dark iris does.
constexpr float kOpenContrast = 0.085f;
constexpr float kOpenSlope = 40.f;

StandIn blink() {
  ModelBuilder b;
  int eye = b.input("eye_left_img_square", {1, kBlinkSize, kBlinkSize, 1});
  int response = iris_response(b, "iris", eye, kBlinkSize, kBlinkDisc, kBlinkRing, kBlinkSides, -1000.f);
  // Contrast relative to the eye's own brightness, so light and skin tone
  // do not move the answer; the offset keeps a black crop finite.
  int level = affine(b, "level", b.mean(eye, {1, 2}, true), 1.f, 16.f);
  int relative = b.binary(tflbuild::BuiltinOperator::DIV, response, level);
  int scored = b.binary(tflbuild::BuiltinOperator::ADD, relative,
                        b.constant("prior", {1, kBlinkSize, kBlinkSize, 1},
                                   centre_prior(kBlinkSize, kBlinkSize, kBlinkPriorX, kBlinkPriorY)));
  int best = b.reshape(global_max(b, scored), {1, 1});
  int open = b.fullyConnected(best, b.constant("open_w", {1, 1}, {kOpenSlope}),
                              b.constant("open_b", {1}, {-kOpenSlope * kOpenContrast}));
  b.output(b.unary(tflbuild::BuiltinOperator::LOGISTIC, open));
  return {b.finish(), metadata({"eye_left_img_square"}, {"eye_open"})};
}

// Rows of a fully connected layer over a concatenation: each term puts a
// coefficient on one span of the concatenated vector.
struct Term {
  int row;
  int start;
  int count;
  float weight;
};

int dense(ModelBuilder& b, const std::string& name, int in, int rows, int columns, const std::vector<Term>& terms,
          std::vector<float> bias) {
  std::vector<float> w(static_cast<size_t>(rows * columns), 0.f);
  for (const Term& t : terms) {
    for (int i = 0; i < t.count; ++i) w[static_cast<size_t>(t.row * columns + t.start + i)] = t.weight;
  }
  return b.fullyConnected(in, b.constant(name + "_w", {rows, columns}, w),
                          b.constant(name + "_b", {rows}, std::move(bias)));
}

struct GazeInputs {
  int left, right, location, rotation;
  std::vector<int> parts;  // location, rotation, flattened left, flattened right
};

GazeInputs gaze_inputs(ModelBuilder& b) {
  GazeInputs g{};
  g.left = b.input("eye_left_img_square", {1, kEye, kEye, 3});
  g.right = b.input("eye_right_img_square", {1, kEye, kEye, 3});
  g.location = b.input("face_location", {1, 3});
  g.rotation = b.input("face_rotation", {1, 3});
  g.parts = {g.location, g.rotation, b.reshape(g.left, {1, kEyeValues}), b.reshape(g.right, {1, kEyeValues})};
  return g;
}

const std::vector<Term> kRegression = {{0, 0, 1, 1.f}, {0, 3, 1, 100.f}, {0, 6, kEyeValues, 1.f / (kEyeValues * 255.f)},
                                       {1, 1, 1, 1.f}, {1, 4, 1, 100.f},
                                       {1, 6 + kEyeValues, kEyeValues, 1.f / (kEyeValues * 255.f)}};
const std::vector<std::string> kGazeInputs = {"eye_left_img_square", "eye_right_img_square", "face_location",
                                              "face_rotation"};

StandIn gaze_formula() {
  ModelBuilder b;
  GazeInputs g = gaze_inputs(b);
  int all = b.concat(g.parts, 1);
  b.output(dense(b, "gaze", all, 2, 6 + 2 * kEyeValues, kRegression, {0.5f, -0.5f}));
  return {b.finish(), metadata(kGazeInputs, {"network_prediction"})};
}

StandIn gaze_references() {
  ModelBuilder b;
  GazeInputs g = gaze_inputs(b);
  std::vector<std::string> inputs = kGazeInputs;
  std::vector<int> parts = g.parts;
  for (int r = 1; r <= 3; ++r) {
    std::string name = "ref_ground_truth_" + std::to_string(r);
    parts.push_back(b.input(name, {1, 2}));
    inputs.push_back(name);
  }
  for (int r = 1; r <= 3; ++r) {
    std::string name = "ref_representation_" + std::to_string(r);
    parts.push_back(b.input(name, {1, kRepresentation}));
    inputs.push_back(name);
  }
  const int columns = 6 + 2 * kEyeValues + 6 + 3 * kRepresentation;
  const int gt = 6 + 2 * kEyeValues;
  const int rep1 = gt + 6;
  int all = b.concat(parts, 1);
  b.output(dense(b, "regression", all, 2, columns, kRegression, {0.5f, -0.5f}));
  b.output(dense(b, "target", all, 2, columns,
                 {{0, gt, 1, 1.f}, {0, gt + 2, 1, 10.f}, {0, gt + 4, 1, 100.f}, {0, rep1, 1, 1.f},
                  {1, gt + 1, 1, 1.f}, {1, gt + 3, 1, 10.f}, {1, gt + 5, 1, 100.f}, {1, rep1 + 1, 1, 1.f}},
                 {0.f, 0.f}));
  b.output(dense(b, "representation", all, kRepresentation, columns,
                 {{0, 0, 1, 1.f}, {1, 1, 1, 1.f}, {2, 3, 1, 1.f}, {3, 4, 1, 1.f}}, {0.f, 0.f, 0.f, 0.f}));
  return {b.finish(), metadata(inputs, {"prediction_target_regression_diff_ground_truth",
                                        "prediction_target_diff_ground_truth",
                                        "prediction_target_frame_representation"})};
}

const std::map<std::string, std::function<StandIn()>> kStandIns = {
    {"pupil_detector_segmentation", pupil}, {"blink_detector_model", blink},
    {"pupil_formula", pupil_formula},       {"blink_formula", blink_formula},
    {"gaze_formula", gaze_formula},         {"estimation_model_a", stand_ins::gaze},
    {"estimation_model_b", stand_ins::gaze}, {"estimation_model_ref", gaze_references},
};

}  // namespace

constexpr char kUsage[] =
    "usage: zv_make_network_stand_ins <name> <output> | --list\n"
    "Writes the packed stand-in network of that name; --list names them.\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  if (argc > 2 && std::string(argv[1]) == "--list") {
    tarsin::tools::RejectArguments(kUsage, "--list takes no other argument");
  }
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, make] : kStandIns) std::cout << name << "\n";
    return 0;
  }
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc != 3) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "2"));
  }
  auto it = kStandIns.find(argv[1]);
  if (it == kStandIns.end()) {
    std::cerr << "zv_make_network_stand_ins: unknown network " << argv[1] << " (see --list)\n";
    return 1;
  }
  try {
    StandIn s = it->second();
    auto packed = zolvex::dl_assessment::pack_model_file(s.metadata.dump(), std::vector<char>(s.model.begin(), s.model.end()));
    tflbuild::writeFile(argv[2], std::vector<uint8_t>(packed.begin(), packed.end()));
  } catch (const std::exception& e) {
    std::cerr << "zv_make_network_stand_ins: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
