// Writes variants of the eye-network test photographs, for the blink tests:
//
//   zv_eye_variants <photo folder> <output folder>
//
// Each face photograph of the folder (face_*.jpg and astronaut_face.jpg) is
// fitted once by the mesh landmark back end. From its eye-contour and iris
// points every variant of the table below redraws both eyes: the iris in
// other colours, moved inside the eye, the upper lid lowered, or the eyes
// painted shut. Writes <output>/<photo>_<variant>.png and
// <output>/variants.json, which lists every image with its variant's group
// and whether its eyes are open. Without the mesh back end's networks it
// says why and writes nothing.
//
// Distances are in iris radii (the mean distance of the mesh's four iris
// contour points from its iris centre), along the face's own axes: across
// is along the line through the outer eye corners, towards the image's
// right; up is across it, towards the brows.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zld_layout.h"
#include "compat/zld/zolvex_landmark_detector.h"
#include "tools/common/paintShut.h"
#include "tools/common/usage.h"

namespace {

namespace fs = std::filesystem;

enum class Colour { kOwn, kLightBlue, kLightGrey };

// One variant: what is done to both eyes of a face. Fields left out change
// nothing.
struct Variant {
  const char* name;
  const char* group;  // the figure a test holds it to
  bool open = true;
  Colour colour = Colour::kOwn;
  float across = 0;  // iris move, iris radii
  float up = 0;
  // Upper lid's edge above the iris centre, in iris radii, where it crosses
  // the iris; the lid keeps its shape, scaled between the eye corners.
  std::optional<float> upper_lid_above_iris = std::nullopt;
  bool lid_follows = false;  // without a lid place: the upper lid moves up and down with the iris
  bool shut = false;
};

const Variant kVariants[] = {
    {.name = "light_blue", .group = "light", .colour = Colour::kLightBlue},
    {.name = "light_grey", .group = "light", .colour = Colour::kLightGrey},
    {.name = "squint", .group = "squint", .upper_lid_above_iris = 0.f},
    {.name = "look_left", .group = "look", .across = -0.8f},
    {.name = "look_right", .group = "look", .across = 0.8f},
    {.name = "look_up", .group = "look", .up = 0.3f},
    {.name = "up_03", .group = "look", .up = 0.3f, .lid_follows = true},
    {.name = "up_05", .group = "look", .up = 0.5f, .lid_follows = true},
    {.name = "down_03", .group = "look", .up = -0.3f, .lid_follows = true},
    {.name = "down_05", .group = "look", .up = -0.5f, .lid_follows = true},
    {.name = "shut", .group = "shut", .open = false, .shut = true},
};

// Light blue iris (BGR) inside its edge ring, and the ring's share of it.
const cv::Vec3f kBlue(200, 170, 120);
constexpr float kBlueRing = 0.8f;
// Light grey iris: shares of the sclera's grey inside the ring and on it.
constexpr float kGreyBody = 0.75f;
constexpr float kGreyRing = 0.65f;
// The ring starts at this share of the radius; the pupil ends at this one
// and keeps the photograph's own pixels.
constexpr float kRingFrom = 0.8f;
constexpr float kPupil = 0.35f;
// How much of the photograph's iris texture the new colours keep.
constexpr float kTexture = 0.3f;
// The old iris is wiped out to this share of its radius (its edge is soft).
constexpr float kWipe = 1.15f;
// A moved lid's lash line, as a share of the skin's colour.
constexpr float kLash = 0.5f;
// Subsamples per pixel side for the masks' soft edges.
constexpr int kSub = 4;
// A lid that follows the eye carries its skin and lashes with it: the band
// this many iris radii above its edge is stretched or squeezed, the brow
// above stays.
constexpr float kLidBand = 1.5f;

// Mesh points of each eye's contour from the outer corner to the inner one,
// lower lid and upper lid. The 68-point set has only 6 of them.
constexpr std::array<std::array<int, 9>, 2> kLower = {{{33, 7, 163, 144, 145, 153, 154, 155, 133},
                                                      {263, 249, 390, 373, 374, 380, 381, 382, 362}}};
constexpr std::array<std::array<int, 9>, 2> kUpper = {{{33, 246, 161, 160, 159, 158, 157, 173, 133},
                                                      {263, 466, 388, 387, 386, 385, 384, 398, 362}}};
constexpr int kEyeLineFrom = 33, kEyeLineTo = 263;

float grey_of(const cv::Vec3f& bgr) { return 0.114f * bgr[0] + 0.587f * bgr[1] + 0.299f * bgr[2]; }

cv::Vec3f at(const cv::Mat& bgr, cv::Point2f p) {
  const int x = std::clamp(static_cast<int>(std::lround(p.x)), 0, bgr.cols - 1);
  const int y = std::clamp(static_cast<int>(std::lround(p.y)), 0, bgr.rows - 1);
  return cv::Vec3f(bgr.at<cv::Vec3b>(y, x));
}

// Bilinear colour at p, clamped to the image.
cv::Vec3f sample(const cv::Mat& bgr, cv::Point2f p) {
  const float x = std::clamp(p.x, 0.f, static_cast<float>(bgr.cols - 1));
  const float y = std::clamp(p.y, 0.f, static_cast<float>(bgr.rows - 1));
  const int x0 = std::min(static_cast<int>(x), std::max(0, bgr.cols - 2));
  const int y0 = std::min(static_cast<int>(y), std::max(0, bgr.rows - 2));
  const int x1 = std::min(x0 + 1, bgr.cols - 1), y1 = std::min(y0 + 1, bgr.rows - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const auto px = [&](int yy, int xx) { return cv::Vec3f(bgr.at<cv::Vec3b>(yy, xx)); };
  return (px(y0, x0) * (1 - fx) + px(y0, x1) * fx) * (1 - fy) + (px(y1, x0) * (1 - fx) + px(y1, x1) * fx) * fy;
}

// A lid as a curve b(a) in the eye's frame, piecewise linear between its points.
class Lid {
 public:
  explicit Lid(std::vector<cv::Point2f> points) : p_(std::move(points)) {
    std::sort(p_.begin(), p_.end(), [](cv::Point2f l, cv::Point2f r) { return l.x < r.x; });
  }
  float from() const { return p_.front().x; }
  float to() const { return p_.back().x; }
  float operator()(float a) const {
    if (a <= p_.front().x) return p_.front().y;
    for (std::size_t i = 1; i < p_.size(); ++i) {
      if (a <= p_[i].x) {
        const float t = (a - p_[i - 1].x) / std::max(1e-6f, p_[i].x - p_[i - 1].x);
        return p_[i - 1].y + t * (p_[i].y - p_[i - 1].y);
      }
    }
    return p_.back().y;
  }

 private:
  std::vector<cv::Point2f> p_;
};

// One eye of the photograph: its frame (origin the iris centre, a along the
// eye line, b down the face, pixels), its lids and its colours.
struct Eye {
  cv::Point2f centre, u, v;
  float radius = 0;
  std::optional<Lid> upper, lower;
  cv::Vec3f sclera, skin, iris;

  cv::Point2f local(cv::Point2f p) const { return {(p - centre).dot(u), (p - centre).dot(v)}; }
  cv::Point2f frame(cv::Point2f q) const { return centre + q.x * u + q.y * v; }
  bool inside(const Lid& top, cv::Point2f q) const {
    return q.x > upper->from() && q.x < upper->to() && q.y > top(q.x) && q.y < (*lower)(q.x);
  }
  bool open_at(cv::Point2f q) const { return inside(*upper, q); }
};

// The region of the frame around an eye that a variant may touch.
cv::Rect region(const Eye& e, const cv::Size& size) {
  const float reach = std::max(e.upper->to() - e.upper->from(), 6 * e.radius);  // the cheek below included
  const cv::Point2f c = e.centre;
  return cv::Rect(cv::Point(static_cast<int>(c.x - reach), static_cast<int>(c.y - reach)),
                  cv::Point(static_cast<int>(c.x + reach) + 2, static_cast<int>(c.y + reach) + 2)) &
         cv::Rect(cv::Point(0, 0), size);
}

// Mean colour of the brighter half (by grey) of the given pixels.
cv::Vec3f bright_half(std::vector<cv::Vec3f> pixels) {
  if (pixels.empty()) return {};
  std::sort(pixels.begin(), pixels.end(), [](const cv::Vec3f& l, const cv::Vec3f& r) { return grey_of(l) > grey_of(r); });
  cv::Vec3f sum(0, 0, 0);
  const std::size_t n = std::max<std::size_t>(1, pixels.size() / 2);
  for (std::size_t i = 0; i < n; ++i) sum += pixels[i];
  return sum / static_cast<float>(n);
}

cv::Vec3f median(std::vector<cv::Vec3f> pixels) {
  if (pixels.empty()) return {};
  cv::Vec3f out;
  for (int c = 0; c < 3; ++c) {
    std::vector<float> channel;
    for (const cv::Vec3f& p : pixels) channel.push_back(p[c]);
    std::nth_element(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(channel.size() / 2), channel.end());
    out[c] = channel[channel.size() / 2];
  }
  return out;
}

std::optional<Eye> measure_eye(const cv::Mat& bgr, const std::vector<cv::Point2f>& mesh,
                               const std::array<cv::Point2f, zld::kNumIrisLandmarks>& iris, int side) {
  Eye e;
  e.centre = iris[0];
  for (std::size_t i = 1; i < iris.size(); ++i) e.radius += static_cast<float>(cv::norm(iris[i] - iris[0])) / 4.f;
  const cv::Point2f line = mesh[kEyeLineTo] - mesh[kEyeLineFrom];
  const float length = static_cast<float>(cv::norm(line));
  if (!(e.radius > 1.f) || !(length > 0.f)) return std::nullopt;
  e.u = line / length;
  e.v = cv::Point2f(-e.u.y, e.u.x);
  std::vector<cv::Point2f> upper, lower;
  for (int i : kUpper[side]) upper.push_back(e.local(mesh[static_cast<std::size_t>(i)]));
  for (int i : kLower[side]) lower.push_back(e.local(mesh[static_cast<std::size_t>(i)]));
  e.upper.emplace(upper);
  e.lower.emplace(lower);
  if (!((*e.lower)(0) > (*e.upper)(0))) return std::nullopt;

  std::vector<cv::Vec3f> sclera, skin, inIris, opening;
  const float below = 0.45f * (e.upper->to() - e.upper->from());
  const cv::Rect r = region(e, bgr.size());
  for (int y = r.y; y < r.br().y; ++y) {
    for (int x = r.x; x < r.br().x; ++x) {
      const cv::Point2f q = e.local(cv::Point2f(static_cast<float>(x), static_cast<float>(y)));
      const cv::Vec3f colour(bgr.at<cv::Vec3b>(y, x));
      const float r2 = std::hypot(q.x, q.y) / e.radius;
      if (e.open_at(q)) {
        opening.push_back(colour);
        if (r2 > 1.2f) sclera.push_back(colour);
        if (r2 > kPupil && r2 < 0.9f) inIris.push_back(colour);
      } else if (e.open_at(q - cv::Point2f(0, below))) {
        skin.push_back(colour);  // the cheek below the eye, as a shut eye shows it
      }
    }
  }
  if (opening.empty() || skin.empty()) return std::nullopt;
  e.sclera = bright_half(sclera.size() >= 4 ? sclera : opening);
  e.skin = median(skin);
  e.iris = inIris.empty() ? at(bgr, e.centre) : median(inIris);
  return e;
}

// The iris's colour at local place q of its new place, read from the
// photograph's iris at `source` (local), which the lids may have covered.
cv::Vec3f iris_colour(const cv::Mat& photo, const Eye& e, Colour colour, cv::Point2f q, cv::Point2f source) {
  const bool own = std::hypot(source.x, source.y) <= e.radius && e.open_at(source);
  const cv::Vec3f texture = own ? at(photo, e.frame(source)) : e.iris;
  if (colour == Colour::kOwn) return texture;
  const float r = std::hypot(q.x, q.y) / e.radius;
  cv::Vec3f body, ring;
  if (colour == Colour::kLightBlue) {
    body = kBlue;
    ring = kBlue * kBlueRing;
  } else {
    const float g = grey_of(e.sclera);
    body = cv::Vec3f::all(kGreyBody * g);
    ring = cv::Vec3f::all(kGreyRing * g);
  }
  const float detail = kTexture * (grey_of(texture) - grey_of(e.iris));
  cv::Vec3f out = (r < kRingFrom ? body : ring) + cv::Vec3f::all(detail);
  // The pupil stays the photograph's, with a soft edge.
  const float pupil = std::clamp((kPupil + 0.05f - r) / 0.1f, 0.f, 1.f);
  return pupil * texture + (1 - pupil) * out;
}

// Redraws one eye as the variant says. `photo` is the untouched photograph.
void redraw(const cv::Mat& photo, const Eye& e, const Variant& v, cv::Mat& out) {
  const cv::Point2f shift(v.across * e.radius * (e.u.x >= 0 ? 1.f : -1.f), -v.up * e.radius);
  // The upper lid: moved at the iris's new column by `delta`, and along the
  // eye in proportion to the opening's height there, so the corners stay.
  const float height0 = (*e.lower)(shift.x) - (*e.upper)(shift.x);
  float delta = 0;
  if (v.upper_lid_above_iris)
    delta = shift.y - *v.upper_lid_above_iris * e.radius - (*e.upper)(shift.x);
  else if (v.lid_follows)
    delta = shift.y;
  auto new_upper = [&](float a) {
    const float h = (*e.lower)(a) - (*e.upper)(a);
    return std::min((*e.upper)(a) + delta * h / std::max(1e-3f, height0), (*e.lower)(a) - 0.5f);
  };
  auto open_now = [&](cv::Point2f q) {
    return q.x > e.upper->from() && q.x < e.upper->to() && q.y > new_upper(q.x) && q.y < (*e.lower)(q.x);
  };
  const bool iris_changes = v.colour != Colour::kOwn || shift != cv::Point2f(0, 0);
  const bool carry_lid = v.lid_follows && delta != 0;
  // Where a carried lid's skin at local q comes from: the band between the
  // lid's edge and kLidBand radii above it maps onto its old place.
  auto lid_source = [&](cv::Point2f q) -> std::optional<cv::Point2f> {
    if (!carry_lid || q.x <= e.upper->from() || q.x >= e.upper->to()) return std::nullopt;
    const float was = (*e.upper)(q.x), now = new_upper(q.x);
    const float top = std::min(was, now) - kLidBand * e.radius;
    if (q.y < top || q.y > now) return std::nullopt;
    return cv::Point2f(q.x, top + (q.y - top) * (was - top) / std::max(1e-3f, now - top));
  };

  const cv::Rect r = region(e, out.size());
  const float n = static_cast<float>(kSub * kSub);
  for (int y = r.y; y < r.br().y; ++y) {
    for (int x = r.x; x < r.br().x; ++x) {
      float wiped = 0, closed = 0, opened = 0, iris = 0, lid = 0;
      cv::Vec3f iris_sum(0, 0, 0), lid_sum(0, 0, 0);
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const cv::Point2f p(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSub - 0.5f,
                              static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSub - 0.5f);
          const cv::Point2f q = e.local(p);
          const bool was_open = e.open_at(q);
          const bool is_open = open_now(q);
          if (const auto from = is_open ? std::nullopt : lid_source(q)) {
            ++lid;
            lid_sum += sample(photo, e.frame(*from));
            continue;
          }
          if (iris_changes && was_open && std::hypot(q.x, q.y) <= kWipe * e.radius) ++wiped;
          if (was_open && !is_open) ++closed;
          if (!was_open && is_open) ++opened;
          const cv::Point2f moved = q - shift;
          if (iris_changes && is_open && std::hypot(moved.x, moved.y) <= e.radius) {
            ++iris;
            iris_sum += iris_colour(photo, e, v.colour, moved, moved);
          }
        }
      }
      if (wiped + closed + opened + iris + lid == 0) continue;
      cv::Vec3f c(out.at<cv::Vec3b>(y, x));
      if (lid > 0) c += (lid_sum / lid - c) * (lid / n);
      c += (e.sclera - c) * (std::max(wiped, opened) / n);
      c += (e.skin - c) * (closed / n);
      if (iris > 0) c += (iris_sum / iris - c) * (iris / n);
      out.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]),
                                          cv::saturate_cast<uchar>(c[2]));
    }
  }
  if (delta != 0 && !carry_lid) {
    // The lashes along the lowered lid's edge.
    std::vector<cv::Point> edge;
    constexpr int kShift = 4;  // sub-pixel bits of the drawn line
    for (int i = 0; i <= 16; ++i) {
      const float a = e.upper->from() + (e.upper->to() - e.upper->from()) * static_cast<float>(i) / 16.f;
      const cv::Point2f p = e.frame({a, new_upper(a)});
      edge.emplace_back(static_cast<int>(std::lround(p.x * (1 << kShift))),
                        static_cast<int>(std::lround(p.y * (1 << kShift))));
    }
    cv::polylines(out, edge, false, cv::Scalar(e.skin * kLash), 1, cv::LINE_AA, kShift);
  }
}

