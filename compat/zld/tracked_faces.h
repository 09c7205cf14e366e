#pragma once
// What the back ends share. FaceList: the frame handed over for the next
// processing call and the faces of the last processed frame (live faces
// first, then the ones lost on it). TrackedFaces adds what the real back
// ends hold alike: ids, boxes and irises, the pinned face and the clock.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "compat/zld/backend.h"
#include "compat/zld/zld_layout.h"

namespace zld {

// Placeholder of a face found on this frame until it is kept and numbered.
inline constexpr uint64_t kNoId = UINT64_MAX;
// Bounds on what a handle accepts: no real frame comes near them.
inline constexpr int64_t kMaxFrameSide = 1 << 15;
inline constexpr uint64_t kMaxFacesCap = 64;

inline double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

inline float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float inter = (a & b).area();
  const float uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

// Share of the smaller box that lies inside the other: 1 when one holds the
// other whole, however different their sizes, where their overlap over
// their union stays small.
inline float share_inside(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float smaller = std::min(a.area(), b.area());
  return smaller > 0 ? (a & b).area() / smaller : 0.0f;
}

// Face has: uint64_t id; face_status status.
template <typename Face>
class FaceList : public Backend {
 public:
  // Keeps a view of the caller's pixels, not a copy: the processing call
  // reads them in place, so they must stay valid and unchanged until it
  // returns. A refused frame leaves the one set before.
  bool set_frame(const unsigned char* rgb, int64_t width, int64_t height) override {
    if (rgb == nullptr || width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide)
      return false;
    pending_ = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC3, const_cast<unsigned char*>(rgb));
    return true;
  }

  bool num_faces(uint64_t* count) override {
    *count = faces_.size();
    return true;
  }

  bool face_ids(uint64_t* ids) override {
    for (std::size_t i = 0; i < faces_.size(); ++i) ids[i] = faces_[i].id;
    return true;
  }

  bool face_statuses(face_status* statuses) override {
    for (std::size_t i = 0; i < faces_.size(); ++i) statuses[i] = faces_[i].status;
    return true;
  }

 protected:
  // The frame set since the last call, or an empty image. A frame is
  // processed once: after its processing call the caller may free it.
  cv::Mat take_frame() { return std::exchange(pending_, cv::Mat()); }

  Face* find_live(uint64_t id) {
    for (Face& f : faces_)
      if (f.id == id && f.status != ZLD_FACE_LOST) return &f;
    return nullptr;
  }
  const Face* find_live(uint64_t id) const { return const_cast<FaceList*>(this)->find_live(id); }

  std::vector<Face> faces_;  // live faces first, then the ones lost on this frame
  std::optional<uint64_t> pinned_;

 private:
  cv::Mat pending_;
};

// Face also has: cv::Rect2f box; bool iris_ready;
// std::array<std::array<cv::Point2f, kNumIrisLandmarks>, 2> iris.
template <typename Face>
class TrackedFaces : public FaceList<Face> {
 public:
  bool num_landmarks(uint64_t* count) override {
    *count = kNumFacialLandmarks;
    return true;
  }

  bool num_iris_landmarks(uint64_t* count) override {
    *count = kNumIrisLandmarks;
    return true;
  }

  bool iris_landmarks(uint64_t id, float* eye0, float* eye1) override {
    const Face* f = this->find_live(id);
    if (f == nullptr || !f->iris_ready) return false;
    float* out[2] = {eye0, eye1};
    for (int side = 0; side < 2; ++side) {
      for (std::size_t i = 0; i < kNumIrisLandmarks; ++i) {
        out[side][2 * i] = f->iris[side][i].x;
        out[side][2 * i + 1] = f->iris[side][i].y;
      }
    }
    return true;
  }

  bool start_tracking(const uint64_t* ids, uint64_t count) override {
    if (ids == nullptr || count == 0 || this->find_live(ids[0]) == nullptr) return false;
    this->pinned_ = ids[0];
    return true;
  }

  bool set_clock(Clock clock) override {
    clock_ = clock ? std::move(clock) : default_clock();
    return true;
  }

  // Forgets every face; the next frame is searched in full.
  bool reset_tracking() override {
    faces_.clear();
    pinned_.reset();
    search_now_ = true;
    return true;
  }

  bool face_box(uint64_t id, Box* box) override {
    for (const Face& f : this->faces_) {
      if (f.id != id) continue;
      *box = Box{f.box.x, f.box.y, f.box.width, f.box.height};
      return true;
    }
    return false;
  }

 protected:
  using FaceList<Face>::faces_;
  using FaceList<Face>::pinned_;
  using FaceList<Face>::find_live;
  using FaceList<Face>::take_frame;

  // The lowest id that no listed face holds, nor any in `also`. Faces lost
  // on this frame are still listed, so their ids are not handed out until the
  // next one: one person alone is always face 0, also when found again.
  uint64_t new_id(const std::vector<Face>& also = {}) const {
    auto taken = [&](uint64_t id) {
      auto has = [&](const Face& f) { return f.id == id; };
      return std::any_of(faces_.begin(), faces_.end(), has) || std::any_of(also.begin(), also.end(), has);
    };
    uint64_t id = 0;
    while (taken(id)) ++id;
    return id;
  }

  // The pinned face first, then the largest.
  bool before(const Face& a, const Face& b) const {
    const bool pa = pinned_ && a.status == ZLD_FACE_TRACKED && a.id == *pinned_;
    const bool pb = pinned_ && b.status == ZLD_FACE_TRACKED && b.id == *pinned_;
    if (pa != pb) return pa;
    return a.box.area() > b.box.area();
  }

  // Whether this frame is searched in full: always outside video mode, the
  // first frame after a reset, any frame with no face to follow, and once
  // the interval since the last search has passed.
  bool search_due(double now, bool video_mode, double interval_ms, bool following) const {
    return !video_mode || search_now_ || !following || now - last_search_ms_ >= interval_ms;
  }
  void searched(double now) {
    last_search_ms_ = now;
    search_now_ = false;
  }

  // Ends a processed frame: irises are computed anew on request, and a
  // pinned face that is gone is let go.
  void end_frame() {
    for (Face& f : faces_) f.iris_ready = false;
    if (pinned_ && !find_live(*pinned_)) pinned_.reset();
  }

  Clock clock_ = default_clock();

 private:
  double last_search_ms_ = 0;
  bool search_now_ = true;
};

}  // namespace zld
