// Custom operators of the face-landmark network with attention. The network
// finds the whole mesh first, then looks again at the lips and each eye: a
// rotated box is fitted around a subset of the mesh points
// (Landmarks2TransformMatrix), a feature map is resampled inside that box
// (TransformTensorBilinear), and the points found in the box are mapped back
// (TransformLandmarks). All three share one transform: a 4x4 row-major
// matrix taking crop coordinates (x, y, z, 1) to feature-map coordinates.
// Coordinates are continuous: pixel (i, j) covers [j, j+1) x [i, i+1), its
// centre is (j + 0.5, i + 0.5).
#include "runtime.h"

#include <flatbuffers/flexbuffers.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace tflrt {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw ModelError(why); }

void need(bool ok, const std::string& why) {
  if (!ok) refuse(why);
}

TfLiteTensor* floatIn(const NodeInfo& n, size_t i) {
  need(i < n.inputs.size() && n.inputs[i] != nullptr, fmt::format("input {} is missing", i));
  TfLiteTensor* t = n.inputs[i];
  need(t->type == kTfLiteFloat32, fmt::format("input {} ('{}') is {}, float32 expected", i, t->name,
                                               TfLiteTypeGetName(t->type)));
  return t;
}

TfLiteTensor* floatOut(const NodeInfo& n) {
  need(n.outputs.size() == 1, fmt::format("has {} outputs, 1 expected", n.outputs.size()));
  TfLiteTensor* t = n.outputs[0];
  need(t->type == kTfLiteFloat32, fmt::format("output '{}' is {}, float32 expected", t->name,
                                              TfLiteTypeGetName(t->type)));
  return t;
}

void inputCount(const NodeInfo& n, size_t count) {
  need(n.inputs.size() == count, fmt::format("takes {} inputs, has {}", count, n.inputs.size()));
}

// The operator's options: a FlexBuffer map.
flexbuffers::Map optionsOf(const NodeInfo& n) {
  const auto* raw = n.op->custom_options();
  need(raw != nullptr && raw->size() > 0, "its options are missing");
  need(flexbuffers::VerifyBuffer(raw->data(), raw->size()), "its options are not a valid FlexBuffer");
  flexbuffers::Reference root = flexbuffers::GetRoot(raw->data(), raw->size());
  need(root.IsMap(), "its options are not a map");
  return root.AsMap();
}

flexbuffers::Reference option(const flexbuffers::Map& m, const char* key) {
  flexbuffers::Reference r = m[key];
  need(!r.IsNull(), fmt::format("option '{}' is missing", key));
  return r;
}

int positiveInt(const flexbuffers::Map& m, const char* key, int limit) {
  flexbuffers::Reference r = option(m, key);
  need(r.IsInt() || r.IsUInt(), fmt::format("option '{}' is not an integer", key));
  const int64_t v = r.AsInt64();
  need(v > 0 && v <= limit, fmt::format("option '{}' is {}, outside 1..{}", key, v, limit));
  return static_cast<int>(v);
}

float finiteFloat(const flexbuffers::Map& m, const char* key, std::optional<float> fallback = std::nullopt) {
  flexbuffers::Reference r = m[key];
  if (r.IsNull() && fallback) return *fallback;
  need(!r.IsNull(), fmt::format("option '{}' is missing", key));
  need(r.IsNumeric(), fmt::format("option '{}' is not a number", key));
  const double v = r.AsDouble();
  need(std::isfinite(v), fmt::format("option '{}' is not finite", key));
  return static_cast<float>(v);
}

// The transform is 1 x 4 x 4 (or 4 x 4) and affine in x and y.
void checkMatrix(const TfLiteTensor* m) {
  const auto& d = m->dims;
  const bool ok = (d.size() == 3 && d[0] == 1 && d[1] == 4 && d[2] == 4) || (d.size() == 2 && d[0] == 4 && d[1] == 4);
  need(ok, fmt::format("the transform '{}' is {}, 1x4x4 expected", m->name, shapeText(d)));
}

constexpr int kMaxCropSide = 1024;