struct Fit {
  std::vector<cv::Point2f> mesh;
  std::array<std::array<cv::Point2f, zld::kNumIrisLandmarks>, 2> iris;
};

// The one face of a photograph, with its irises; none when the detector
// finds no face or more than one.
std::optional<Fit> fit(const cv::Mat& bgr, std::string* why) {
  ZolvexLandmarkDetectorConfig_s config{};
  config.max_faces = 3;
  config.detection_confidence_landmarks = 0.5;
  config.face_iou_threshold = 0.3;
  config.landmark_flags = 0x107;
  ZolvexLandmarkDetector_struct* h = nullptr;
  if (!zld_create_facial_landmark_detector(&h, &config)) {
    *why = "the landmark detector cannot start";
    return std::nullopt;
  }
  struct Release {
    ZolvexLandmarkDetector_struct* h;
    ~Release() { zld_release(h); }
  } release{h};
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  uint64_t n = 0;
  if (!zld_set_frame(h, rgb.data, rgb.cols, rgb.rows) || !zld_process_facial_landmarks(h) ||
      !zld_get_num_detected_faces(h, &n) || n != 1) {
    *why = std::to_string(n) + " faces found";
    return std::nullopt;
  }
  uint64_t id = 0;
  Fit f;
  std::vector<float> xy(2 * zld::kNumFacialLandmarks);
  std::array<std::vector<float>, 2> iris{std::vector<float>(2 * zld::kNumIrisLandmarks),
                                         std::vector<float>(2 * zld::kNumIrisLandmarks)};
  if (!zld_get_detected_faces_id(h, &id) || !zld_get_facial_landmarks(h, id, xy.data()) ||
      !zld_process_iris_landmarks(h, id) || !zld_get_iris_landmarks(h, id, iris[0].data(), iris[1].data())) {
    *why = "the face's landmarks cannot be read";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < zld::kNumFacialLandmarks; ++i) f.mesh.emplace_back(xy[2 * i], xy[2 * i + 1]);
  for (int s = 0; s < 2; ++s)
    for (std::size_t i = 0; i < zld::kNumIrisLandmarks; ++i) f.iris[s][i] = {iris[s][2 * i], iris[s][2 * i + 1]};
  return f;
}

