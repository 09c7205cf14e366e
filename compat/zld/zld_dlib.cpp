// Real back end: dlib's HOG frontal face detector finds faces, dlib's
// 68-point shape predictor places the landmarks, faces are tied to tracks by
// box overlap, and the iris comes from image processing in the eye contour.
//
// In video mode, while faces are tracked, a full detection runs at most every
// face_detection_delta_ms; in between each face is followed from its last box (the box is re-derived
// from the new landmarks) and re-checked by the detector on a small window
// around it at most every tracking_delta_ms. A failed re-check forces a full
// detection on the same frame.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "compat/zld/backend.h"
#include "compat/zld/tracked_faces.h"
#include "compat/zld/iris.h"
#include "compat/zld/zld_layout.h"

namespace zld {
namespace {

constexpr const char* kDefaultModelPath = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
// The detector's window is 80 px: frames with a short side below this are
// searched at twice their size so that smaller faces are found.
constexpr int kUpsampleBelowShortSide = 480;
// A tracked face is re-checked on a window scaled so the face is this wide.
constexpr float kRecheckFaceWidth = 100.0f;
// Landmarks are placed on a crop scaled so the face is at least this wide:
// the predictor returns whole pixels.
constexpr float kShapeFaceWidth = 240.0f;
constexpr float kMaxShapeUpscale = 4.0f;

using Shape = std::array<cv::Point2f, kNumShapePoints>;

struct Models {
  std::string path;
  std::shared_ptr<const dlib::shape_predictor> shape;
  std::shared_ptr<const dlib::frontal_face_detector> detector;  // copied per handle
};

// Loaded on first use and shared read-only by every handle; a failed load is
// retried by the next create, and a changed path loads the new file.
std::optional<Models> shared_models() {
  static std::mutex mutex;
  static Models cached;
  std::lock_guard lock(mutex);
  const std::string path = shape_model_path();
  if (cached.shape && cached.path == path) return cached;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto shape = std::make_shared<dlib::shape_predictor>();
  try {
    dlib::deserialize(path) >> *shape;
  } catch (...) {
    return std::nullopt;
  }
  cached.path = path;
  cached.shape = std::move(shape);
  if (!cached.detector) cached.detector = std::make_shared<const dlib::frontal_face_detector>(dlib::get_frontal_face_detector());
  return cached;
}

struct Settings {
  uint64_t max_faces = 1;
  bool video_mode = false;
  double detection_interval_ms = 0;
  double recheck_interval_ms = 0;
  double score_threshold = 0;
  double iou_threshold = 0.3;
};

Settings settings_from(const ZolvexLandmarkDetectorConfig_s& c) {
  Settings s;
  s.max_faces = std::clamp<uint64_t>(c.max_faces, 1, kMaxFacesCap);
  s.video_mode = c.video_mode;
  s.detection_interval_ms = std::max(0.0, finite_or(c.face_detection_delta_ms, 0));
  s.recheck_interval_ms = std::max(0.0, finite_or(c.tracking_delta_ms, 0));
  s.score_threshold = finite_or(c.detection_confidence_face, 0);
  const double iou = finite_or(c.face_iou_threshold, 0);
  s.iou_threshold = iou > 0 && iou <= 1 ? iou : 0.3;
  return s;
}

cv::Rect grown(const cv::Rect2f& box, float margin, const cv::Size& frame) {
  const cv::Rect2f g(box.x - margin * box.width, box.y - margin * box.height, box.width * (1 + 2 * margin),
                     box.height * (1 + 2 * margin));
  cv::Rect r(cv::Point(static_cast<int>(std::floor(g.x)), static_cast<int>(std::floor(g.y))),
             cv::Point(static_cast<int>(std::ceil(g.br().x)), static_cast<int>(std::ceil(g.br().y))));
  return r & cv::Rect(cv::Point(0, 0), frame);
}

struct Face {
  uint64_t id = kNoId;
  face_status status = ZLD_FACE_NEW;
  cv::Rect2f box;  // detector box, frame pixels
  Shape shape{};
  // Detector box relative to the landmarks (centre offset and size in units of
  // the landmarks' spread), so tracked frames can rebuild it from landmarks.
  cv::Point2f box_offset;
  cv::Size2f box_size;
  double checked_ms = 0;
  bool box_is_fresh = false;  // the detector just placed the box
  bool iris_ready = false;
  std::array<std::array<cv::Point2f, kNumIrisLandmarks>, 2> iris{};
};

void shape_frame(const Shape& shape, cv::Point2f* centre, float* spread) {
  cv::Point2f c(0, 0);
  for (const cv::Point2f& p : shape) c += p;
  c *= 1.0f / static_cast<float>(shape.size());
  double sq = 0;
  for (const cv::Point2f& p : shape) sq += (p - c).dot(p - c);
  *centre = c;
  *spread = static_cast<float>(std::sqrt(sq / static_cast<double>(shape.size())));
}

class DlibBackend final : public TrackedFaces<Face> {
 public:
  DlibBackend(const ZolvexLandmarkDetectorConfig_s& config, Models models)
      : settings_(settings_from(config)),
        shape_model_(std::move(models.shape)),
        detector_(*models.detector) {}

