// The shipped gaze network, hand-set from eye geometry.
#include "gaze_network.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model_builder.h"

namespace stand_ins {

namespace {

using tflbuild::ModelBuilder;

const std::vector<std::string> kGazeInputs = {"eye_left_img_square", "eye_right_img_square", "face_location",
                                              "face_rotation"};

// The gaze network works in the camera's frame (mm; x right, y down, z
// forward), the frame of the head pose. The display lies in the z = 0 plane
// with its axes along the camera's, so the point where a line of sight meets
// that plane, in cm, is the gaze point relative to the camera: the
// applications subtract the display corner's place in the same frame.
//
// The eye: a sphere whose iris centre lies kIrisDepth in front of its centre;
// looking along the head's forward axis, the iris centre is the midpoint of
// the eye corners, which is about the centre of the eye's opening between
// the lids. The iris's offset from that centre, over kIrisDepth, is how far
// the eye has turned from the forward axis. The eye images are the eye
// crops resized to kGazeEye pixels a side (BGR); the crop is cut on whole
// pixels around the corners' midpoint, so the network finds the opening
// itself rather than trust the image's centre.
constexpr int kGazeEye = 64;
constexpr float kIrisPeakDepth = 0.5f;  // relative contrast below the best that still counts
// The disc around the coarse iris centre whose dark pixels place the iris
// (crop widths: full weight, none), and the share of the skin's grey below
// which a pixel counts as dark.
constexpr float kIrisDiscFull = 0.2f;
constexpr float kIrisDiscEnd = 0.24f;
constexpr float kIrisDarkShare = 0.85f;
// The iris's edge, in crop widths (an iris of 6 mm radius is about 0.147 of
// the crop): dark inside from kGazeHole to kGazeEdgeRadius, bright outside
// to kGazeOuter; the pupil inside the hole does not count. kGazeSides moves
// the weight to the edge's left and right, where the sclera is; the lids
// cover the top and bottom.
constexpr float kGazeHole = 0.11f;
constexpr float kGazeEdgeRadius = 0.15f;
constexpr float kGazeOuter = 0.19f;
constexpr float kGazeSides = 0.8f;
constexpr float kGazeReach = 0.2f;      // crop widths from the centre the iris may reach unhindered
constexpr float kGazeEdge = 8.f;        // relative contrast lost at the crop's edge
constexpr float kGazeLevel = 8.f;       // grey levels: keeps the relative contrast of a flat crop finite
constexpr double kEyeballMm = 12.0;
constexpr double kIrisMm = 6.0;
const float kIrisDepth = static_cast<float>(std::sqrt(kEyeballMm * kEyeballMm - kIrisMm * kIrisMm));
// The eye box is a quarter of the face box, which is the landmarks' extent
// grown by 0.13 on each side: its side is this share of the face's width.
constexpr float kEyeBoxShare = 0.25f * (1.f + 2.f * 0.13f);
// Points of the generic face model (mm, nose tip at the origin, x right,
// y down, z away from the camera): the eye-corner midpoints of sides 0 and 1,
// and the points that can bound the face's width in the image: the jaw
// (landmarks 0-16) and the brows' outer ends (17, 26), nearer the camera.
constexpr float kEyeCentres[2][3] = {{-32.5f, -35.f, 27.5f}, {32.5f, -35.f, 27.5f}};
constexpr float kOutline[19][3] = {{-70, -30, 80}, {-69, -10, 78}, {-66, 10, 72},  {-61, 28, 64}, {-54, 44, 55},
                                   {-45, 57, 46},  {-34, 67, 38},  {-18, 74, 30},  {0, 76, 27},   {18, 74, 30},
                                   {34, 67, 38},   {45, 57, 46},   {54, 44, 55},   {61, 28, 64},  {66, 10, 72},
                                   {69, -10, 78},  {70, -30, 80},  {-55, -52, 22}, {55, -52, 22}};
// A line of sight almost along the display stays finite: its part towards
// the display is kept at least this share of its length.
constexpr float kMinTowards = 0.1f;
// The eye's opening (sclera and iris between the lids) is told from the skin
// around it by its contrast to the skin's grey, relative to that grey: none
// below kOpeningFrom, full from kOpeningFrom + kOpeningRamp. The skin's grey
// is the mean of a band below the eye. The opening's centre is sought
// inside a window that reaches past the eye corners but stops short of the
// brows.
constexpr int kGrid = kGazeEye / 2;
constexpr int kStep = kGazeEye / kGrid;
constexpr float kOpeningShareY = 0.1f;
constexpr float kOpeningFrom = 0.06f;
constexpr float kOpeningRamp = 0.3f;
constexpr float kSkinBandTop = 0.2f;     // crop widths below the crop's centre
constexpr float kSkinBandBottom = 0.34f;
constexpr float kSkinBandHalfWidth = 0.3f;
bool in_skin_band(float x, float y) { return y >= kSkinBandTop && y <= kSkinBandBottom && std::abs(x) <= kSkinBandHalfWidth; }
constexpr float kWindowFlatX = 0.4f;  // crop widths from the centre: full weight
constexpr float kWindowEndX = 0.5f;   // no weight
constexpr float kWindowFlatY = 0.18f;
constexpr float kWindowEndY = 0.28f;

// "Mean of the ring minus mean of the annulus inside it" centred on the
// kernel: the contrast across a circle of radius `edge` (pixels), dark inside.
// Where lids cover the circle both sides see the lid and add nothing, so an
// iris cut by a lid or an eye corner is still centred by its visible edge.
// Each tap takes the share of its area in each band, so that the response
// moves smoothly with the iris when the bands are only a pixel or two wide.
std::vector<float> edge_ring(int half, float inner, float edge, float outer, float sides) {
  constexpr int kSub = 8;
  const int size = 2 * half + 1;
  std::vector<double> in(static_cast<size_t>(size * size), 0.0), out(in.size(), 0.0);
  double inSum = 0, outSum = 0;
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      // Weight towards the circle's left and right (0: even, 1: as cos^2).
      const double w =
          (1.0 - sides) + sides * 2.0 * (x * x) / std::max(1.0, static_cast<double>(x * x + y * y));
      const size_t i = static_cast<size_t>((y + half) * size + x + half);
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double r = std::hypot(x + (sx + 0.5) / kSub - 0.5, y + (sy + 0.5) / kSub - 0.5);
          if (r > inner && r <= edge) in[i] += w;
          else if (r > edge && r <= outer) out[i] += w;
        }
      }
      inSum += in[i];
      outSum += out[i];
    }
  }
  std::vector<float> k(in.size());
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<float>(out[i] / outSum - in[i] / inSum);
  return k;
}