std::vector<fs::path> photos(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".jpg" && (name.rfind("face_", 0) == 0 || name == "astronaut_face.jpg"))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

constexpr char kUsage[] =
    "usage: zv_eye_variants [--moves across:up[,across:up...]] <photo folder> <output folder>\n"
    "Writes variants of the face photographs' eyes (light irises, squints, irises moved, eyes shut)\n"
    "and variants.json listing them; needs the mesh landmark back end's networks. --moves writes\n"
    "instead one variant per move: both irises moved by it (iris radii, across towards the image's\n"
    "right, up), their upper lids following.\n";

// "across:up,across:up,...".
bool parse_moves(const std::string& text, std::vector<Variant>* out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string move = text.substr(start, comma - start);
    const std::size_t colon = move.find(':');
    double across = 0, up = 0;
    if (colon == std::string::npos || !tarsin::tools::ParseDouble(move.substr(0, colon).c_str(), &across) ||
        !tarsin::tools::ParseDouble(move.substr(colon + 1).c_str(), &up) || !std::isfinite(across) ||
        !std::isfinite(up) || std::abs(across) > 2 || std::abs(up) > 2)
      return false;
    out->push_back({.name = "move",
                    .group = "move",
                    .across = static_cast<float>(across),
                    .up = static_cast<float>(up),
                    .lid_follows = true});
    start = comma + 1;
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  std::vector<Variant> variants(std::begin(kVariants), std::end(kVariants));
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--moves") {
    if (argc < 3) tarsin::tools::RejectArguments(kUsage, tarsin::tools::MissingValue(argv[1]));
    variants.clear();
    if (!parse_moves(argv[2], &variants)) tarsin::tools::RejectArguments(kUsage, tarsin::tools::BadValue(argv[1], argv[2]));
    first = 3;
  }
  tarsin::tools::RejectOptions(argc, argv, kUsage, first);
  if (argc != first + 2) tarsin::tools::RejectArguments(kUsage, "expected a photo folder and an output folder");
  const fs::path in = argv[first], out = argv[first + 1];
  if (!zld::mesh_models_available()) {
    std::printf("zv_eye_variants: no variants written: %s\n", zld::real_backend_missing().c_str());
    return 0;
  }
  const std::vector<fs::path> faces = photos(in);
  if (faces.empty()) {
    std::fprintf(stderr, "zv_eye_variants: no face photographs in %s\n", in.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(out, ec);
  nlohmann::json list = nlohmann::json::array();
  for (const fs::path& path : faces) {
    const cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
    std::string why;
    const std::optional<Fit> f = photo.empty() ? std::nullopt : fit(photo, &why);
    if (!f) {
      std::fprintf(stderr, "zv_eye_variants: %s: %s\n", path.filename().c_str(), photo.empty() ? "unreadable" : why.c_str());
      return 1;
    }
    std::array<std::optional<Eye>, 2> eyes;
    for (int side = 0; side < 2; ++side) {
      // The iris whose centre lies nearer this contour's middle.
      const cv::Point2f middle = (f->mesh[static_cast<std::size_t>(kLower[side][0])] +
                                  f->mesh[static_cast<std::size_t>(kLower[side][8])]) * 0.5f;
      const int nearer = cv::norm(f->iris[0][0] - middle) <= cv::norm(f->iris[1][0] - middle) ? 0 : 1;
      eyes[side] = measure_eye(photo, f->mesh, f->iris[nearer], side);
      if (!eyes[side]) {
        std::fprintf(stderr, "zv_eye_variants: %s: eye %d cannot be measured\n", path.filename().c_str(), side);
        return 1;
      }
    }
    std::printf("%s: iris radii %.1f, %.1f px; sclera grey %.0f, %.0f\n", path.filename().c_str(), eyes[0]->radius,
                eyes[1]->radius, grey_of(eyes[0]->sclera), grey_of(eyes[1]->sclera));
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const Variant& v = variants[k];
      cv::Mat image = photo.clone();
      if (v.shut) {
        for (std::size_t first : {zld::kEye0First, zld::kEye1First}) {
          std::vector<cv::Point> lids;
          for (std::size_t i = first; i < first + 6; ++i) {
            const cv::Point2f p = f->mesh[zld::kShapeSlots[i]];
            lids.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
          }
          tarsin::tools::PaintShut(image, lids);
        }
      } else {
        for (const auto& e : eyes) redraw(photo, *e, v, image);
      }
      const std::string name = v.group == std::string("move") ? "move_" + std::to_string(k) : v.name;
      const std::string file = path.stem().string() + "_" + name + ".png";
      if (!cv::imwrite((out / file).string(), image)) {
        std::fprintf(stderr, "zv_eye_variants: cannot write %s\n", (out / file).c_str());
        return 1;
      }
      list.push_back({{"photo", path.filename().string()}, {"variant", name}, {"group", v.group},
                      {"open", v.open}, {"file", file}});
      if (v.group == std::string("move")) {
        list.back()["across"] = v.across;
        list.back()["up"] = v.up;
      }
    }
  }
  std::ofstream manifest(out / "variants.json");
  manifest << list.dump(1) << "\n";
  if (!manifest) {
    std::fprintf(stderr, "zv_eye_variants: cannot write %s\n", (out / "variants.json").c_str());
    return 1;
  }
  std::printf("zv_eye_variants: %zu images of %zu faces in %s\n", list.size(), faces.size(), out.c_str());
  return 0;
}