  bool process() override {
    const cv::Mat rgb = take_frame();
    if (rgb.empty()) return false;
    cv::cvtColor(rgb, frame_, cv::COLOR_RGB2GRAY);
    const double now = clock_();
    std::erase_if(faces_, [](const Face& f) { return f.status == ZLD_FACE_LOST; });

    bool full = search_due(now, settings_.video_mode, settings_.detection_interval_ms, !faces_.empty());
    if (!full) {
      for (Face& f : faces_) {
        f.box_is_fresh = false;
        if (now - f.checked_ms < settings_.recheck_interval_ms) continue;
        if (!recheck(f)) {
          full = true;
          break;
        }
        f.checked_ms = now;
        f.box_is_fresh = true;
      }
    }
    if (full) {
      detect(now);
    } else {
      follow();
    }
    end_frame();
    return true;
  }

  bool landmarks(uint64_t id, float* xy) override {
    const Face* f = find_live(id);
    if (f == nullptr) return false;
    cv::Point2f centre;
    float spread = 0;
    shape_frame(f->shape, &centre, &spread);
    for (std::size_t i = 0; i < kNumFacialLandmarks; ++i) {
      xy[2 * i] = centre.x;
      xy[2 * i + 1] = centre.y;
    }
    auto put = [&](std::size_t slot, cv::Point2f p) {
      xy[2 * slot] = p.x;
      xy[2 * slot + 1] = p.y;
    };
    for (std::size_t j = 0; j < kNumShapePoints; ++j) put(kShapeSlots[j], f->shape[j]);
    for (uint16_t j : kEyeCornerPoints) put(j, f->shape[j]);
    return true;
  }

  bool process_iris(uint64_t id) override {
    Face* f = find_live(id);
    if (f == nullptr) return false;
    for (int side = 0; side < 2; ++side) {
      const std::size_t first = side == 0 ? kEye0First : kEye1First;
      std::array<cv::Point2f, 6> eye;
      std::copy_n(f->shape.begin() + static_cast<std::ptrdiff_t>(first), 6, eye.begin());
      f->iris[side] = locate_iris(frame_, eye);
    }
    f->iris_ready = true;
    return true;
  }

 private:
  std::vector<cv::Rect2f> run_detector(const cv::Mat& grey, double scale, cv::Point offset) {
    std::vector<dlib::rect_detection> found;
    detector_(dlib::cv_image<unsigned char>(grey), found, settings_.score_threshold);
    std::vector<cv::Rect2f> boxes;
    for (const dlib::rect_detection& d : found) {
      const dlib::rectangle& r = d.rect;
      boxes.emplace_back(static_cast<float>(r.left() / scale + offset.x), static_cast<float>(r.top() / scale + offset.y),
                         static_cast<float>(r.width() / scale), static_cast<float>(r.height() / scale));
    }
    return boxes;
  }

  // Full search of the frame; faces are tied to the current tracks by overlap.
  void detect(double now) {
    std::vector<cv::Rect2f> boxes;
    if (std::min(frame_.cols, frame_.rows) < kUpsampleBelowShortSide) {
      cv::resize(frame_, scratch_, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
      boxes = run_detector(scratch_, 2.0, cv::Point(0, 0));
    } else {
      boxes = run_detector(frame_, 1.0, cv::Point(0, 0));
    }

    struct Pair {
      float overlap;
      std::size_t face, box;
    };
    std::vector<Pair> pairs;
    for (std::size_t f = 0; f < faces_.size(); ++f)
      for (std::size_t b = 0; b < boxes.size(); ++b) {
        const float o = iou(faces_[f].box, boxes[b]);
        if (o >= settings_.iou_threshold) pairs.push_back({o, f, b});
      }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
    std::vector<bool> face_taken(faces_.size(), false), box_taken(boxes.size(), false);

    std::vector<Face> candidates;
    for (const Pair& p : pairs) {
      if (face_taken[p.face] || box_taken[p.box]) continue;
      face_taken[p.face] = box_taken[p.box] = true;
      Face f = faces_[p.face];
      f.box = boxes[p.box];
      f.status = ZLD_FACE_TRACKED;
      candidates.push_back(f);
    }
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (box_taken[b]) continue;
      Face f;
      f.id = kNoId;  // given below, only if kept
      f.box = boxes[b];
      f.status = ZLD_FACE_NEW;
      candidates.push_back(f);
    }
    // The pinned face first, then the largest.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Face& a, const Face& b) { return before(a, b); });

    std::vector<Face> next;
    std::vector<Face> lost;
    for (Face& c : candidates) {
      if (next.size() < settings_.max_faces && fit(c, /*box_from_detector=*/true)) {
        if (c.status == ZLD_FACE_NEW) c.id = new_id(next);
        c.checked_ms = now;
        next.push_back(c);
      } else if (c.status == ZLD_FACE_TRACKED) {
        lost.push_back(c);
      }
    }
    for (std::size_t f = 0; f < faces_.size(); ++f)
      if (!face_taken[f]) lost.push_back(faces_[f]);
    for (Face& l : lost) l.status = ZLD_FACE_LOST;
    faces_ = std::move(next);
    faces_.insert(faces_.end(), lost.begin(), lost.end());
    searched(now);
  }