int scalar(ModelBuilder& b, const std::string& name, float v) { return b.constant(name, {1}, {v}); }

int times(ModelBuilder& b, const std::string& name, int in, float k) {
  return b.binary(tflbuild::BuiltinOperator::MUL, in, scalar(b, name, k));
}

int slice2(ModelBuilder& b, int in, int row0, int row1, int col0, int col1) {
  return b.stridedSlice(in, {row0, col0}, {row1, col1}, {1, 1});
}

// The centre of a one-channel map's peak per batch entry, to a fraction of
// a pixel: the mean place of the map's values above (peak - depth), each
// weighted by how far it rises above that level, {batch, 2} (x, y) in pixels
// from the map's centre. A peak a pixel or two wide is not drawn to the
// grid, as a soft arg-max sharp enough to ignore the rest of the map is.
int peak_centre(ModelBuilder& b, const std::string& name, int map, float depth) {
  using tflbuild::BuiltinOperator;
  const tflbuild::Shape s = b.shape(map);
  const int h = s[1], w = s[2];
  int above = b.binary(BuiltinOperator::SUB, map, global_max(b, map));
  int weights = b.reshape(b.binary(BuiltinOperator::ADD, above, scalar(b, name + "_depth", depth), tflbuild::Act::RELU),
                          {s[0], h * w});
  std::vector<float> moments(static_cast<size_t>(3 * h * w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      moments[i] = 1.f;
      moments[static_cast<size_t>(h * w) + i] = static_cast<float>(x) - (w - 1) / 2.f;
      moments[static_cast<size_t>(2 * h * w) + i] = static_cast<float>(y) - (h - 1) / 2.f;
    }
  }
  int sums = b.fullyConnected(weights, b.constant(name + "_moments", {3, h * w}, moments),
                              b.constant(name + "_moments_b", {3}, {1e-6f, 0.f, 0.f}));
  return b.binary(BuiltinOperator::DIV, slice2(b, sums, 0, s[0], 1, 3), slice2(b, sums, 0, s[0], 0, 1));
}

