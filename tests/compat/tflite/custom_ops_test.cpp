// The attention network's custom operators against computations made another
// way: a box fitted around known rotated rectangles, OpenCV's affine warp for
// the bilinear crop, and the matrix applied by hand to points. Options that do
// not fit are refused with the reason.
#include "model_builder.h"
#include "model_runner.h"

#include <flatbuffers/flexbuffers.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

using namespace tflbuild;

namespace {

// Defaults for the Landmarks2TransformMatrix options: landmarks 0 and 1 set the rotation, the box
// is fitted to landmarks 0 to 3 and grown 1.5 times, and the crop is 16x8. The target rotation is
// written only when set, and withScale false leaves scale_x out so that a refusal can be tested.
struct BoxOptions {
  int left = 0, right = 1;
  std::vector<int> subset{0, 1, 2, 3};
  float scaleX = 1.5f, scaleY = 1.5f;
  int outW = 16, outH = 8;
  std::optional<float> target;
  bool withScale = true;
};

// Builds the FlexBuffer map the operator reads. Scale_x and target_rotation_radians are optional
// here, and every other key is always written.
std::vector<uint8_t> boxOptions(const BoxOptions& o) {
  flexbuffers::Builder fb;
  fb.Map([&] {
    fb.Int("left_rotation_idx", o.left);
    fb.Int("right_rotation_idx", o.right);
    // Typed, as the attention network's file has it.
    fb.TypedVector("subset_idxs", [&] {
      for (int i : o.subset) fb.Int(i);
    });
    if (o.withScale) fb.Float("scale_x", o.scaleX);
    fb.Float("scale_y", o.scaleY);
    fb.Int("output_width", o.outW);
    fb.Int("output_height", o.outH);
    if (o.target) fb.Float("target_rotation_radians", *o.target);
  });
  fb.Finish();
  return fb.GetBuffer();
}

// The only options TransformTensorBilinear is given here: the output width and height.
std::vector<uint8_t> sizeOptions(int w, int h) {
  flexbuffers::Builder fb;
  fb.Map([&] {
    fb.Int("output_width", w);
    fb.Int("output_height", h);
  });
  fb.Finish();
  return fb.GetBuffer();
}

// Corners of a rectangle centred on c, half sizes a (along the angle) and b,
// in the order left-top, right-top, right-bottom, left-bottom of the box.
std::vector<cv::Point2f> rectangle(cv::Point2f c, float a, float b, float angle) {
  // u runs along the angle and v is u turned a quarter turn, so at angle 0 the first corner is c -
  // (a, b), the top left with y pointing down.
  const cv::Point2f u(std::cos(angle), std::sin(angle)), v(-std::sin(angle), std::cos(angle));
  return {c - a * u - b * v, c + a * u - b * v, c + a * u + b * v, c - a * u + b * v};
}

// Reads the 4x4 matrix row-major and applies its first two rows to (x, y, 0, 1); for example, with
// m[0] = 2, m[1] = 0.5 and m[3] = 1, the point (1, 2) gets x = 2 + 1 + 1 = 4.
cv::Point2f apply(const std::vector<float>& m, cv::Point2f p) {
  return {m[0] * p.x + m[1] * p.y + m[3], m[4] * p.x + m[5] * p.y + m[7]};
}

// Runs the operator on the points as a 1xNx3 tensor and returns its single 1x4x4 output as 16
// floats.
std::vector<float> matrixFor(const std::vector<cv::Point2f>& points, const BoxOptions& o) {
  ModelBuilder b;
  int x = b.input("landmarks", {1, static_cast<int>(points.size()), 3});
  b.output(b.custom("Landmarks2TransformMatrix", {x}, {1, 4, 4}, boxOptions(o)));
  ModelRunner r(b.finish(), kTflrtDelegateNone);
  std::vector<float> in;
  // Every z is the constant 7, and the checks compare only x and y.
  for (const cv::Point2f& p : points) in.insert(in.end(), {p.x, p.y, 7.f});
  return r.run({in})[0];
}

// The model is built and the runner constructed but never run, so a refusal has to come while the
// runner is being set up. The exception's message is returned, or "accepted" if nothing is thrown.
std::string refusal(const std::function<void(ModelBuilder&)>& build) {
  ModelBuilder b;
  build(b);
  try {
    ModelRunner r(b.finish(), kTflrtDelegateNone);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(CustomOps, TransformMatrixSpansTheScaledRotatedBoxOfTheSubset) {
  // 180 degrees turns the rectangle end over end, so its corner order has to follow the rotation
  // and not just the box's outline.
  for (float degrees : {0.f, 30.f, -100.f, 180.f}) {
    SCOPED_TRACE(degrees);
    const float angle = degrees * std::numbers::pi_v<float> / 180.f;
    // The rectangle's corners, then a point inside it that must not matter
    // and two points outside the subset that set the rotation.
    std::vector<cv::Point2f> pts = rectangle({20, 12}, 6, 3, angle);
    // Index 4 is inside the subset but within the rectangle, so it must leave the fitted box
    // unchanged.
    pts.push_back({20.5f, 12.5f});
    const cv::Point2f u(std::cos(angle), std::sin(angle));
    // Index 6 minus index 5 is 7u, so the rotation line runs along the rectangle's own angle.
    pts.push_back(cv::Point2f(3, 4) - 2.f * u);
    pts.push_back(cv::Point2f(3, 4) + 5.f * u);
    BoxOptions o;
    o.subset = {0, 1, 2, 3, 4};
    o.left = 5, o.right = 6;
    const std::vector<float> m = matrixFor(pts, o);
    // Grown 1.5 times about the same centre, the 12x6 rectangle becomes an 18x9 box, so the 16
    // crop pixels across must span 18 units along u.
    const std::vector<cv::Point2f> scaled = rectangle({20, 12}, 6 * 1.5f, 3 * 1.5f, angle);
    // The crop's corners in the same order as the rectangle's, so corner k must land on scaled[k].
    const cv::Point2f crop[4] = {{0, 0}, {16, 0}, {16, 8}, {0, 8}};
    for (int k = 0; k < 4; ++k) {
      const cv::Point2f got = apply(m, crop[k]);
      EXPECT_NEAR(got.x, scaled[static_cast<size_t>(k)].x, 1e-4) << "corner " << k;
      EXPECT_NEAR(got.y, scaled[static_cast<size_t>(k)].y, 1e-4) << "corner " << k;
    }
    // The bottom-right element must stay 1 so the result remains an affine matrix.
    EXPECT_FLOAT_EQ(m[15], 1.f);
  }
}

TEST(CustomOps, TargetRotationTurnsTheBox) {
  // A quarter turn of target rotation makes the box's x axis point down the
  // rotation line's normal.
  std::vector<cv::Point2f> pts = rectangle({10, 10}, 4, 2, 0.f);
  // Indices 4 and 5 make the rotation line run along +x, and the target then turns the box a
  // quarter turn from it.
  pts.push_back({0, 0});
  pts.push_back({1, 0});
  BoxOptions o;
  o.left = 4, o.right = 5;
  o.target = std::numbers::pi_v<float> / 2;
  // With scale 1 the box keeps the rectangle's extent, 4 across and 8 down once turned, and with a
  // crop of the same size each crop pixel is one map unit.
  o.scaleX = o.scaleY = 1.f;
  o.outW = 4, o.outH = 8;
  const std::vector<float> m = matrixFor(pts, o);
  // The box is 4 wide along +y and 8 high along -x, around (10, 10): crop
  // (0, 0) lands at (14, 8).
  const cv::Point2f origin = apply(m, {0, 0}), alongX = apply(m, {4, 0}), alongY = apply(m, {0, 8});
  // The origin is (10, 10) - 2 (0, 1) - 4 (-1, 0) = (14, 8).
  EXPECT_NEAR(origin.x, 14, 1e-4);
  EXPECT_NEAR(origin.y, 8, 1e-4);
  EXPECT_NEAR(alongX.x - origin.x, 0, 1e-4);
  EXPECT_NEAR(alongX.y - origin.y, 4, 1e-4);
  EXPECT_NEAR(alongY.x - origin.x, -8, 1e-4);
  EXPECT_NEAR(alongY.y - origin.y, 0, 1e-4);
}

TEST(CustomOps, BilinearCropMatchesOpenCvAffineWarp) {
  const int h = 12, w = 10, ch = 3;
  cv::Mat map(h, w, CV_32FC3);
  // The first two channels vary smoothly and the third is a stepped integer pattern, so a wrong
  // weight or a swapped channel would show up.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      map.at<cv::Vec3f>(y, x) = cv::Vec3f(0.1f * (std::sin(0.7f * x) + y), 0.03f * x * y, static_cast<float>((x * 7 + y * 3) % 5));
  // Rotated, scaled and shifted so part of the crop falls off the map.
  const float a = 0.4f, s = 0.8f;
  // The matrix takes output pixel positions to map positions: a turn of 0.4 rad, scaled by 0.8,
  // then shifted by (4, -1.5).
  std::vector<float> m(16, 0.f);
  m[0] = s * std::cos(a), m[1] = -s * std::sin(a), m[3] = 4.f;
  m[4] = s * std::sin(a), m[5] = s * std::cos(a), m[7] = -1.5f;
  m[10] = m[15] = 1.f;
  const int outW = 14, outH = 9;

  ModelBuilder b;
  int in = b.input("map", {1, h, w, ch});
  int mat = b.input("matrix", {1, 4, 4});
  b.output(b.custom("TransformTensorBilinear", {in, mat}, {1, outH, outW, ch}, sizeOptions(outW, outH)));
  ModelRunner r(b.finish(), kTflrtDelegateNone);
  // A cv::Mat created with a size and type is continuous, so this copies all h*w*ch floats in HWC
  // order, which is what the NHWC input takes.
  std::vector<float> pixels(map.ptr<float>(), map.ptr<float>() + h * w * ch);
  const std::vector<float> got = r.run({pixels, m})[0];

  // OpenCV maps destination index (j, i) to source index A (j, i) + t;
  // with pixel centres at +0.5 that is t = A (0.5, 0.5) + translation - 0.5.
  cv::Mat affine = (cv::Mat_<double>(2, 3) << m[0], m[1], m[0] * 0.5 + m[1] * 0.5 + m[3] - 0.5, m[4], m[5],
                    m[4] * 0.5 + m[5] * 0.5 + m[7] - 0.5);
  cv::Mat expected;
  // WARP_INVERSE_MAP makes OpenCV use the matrix from destination to source, as the operator does,
  // and the zero constant border is the value the operator is expected to give off the map.
  cv::warpAffine(map, expected, affine, cv::Size(outW, outH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ASSERT_EQ(got.size(), static_cast<size_t>(outW * outH * ch));
  int zeros = 0;
  for (int i = 0; i < outH; ++i)
    for (int j = 0; j < outW; ++j)
      for (int c = 0; c < ch; ++c) {
        const float want = expected.at<cv::Vec3f>(i, j)[c];
        // Output index of row i, column j and channel c in the packed NHWC result.
        const float have = got[static_cast<size_t>((i * outW + j) * ch + c)];
        // OpenCV's weights are fixed point, 1/32 of a pixel.
        EXPECT_NEAR(have, want, 0.05f * (1.f + std::fabs(want))) << i << "," << j << "," << c;
        // Counts zeros in channel 0 only, one per pixel.
        zeros += have == 0.f && c == 0;
      }
  EXPECT_GT(zeros, 0) << "the crop was meant to leave the map";
}

TEST(CustomOps, LandmarksGoThroughTheMatrix) {
  // The matrix rows are (2, 0.5, 9, 1), (-1, 3, 9, 2) and (0.5, 0.25, 2, 3). The point (1, 2)
  // becomes (4, 7) in 2D, and (1, 2, 5) becomes x = 2 + 1 + 45 + 1 = 49 in 3D.
  std::vector<float> m = {2, 0.5f, 9, 1, -1, 3, 9, 2, 0.5f, 0.25f, 2, 3, 0, 0, 0, 1};
  for (int dim : {2, 3}) {
    SCOPED_TRACE(dim);
    ModelBuilder b;
    int pts = b.input("points", {1, 2, dim});
    int mat = b.input("matrix", {1, 4, 4});
    b.output(b.custom("TransformLandmarks", {pts, mat}, {1, 2, dim}));
    ModelRunner r(b.finish(), kTflrtDelegateNone);
    std::vector<float> in = dim == 2 ? std::vector<float>{1, 2, -3, 4} : std::vector<float>{1, 2, 5, -3, 4, 1};
    const std::vector<float> got = r.run({in, m})[0];
    for (int p = 0; p < 2; ++p) {
      const float x = in[static_cast<size_t>(p * dim)], y = in[static_cast<size_t>(p * dim + 1)];
      // For pairs z is taken as 0, so the matrix's third column must not reach 2D landmarks.
      const float z = dim == 3 ? in[static_cast<size_t>(p * dim + 2)] : 0.f;
      EXPECT_FLOAT_EQ(got[static_cast<size_t>(p * dim)], 2 * x + 0.5f * y + 9 * z + 1);
      EXPECT_FLOAT_EQ(got[static_cast<size_t>(p * dim + 1)], -x + 3 * y + 9 * z + 2);
      if (dim == 3) {
        EXPECT_FLOAT_EQ(got[static_cast<size_t>(p * dim + 2)], 0.5f * x + 0.25f * y + 2 * z + 3);
      }
    }
  }
}

TEST(CustomOps, InputsThatDoNotFitAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    const char* reason;
  };
  // The options and input shape are captured by value so each case builds its own model. The
  // default input is four (x, y, z) landmarks.
  auto matrixOp = [](BoxOptions o, Shape in = {1, 4, 3}) {
    return [o, in](ModelBuilder& b) {
      b.output(b.custom("Landmarks2TransformMatrix", {b.input("x", in)}, {1, 4, 4}, boxOptions(o)));
    };
  };
  BoxOptions outOfRange;
  // With four landmarks only indices 0 to 3 exist.
  outOfRange.subset = {0, 4};
  BoxOptions noScale;
  noScale.withScale = false;
  BoxOptions hugeCrop;
  hugeCrop.outW = 100000;
  const std::vector<Case> cases = {
      {"subset index past the landmarks", matrixOp(outOfRange), "names landmark 4, the input has 4"},
      {"missing scale", matrixOp(noScale), "option 'scale_x' is missing"},
      {"crop too large", matrixOp(hugeCrop), "option 'output_width' is 100000"},
      {"pairs instead of triples", matrixOp(BoxOptions{}, {1, 4, 2}), "(x, y, z) triples expected"},
      {"no options",
       [](ModelBuilder& b) { b.output(b.custom("Landmarks2TransformMatrix", {b.input("x", {1, 4, 3})}, {1, 4, 4})); },
       "options are missing"},
      {"options that are not a FlexBuffer",
       [](ModelBuilder& b) {
         // The bytes {1, 2, 3} are passed as the options in place of a FlexBuffer.
         b.output(b.custom("TransformTensorBilinear", {b.input("x", {1, 4, 4, 2}), b.input("m", {1, 4, 4})},
                           {1, 2, 2, 2}, {1, 2, 3}));
       },
       "not a valid FlexBuffer"},
      {"3x3 matrix",
       [](ModelBuilder& b) {
         b.output(b.custom("TransformTensorBilinear", {b.input("x", {1, 4, 4, 2}), b.input("m", {1, 3, 3})},
                           {1, 2, 2, 2}, sizeOptions(2, 2)));
       },
       "1x4x4 expected"},
      {"feature map without channels",
       [](ModelBuilder& b) {
         b.output(b.custom("TransformTensorBilinear", {b.input("x", {4, 4}), b.input("m", {1, 4, 4})}, {1, 2, 2, 2},
                           sizeOptions(2, 2)));
       },
       "NHWC expected"},
      {"landmarks of four values",
       [](ModelBuilder& b) {
         b.output(b.custom("TransformLandmarks", {b.input("x", {1, 3, 4}), b.input("m", {1, 4, 4})}, {1, 3, 4}));
       },
       "pairs or triples expected"},
  };
  // The reason only has to appear somewhere in the message. refusal runs again on a failure just
  // to print the whole message.
  for (const Case& c : cases) EXPECT_NE(refusal(c.build).find(c.reason), std::string::npos) << c.name << ": " << refusal(c.build);
}