  // Tracked frame: landmarks from each face's last box, box from the landmarks.
  void follow() {
    for (Face& f : faces_) {
      if (fit(f, f.box_is_fresh)) {
        f.status = ZLD_FACE_TRACKED;
      } else {
        f.status = ZLD_FACE_LOST;
      }
    }
  }

  // Looks for the face again on a small window around its box.
  bool recheck(Face& f) {
    const cv::Rect window = grown(f.box, 0.5f, frame_.size());
    if (f.box.width < 1 || window.area() == 0) return false;
    const double scale = std::clamp(static_cast<double>(kRecheckFaceWidth / f.box.width), 0.25, 2.0);
    cv::resize(frame_(window), scratch_, cv::Size(), scale, scale, cv::INTER_LINEAR);
    if (scratch_.cols < 80 || scratch_.rows < 80) return false;
    float best = 0;
    cv::Rect2f best_box;
    for (const cv::Rect2f& b : run_detector(scratch_, scale, window.tl())) {
      const float o = iou(b, f.box);
      if (o > best) {
        best = o;
        best_box = b;
      }
    }
    if (best < settings_.iou_threshold) return false;
    f.box = best_box;
    return true;
  }

  // Places the 68 points in the face's box. With a detector box the box's
  // relation to the landmarks is learnt; otherwise the box is rebuilt from it.
  bool fit(Face& f, bool box_from_detector) {
    if (f.box.width < 4 || f.box.height < 4) return false;
    const cv::Rect region = grown(f.box, 0.3f, frame_.size());
    if (region.area() < 16) return false;
    const float scale = std::clamp(kShapeFaceWidth / f.box.width, 1.0f, kMaxShapeUpscale);
    cv::Mat patch = frame_(region);
    if (scale > 1.0f) {
      cv::resize(patch, shape_patch_, cv::Size(), scale, scale, cv::INTER_LINEAR);
      patch = shape_patch_;
    }
    const dlib::rectangle rect(std::lround((f.box.x - region.x) * scale), std::lround((f.box.y - region.y) * scale),
                               std::lround((f.box.br().x - region.x) * scale) - 1,
                               std::lround((f.box.br().y - region.y) * scale) - 1);
    const dlib::full_object_detection parts = (*shape_model_)(dlib::cv_image<unsigned char>(patch), rect);
    if (parts.num_parts() != kNumShapePoints) return false;
    for (std::size_t i = 0; i < kNumShapePoints; ++i) {
      const dlib::point p = parts.part(static_cast<unsigned long>(i));
      f.shape[i] = cv::Point2f((static_cast<float>(p.x()) + 0.5f) / scale - 0.5f + static_cast<float>(region.x),
                               (static_cast<float>(p.y()) + 0.5f) / scale - 0.5f + static_cast<float>(region.y));
    }
    cv::Point2f centre;
    float spread = 0;
    shape_frame(f.shape, &centre, &spread);
    if (!(spread > 0)) return false;
    if (box_from_detector) {
      const cv::Point2f box_centre(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
      f.box_offset = (box_centre - centre) * (1.0f / spread);
      f.box_size = cv::Size2f(f.box.width / spread, f.box.height / spread);
    } else {
      const cv::Point2f box_centre = centre + f.box_offset * spread;
      const cv::Size2f size(f.box_size.width * spread, f.box_size.height * spread);
      f.box = cv::Rect2f(box_centre.x - size.width / 2, box_centre.y - size.height / 2, size.width, size.height);
    }
    // A face whose centre left the frame is gone.
    return centre.x >= 0 && centre.y >= 0 && centre.x < static_cast<float>(frame_.cols) &&
           centre.y < static_cast<float>(frame_.rows);
  }

  const Settings settings_;
  std::shared_ptr<const dlib::shape_predictor> shape_model_;
  dlib::frontal_face_detector detector_;  // holds per-scan state: one per handle

  cv::Mat frame_;        // grey of the frame processed last (iris reads it)
  cv::Mat scratch_;      // detector input, reused
  cv::Mat shape_patch_;  // landmark crop, reused

};

std::mutex clock_mutex;
Clock default_clock_override;

}  // namespace

std::string shape_model_path() {
  const char* env = std::getenv("ZLD_SHAPE_PREDICTOR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultModelPath);
}

bool shape_model_available() {
  std::error_code ec;
  return std::filesystem::is_regular_file(shape_model_path(), ec);
}

void set_default_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  default_clock_override = std::move(clock);
}

Clock default_clock() {
  std::lock_guard lock(clock_mutex);
  if (default_clock_override) return default_clock_override;
  return [] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
}

std::unique_ptr<Backend> make_dlib_backend(const ZolvexLandmarkDetectorConfig_s& config) {
  if ((config.landmark_flags & ZLD_FLAG_LANDMARKS) == 0) return nullptr;
  std::optional<Models> models = shared_models();
  if (!models) return nullptr;
  return std::make_unique<DlibBackend>(config, *std::move(models));
}

}  // namespace zld