// No penalty within `reach` crop widths of the centre, then growing with the
// square of the distance to `edge` at the crop's side.
std::vector<float> reach_prior(int size, float reach, float edge) {
  std::vector<float> p(static_cast<size_t>(size * size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float r = std::hypot(x - (size - 1) / 2.f, y - (size - 1) / 2.f) / static_cast<float>(size);
      const float beyond = std::max(0.f, r - reach) / (0.5f - reach);
      p[static_cast<size_t>(y * size + x)] = -edge * beyond * beyond;
    }
  }
  return p;
}

// Grey of BGR eyes, as the library turns colour into grey.
int grey_of(ModelBuilder& b, int bgr) {
  return b.conv2d(bgr, b.constant("grey_w", {1, 1, 1, 3}, {0.114f, 0.587f, 0.299f}), b.constant("grey_b", {1}, {0.f}),
                  tflbuild::Padding::VALID, 1, 1);
}

// The eyes on a grid of kGrid pixels a side (each the mean of a square of
// network pixels), {batch, kGrid * kGrid}, row by row.
int eye_grid(ModelBuilder& b, int grey) {
  const int batch = b.shape(grey)[0];
  return b.reshape(b.averagePool(grey, kStep, kStep, kStep, kStep, tflbuild::Padding::VALID), {batch, kGrid * kGrid});
}

// Crop widths from the crop's centre to the centre of grid pixel i.
float across(int i) { return (static_cast<float>(i) - (kGrid - 1) / 2.f) / kGrid; }

// Constant {1, kGrid * kGrid} of a function of each grid pixel's place
// (crop widths from the centre, x right, y down).
int grid_constant(ModelBuilder& b, const std::string& name, const std::function<float(float, float)>& f) {
  std::vector<float> v(static_cast<size_t>(kGrid * kGrid));
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) v[static_cast<size_t>(y * kGrid + x)] = f(across(x), across(y));
  }
  return b.constant(name, {1, kGrid * kGrid}, v);
}

// Weighted mean place of a {batch, kGrid * kGrid} map of weights, {batch, 2}
// in network pixels from the image's centre; `window` (a function of the
// place) multiplies the weights. No weight at all gives the centre.
int weighted_place(ModelBuilder& b, const std::string& name, int weights, const std::function<float(float, float)>& window) {
  using tflbuild::BuiltinOperator;
  const int batch = b.shape(weights)[0];
  std::vector<float> sums(static_cast<size_t>(3 * kGrid * kGrid));
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      const float w = window(across(x), across(y));
      const size_t i = static_cast<size_t>(y * kGrid + x);
      sums[i] = w;
      sums[static_cast<size_t>(kGrid * kGrid) + i] = w * across(x) * kGazeEye;
      sums[static_cast<size_t>(2 * kGrid * kGrid) + i] = w * across(y) * kGazeEye;
    }
  }
  int moments = b.fullyConnected(weights, b.constant(name + "_moments", {3, kGrid * kGrid}, sums),
                                 b.constant(name + "_moments_b", {3}, {1e-6f, 0.f, 0.f}));
  return b.binary(BuiltinOperator::DIV, slice2(b, moments, 0, batch, 1, 3), slice2(b, moments, 0, batch, 0, 1));
}

// The skin's grey, {batch, 1}: the mean of a band below the eye.
int skin_level(ModelBuilder& b, int grid) {
  int band = 0;
  for (int y = 0; y < kGrid; ++y)
    for (int x = 0; x < kGrid; ++x) band += in_skin_band(across(x), across(y));
  const float share = 1.f / static_cast<float>(band);
  return b.fullyConnected(grid, grid_constant(b, "skin_w", [&](float x, float y) { return in_skin_band(x, y) * share; }),
                          b.constant("skin_b", {1}, {0.f}));
}