// Fits a box rotated along the line from one landmark to another around a
// subset of the landmarks, enlarges it by the scale factors and returns the
// matrix taking output_width x output_height crop coordinates into it.
class LandmarksToTransformMatrix : public Kernel {
 public:
  explicit LandmarksToTransformMatrix(const NodeInfo& n) {
    inputCount(n, 1);
    in_ = floatIn(n, 0);
    out_ = floatOut(n);
    const auto& d = in_->dims;
    need(!d.empty() && d.back() == 3 && in_->count() > 0,
         fmt::format("landmarks '{}' are {}, (x, y, z) triples expected", in_->name, shapeText(d)));
    points_ = in_->count() / 3;
    flexbuffers::Map m = optionsOf(n);
    left_ = landmarkIndex(option(m, "left_rotation_idx"), "left_rotation_idx");
    right_ = landmarkIndex(option(m, "right_rotation_idx"), "right_rotation_idx");
    flexbuffers::Reference subset = option(m, "subset_idxs");
    need(subset.IsVector() || subset.IsTypedVector(), "option 'subset_idxs' is not a list");
    // Writers store it as a plain or as a typed vector of integers.
    if (subset.IsTypedVector()) {
      flexbuffers::TypedVector v = subset.AsTypedVector();
      for (size_t i = 0; i < v.size(); ++i) subset_.push_back(landmarkIndex(v[i], "subset_idxs"));
    } else {
      flexbuffers::Vector v = subset.AsVector();
      for (size_t i = 0; i < v.size(); ++i) subset_.push_back(landmarkIndex(v[i], "subset_idxs"));
    }
    need(!subset_.empty(), "option 'subset_idxs' is empty");
    scaleX_ = finiteFloat(m, "scale_x");
    scaleY_ = finiteFloat(m, "scale_y");
    need(scaleX_ > 0 && scaleY_ > 0, "the scale factors must be positive");
    targetAngle_ = finiteFloat(m, "target_rotation_radians", 0.f);
    outW_ = positiveInt(m, "output_width", kMaxCropSide);
    outH_ = positiveInt(m, "output_height", kMaxCropSide);
    setShape(out_, {1, 4, 4});
  }

  void eval() override {
    const float* p = in_->f();
    auto x = [&](int i) { return p[3 * i]; };
    auto y = [&](int i) { return p[3 * i + 1]; };
    // The box's x axis follows the line from the left to the right landmark,
    // turned by the target angle.
    float angle = targetAngle_ + std::atan2(y(right_) - y(left_), x(right_) - x(left_));
    angle = angle - 2.f * std::numbers::pi_v<float> *
                        std::floor((angle + std::numbers::pi_v<float>) / (2.f * std::numbers::pi_v<float>));
    const float c = std::cos(angle), s = std::sin(angle);
    float uMin = std::numeric_limits<float>::infinity(), uMax = -uMin, vMin = uMin, vMax = -uMin;
    for (int i : subset_) {
      const float u = c * x(i) + s * y(i);
      const float v = -s * x(i) + c * y(i);
      uMin = std::min(uMin, u), uMax = std::max(uMax, u);
      vMin = std::min(vMin, v), vMax = std::max(vMax, v);
    }
    const float uc = (uMin + uMax) / 2, vc = (vMin + vMax) / 2;
    const float cx = c * uc - s * vc, cy = s * uc + c * vc;
    // Crop pixel size in feature-map units along the box's axes.
    const float sx = (uMax - uMin) * scaleX_ / static_cast<float>(outW_);
    const float sy = (vMax - vMin) * scaleY_ / static_cast<float>(outH_);
    const float hw = static_cast<float>(outW_) / 2, hh = static_cast<float>(outH_) / 2;
    float* m = out_->f();
    std::fill(m, m + 16, 0.f);
    m[0] = c * sx, m[1] = -s * sy, m[3] = cx - (c * sx * hw - s * sy * hh);
    m[4] = s * sx, m[5] = c * sy, m[7] = cy - (s * sx * hw + c * sy * hh);
    m[10] = 1.f;
    m[15] = 1.f;
  }

  int64_t work() const override { return static_cast<int64_t>(subset_.size()) * 8; }

 private:
  int landmarkIndex(const flexbuffers::Reference& r, const char* key) const {
    need(r.IsInt() || r.IsUInt(), fmt::format("option '{}' holds a value that is not an index", key));
    const int64_t v = r.AsInt64();
    need(v >= 0 && v < points_, fmt::format("option '{}' names landmark {}, the input has {}", key, v, points_));
    return static_cast<int>(v);
  }

  TfLiteTensor *in_, *out_;
  int64_t points_ = 0;
  int left_ = 0, right_ = 0;
  std::vector<int> subset_;
  float scaleX_ = 1, scaleY_ = 1, targetAngle_ = 0;
  int outW_ = 1, outH_ = 1;
};