// Each eye's iris centre, {batch, 2}: network pixels from the image's
// centre. The strongest response to the iris's edge finds it to a grid
// pixel or so; across, the mean place of the pixels darker than the skin,
// in a disc a little larger than the iris around that point, gives its
// centre to a fraction of a pixel.
int iris_centre(ModelBuilder& b, int grey, int grid, int skin) {
  using tflbuild::BuiltinOperator;
  constexpr int n = kGrid;
  const int batch = b.shape(grey)[0];
  // Each grid pixel averages twice its own width, so the peak is smooth.
  int image = b.averagePool(grey, 2 * kStep, 2 * kStep, kStep, kStep, tflbuild::Padding::SAME);
  const int half = static_cast<int>(std::ceil(kGazeOuter * n));
  int response = b.padV2(
      b.conv2d(image,
               b.constant("iris_kernel", {1, 2 * half + 1, 2 * half + 1, 1},
                          edge_ring(half, kGazeHole * n, kGazeEdgeRadius * n, kGazeOuter * n, kGazeSides)),
               b.constant("iris_bias", {1}, {0.f}), tflbuild::Padding::VALID, 1, 1),
      {0, 0, half, half, half, half, 0, 0}, -1000.f);
  // Relative to the best contrast, so that the peak's width does not follow
  // the light.
  int level =
      affine(b, "level", affine(b, "floor", global_max(b, response), 1.f, 0.f, tflbuild::Act::RELU), 1.f, kGazeLevel);
  int relative = b.binary(BuiltinOperator::DIV, response, level);
  int scored = b.binary(BuiltinOperator::ADD, relative,
                        b.constant("prior", {1, n, n, 1}, reach_prior(n, kGazeReach, kGazeEdge)));
  int coarse = times(b, "iris_coarse_px", peak_centre(b, "iris_coarse", scored, kIrisPeakDepth),
                     static_cast<float>(kStep));  // {batch, 2}, network pixels

  // Distance of every grid pixel from the coarse centre, in crop widths.
  const float toWidths = 1.f / kGazeEye;
  int dx = b.binary(BuiltinOperator::SUB, grid_constant(b, "grid_x", [](float x, float) { return x; }),
                    times(b, "coarse_x", slice2(b, coarse, 0, batch, 0, 1), toWidths));
  int dy = b.binary(BuiltinOperator::SUB, grid_constant(b, "grid_y", [](float, float y) { return y; }),
                    times(b, "coarse_y", slice2(b, coarse, 0, batch, 1, 2), toWidths));
  int distance = b.unary(BuiltinOperator::SQRT,
                         b.binary(BuiltinOperator::ADD, b.binary(BuiltinOperator::MUL, dx, dx),
                                  b.binary(BuiltinOperator::ADD, b.binary(BuiltinOperator::MUL, dy, dy),
                                           scalar(b, "iris_tiny", 1e-8f))));
  // Full weight up to kIrisDiscFull, none from kIrisDiscEnd.
  int disc = b.binary(BuiltinOperator::MINIMUM,
                      b.binary(BuiltinOperator::ADD, times(b, "disc_slope", distance, -1.f / (kIrisDiscEnd - kIrisDiscFull)),
                               scalar(b, "disc_offset", kIrisDiscEnd / (kIrisDiscEnd - kIrisDiscFull)),
                               tflbuild::Act::RELU),
                      scalar(b, "disc_full", 1.f));
  // Darkness below a share of the skin's grey: iris and pupil, not skin.
  int dark = b.binary(BuiltinOperator::SUB, times(b, "dark_level", skin, kIrisDarkShare), grid, tflbuild::Act::RELU);
  int weights = b.binary(BuiltinOperator::MUL, disc, dark);
  int fine = weighted_place(b, "iris_dark", weights, [](float, float) { return 1.f; });
  // Across, the dark pixels place the iris best; up and down the lids cover
  // its top and bottom and hold their centre back, where the edge's response
  // still sees the iris's sides.
  return b.concat({slice2(b, fine, 0, batch, 0, 1), slice2(b, coarse, 0, batch, 1, 2)}, 1);
}

// Each eye's opening centre, {batch, 2}: network pixels from the image's
// centre, the mean place of the pixels that stand out from the skin. The
// eye box is cut on whole pixels around the eye corners' midpoint, so the
// image's own centre may miss that midpoint by a pixel or two of the crop;
// the opening keeps its place on the face. Its centre moves little with the
// iris, which stands out as the sclera does.
int opening_centre(ModelBuilder& b, int grid, int skin) {
  using tflbuild::BuiltinOperator;
  int contrast = b.binary(BuiltinOperator::DIV, b.unary(BuiltinOperator::ABS, b.binary(BuiltinOperator::SUB, grid, skin)),
                          b.binary(BuiltinOperator::ADD, skin, scalar(b, "skin_floor", kGazeLevel)));
  int ramp = b.binary(BuiltinOperator::ADD, times(b, "opening_slope", contrast, 1.f / kOpeningRamp),
                      scalar(b, "opening_offset", -kOpeningFrom / kOpeningRamp), tflbuild::Act::RELU);
  int opening = b.binary(BuiltinOperator::MINIMUM, ramp, scalar(b, "opening_full", 1.f));
  auto window = [](float r, float flat, float end) { return std::clamp((end - std::abs(r)) / (end - flat), 0.f, 1.f); };
  return weighted_place(b, "opening", opening, [&](float x, float y) {
    return window(x, kWindowFlatX, kWindowEndX) * window(y, kWindowFlatY, kWindowEndY);
  });
}

// Rotation matrix of a rotation vector v (angle |v|), row-major {1, 9}:
// cos a I + (1 - cos a) / a^2 v v' + sin a / a [v]x, with the middle factor
// as 2 (sin(a/2) / a)^2 so that a small angle loses nothing.
int rotation_matrix(ModelBuilder& b, int v) {
  using tflbuild::BuiltinOperator;
  int angle2 = b.sum(b.binary(BuiltinOperator::MUL, v, v), {1}, true);
  int angle = b.unary(BuiltinOperator::SQRT, b.binary(BuiltinOperator::ADD, angle2, scalar(b, "rot_tiny", 1e-12f)));
  int sinc = b.binary(BuiltinOperator::DIV, b.unary(BuiltinOperator::SIN, angle), angle);
  int half = times(b, "rot_half", angle, 0.5f);
  int halfSinc = b.binary(BuiltinOperator::DIV, b.unary(BuiltinOperator::SIN, half), half);
  int outerWeight = times(b, "rot_outer_k", b.binary(BuiltinOperator::MUL, halfSinc, halfSinc), 0.5f);
  int outer = b.reshape(b.binary(BuiltinOperator::MUL, b.reshape(v, {3, 1}), b.reshape(v, {1, 3})), {1, 9});
  // [v]x row-major: (0, -z, y; z, 0, -x; -y, x, 0).
  std::vector<float> cross(27, 0.f);
  auto put = [&](int entry, int component, float sign) { cross[static_cast<size_t>(entry * 3 + component)] = sign; };
  put(1, 2, -1), put(2, 1, 1), put(3, 2, 1), put(5, 0, -1), put(6, 1, -1), put(7, 0, 1);
  int skew = b.fullyConnected(v, b.constant("rot_cross", {9, 3}, cross),
                              b.constant("rot_cross_bias", {9}, std::vector<float>(9, 0.f)));
  int identity = b.constant("rot_identity", {1, 9}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  int r = b.binary(BuiltinOperator::MUL, b.unary(BuiltinOperator::COS, angle), identity);
  r = b.binary(BuiltinOperator::ADD, r, b.binary(BuiltinOperator::MUL, outerWeight, outer));
  return b.binary(BuiltinOperator::ADD, r, b.binary(BuiltinOperator::MUL, sinc, skew));
}

}  // namespace