// Resamples an NHWC feature map at the transformed centres of the output's
// pixels, bilinearly; samples outside the map read zeros.
class TransformTensorBilinear : public Kernel {
 public:
  explicit TransformTensorBilinear(const NodeInfo& n) {
    inputCount(n, 2);
    in_ = floatIn(n, 0);
    matrix_ = floatIn(n, 1);
    out_ = floatOut(n);
    need(in_->dims.size() == 4, fmt::format("the feature map '{}' is {}, NHWC expected", in_->name,
                                            shapeText(in_->dims)));
    checkMatrix(matrix_);
    need(in_->dims[0] == 1, "only a batch of one is supported");
    flexbuffers::Map m = optionsOf(n);
    outW_ = positiveInt(m, "output_width", kMaxCropSide);
    outH_ = positiveInt(m, "output_height", kMaxCropSide);
    setShape(out_, {1, outH_, outW_, in_->dims[3]});
  }

  void eval() override {
    const float* m = matrix_->f();
    const int h = in_->dims[1], w = in_->dims[2], ch = in_->dims[3];
    const float* in = in_->f();
    float* out = out_->f();
    for (int i = 0; i < outH_; ++i) {
      for (int j = 0; j < outW_; ++j, out += ch) {
        const float ox = static_cast<float>(j) + 0.5f, oy = static_cast<float>(i) + 0.5f;
        // Back to index space, where pixel k's centre is k.
        const float x = m[0] * ox + m[1] * oy + m[3] - 0.5f;
        const float y = m[4] * ox + m[5] * oy + m[7] - 0.5f;
        std::fill(out, out + ch, 0.f);
        if (!(x > -1.f && x < static_cast<float>(w) && y > -1.f && y < static_cast<float>(h))) continue;
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
        const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        const int xs[4] = {x0, x0 + 1, x0, x0 + 1}, ys[4] = {y0, y0, y0 + 1, y0 + 1};
        for (int k = 0; k < 4; ++k) {
          if (xs[k] < 0 || xs[k] >= w || ys[k] < 0 || ys[k] >= h) continue;
          const float* src = in + (static_cast<int64_t>(ys[k]) * w + xs[k]) * ch;
          for (int c = 0; c < ch; ++c) out[c] += weights[k] * src[c];
        }
      }
    }
  }

  int64_t work() const override { return out_->count() * 4; }

 private:
  TfLiteTensor *in_, *matrix_, *out_;
  int outW_ = 1, outH_ = 1;
};

// Maps points (x, y) or (x, y, z) through the transform.
class TransformLandmarks : public Kernel {
 public:
  explicit TransformLandmarks(const NodeInfo& n) {
    inputCount(n, 2);
    in_ = floatIn(n, 0);
    matrix_ = floatIn(n, 1);
    out_ = floatOut(n);
    const auto& d = in_->dims;
    need(!d.empty() && (d.back() == 2 || d.back() == 3),
         fmt::format("landmarks '{}' are {}, pairs or triples expected", in_->name, shapeText(d)));
    checkMatrix(matrix_);
    setShape(out_, d);
  }

  void eval() override {
    const float* m = matrix_->f();
    const int dim = in_->dims.back();
    const float* in = in_->f();
    float* out = out_->f();
    for (int64_t i = 0, total = in_->count(); i < total; i += dim) {
      const float x = in[i], y = in[i + 1], z = dim == 3 ? in[i + 2] : 0.f;
      out[i] = m[0] * x + m[1] * y + m[2] * z + m[3];
      out[i + 1] = m[4] * x + m[5] * y + m[6] * z + m[7];
      if (dim == 3) out[i + 2] = m[8] * x + m[9] * y + m[10] * z + m[11];
    }
  }

 private:
  TfLiteTensor *in_, *matrix_, *out_;
};

template <typename K>
std::unique_ptr<Kernel> make(const NodeInfo& n) {
  return std::make_unique<K>(n);
}

}  // namespace

KernelFactory findCustomKernel(const std::string& name) {
  if (name == "Landmarks2TransformMatrix") return make<LandmarksToTransformMatrix>;
  if (name == "TransformTensorBilinear") return make<TransformTensorBilinear>;
  if (name == "TransformLandmarks") return make<TransformLandmarks>;
  return nullptr;
}

}  // namespace tflrt