StandIn gaze() {
  using tflbuild::BuiltinOperator;
  ModelBuilder b;
  int left = b.input("eye_left_img_square", {1, kGazeEye, kGazeEye, 3});
  int right = b.input("eye_right_img_square", {1, kGazeEye, kGazeEye, 3});
  int location = b.input("face_location", {1, 3});
  int rotation = b.input("face_rotation", {1, 3});

  // Both eyes as one batch of two, grey; the iris's offset from the
  // opening's centre, network pixels.
  int eyes = grey_of(b, b.concat({left, right}, 0));
  int grid = eye_grid(b, eyes);
  int skin = skin_level(b, grid);
  // The lids ride on the eye, so the opening rises and falls with the iris:
  // up and down the iris is measured mostly from the crop's centre (the
  // corners' midpoint, which stays), across from the opening's.
  int opening = b.binary(BuiltinOperator::MUL, opening_centre(b, grid, skin),
                         b.constant("opening_share", {1, 2}, {1.f, kOpeningShareY}));
  int offset = b.binary(BuiltinOperator::SUB, iris_centre(b, eyes, grid, skin), opening);

  // Head: the eye centres and the forward axis in the camera frame.
  int pose = b.concat({rotation_matrix(b, rotation), location}, 1);  // {1, 12}: R row-major, t
  // Rows of R p + t for model points p.
  auto posed = [](std::vector<float>& w, int row, int axis, const float* p) {
    for (int j = 0; j < 3; ++j) w[static_cast<size_t>(row * 12 + 3 * axis + j)] = p[j];
    w[static_cast<size_t>(row * 12 + 9 + axis)] = 1.f;
  };
  std::vector<float> place(9 * 12, 0.f);
  for (int e = 0; e < 2; ++e) {
    for (int i = 0; i < 3; ++i) posed(place, 3 * e + i, i, kEyeCentres[e]);
  }
  for (int i = 0; i < 3; ++i) place[static_cast<size_t>((6 + i) * 12 + 3 * i + 2)] = -1.f;  // R (0, 0, -1)
  int head = b.fullyConnected(pose, b.constant("head_points", {9, 12}, place),
                              b.constant("head_bias", {9}, std::vector<float>(9, 0.f)));
  int centres = b.reshape(slice2(b, head, 0, 1, 0, 6), {2, 3});
  int forward = slice2(b, head, 0, 1, 6, 9);

  // Millimetres per network pixel at each eye: the eye box spans a share of
  // the face's width in the image (x / z of the posed outline, from its
  // leftmost to its rightmost point), at the eye's depth.
  constexpr int kPoints = 19;
  std::vector<float> outlineX(kPoints * 12, 0.f), outlineZ(kPoints * 12, 0.f);
  for (int k = 0; k < kPoints; ++k) {
    posed(outlineX, k, 0, kOutline[k]);
    posed(outlineZ, k, 2, kOutline[k]);
  }
  const std::vector<float> noBias(kPoints, 0.f);
  int xs = b.fullyConnected(pose, b.constant("outline_x", {kPoints, 12}, outlineX),
                            b.constant("outline_x_bias", {kPoints}, noBias));
  int zs = b.fullyConnected(pose, b.constant("outline_z", {kPoints, 12}, outlineZ),
                            b.constant("outline_z_bias", {kPoints}, noBias));
  int image = b.reshape(
      b.binary(BuiltinOperator::DIV, xs, b.binary(BuiltinOperator::MAXIMUM, zs, scalar(b, "outline_min_depth", 1.f))),
      {1, 1, kPoints, 1});
  int rightmost = b.maxPool(image, 1, kPoints, 1, 1, tflbuild::Padding::VALID);
  int leftmost = b.unary(BuiltinOperator::NEG,
                         b.maxPool(b.unary(BuiltinOperator::NEG, image), 1, kPoints, 1, 1, tflbuild::Padding::VALID));
  int perPixel = b.reshape(
      times(b, "crop_share", b.binary(BuiltinOperator::SUB, rightmost, leftmost), kEyeBoxShare / kGazeEye), {1, 1});
  int eyeDepth = slice2(b, centres, 0, 2, 2, 3);
  int shift = b.binary(BuiltinOperator::MUL, offset, b.binary(BuiltinOperator::MUL, eyeDepth, perPixel));  // {2, 2} mm

  // Each eye's line of sight: the forward axis turned by the iris's shift.
  int sight =
      b.binary(BuiltinOperator::ADD, slice2(b, forward, 0, 1, 0, 2), times(b, "per_depth", shift, 1.f / kIrisDepth));
  int across = b.sum(b.binary(BuiltinOperator::MUL, sight, sight), {1}, true);
  int towards =
      b.unary(BuiltinOperator::NEG,
              b.unary(BuiltinOperator::SQRT,
                      b.binary(BuiltinOperator::MAXIMUM, b.binary(BuiltinOperator::SUB, scalar(b, "one", 1.f), across),
                               scalar(b, "min_towards", kMinTowards * kMinTowards))));
  // From the eyeball's centre to the z = 0 plane.
  int balls = b.binary(BuiltinOperator::SUB, centres, times(b, "iris_depth", forward, kIrisDepth));
  int along = b.binary(BuiltinOperator::DIV, slice2(b, balls, 0, 2, 2, 3), towards);
  int hits = b.binary(BuiltinOperator::SUB, slice2(b, balls, 0, 2, 0, 2), b.binary(BuiltinOperator::MUL, along, sight));
  // Mean of the two eyes, in cm.
  int out =
      b.fullyConnected(b.reshape(hits, {1, 4}), b.constant("mean_cm", {2, 4}, {0.05f, 0, 0.05f, 0, 0, 0.05f, 0, 0.05f}),
                       b.constant("mean_cm_bias", {2}, {0.f, 0.f}));
  b.output(out);
  return {b.finish(), metadata(kGazeInputs, {"network_prediction"})};
}

}  // namespace stand_ins
