#pragma once
// What the real back ends share: the faces of the last processed frame (live
// faces first, then the ones lost on it), their ids, statuses, boxes and
// irises, the pinned face and the clock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "compat/zld/backend.h"
#include "compat/zld/zld_layout.h"

namespace zld {

// Placeholder of a face found on this frame until it is kept and numbered.
inline constexpr uint64_t kNoId = UINT64_MAX;

// Face has: uint64_t id; face_status status; cv::Rect2f box; bool iris_ready;
// std::array<std::array<cv::Point2f, kNumIrisLandmarks>, 2> iris.
template <typename Face>
class TrackedFaces : public Backend {
 public:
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

  bool num_landmarks(uint64_t* count) override {
    *count = kNumFacialLandmarks;
    return true;
  }

  bool num_iris_landmarks(uint64_t* count) override {
    *count = kNumIrisLandmarks;
    return true;
  }

  bool iris_landmarks(uint64_t id, float* eye0, float* eye1) override {
    const Face* f = find_live(id);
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
    if (ids == nullptr || count == 0 || find_live(ids[0]) == nullptr) return false;
    pinned_ = ids[0];
    return true;
  }

  bool set_clock(Clock clock) override {
    clock_ = clock ? std::move(clock) : default_clock();
    return true;
  }

  bool face_box(uint64_t id, Box* box) override {
    for (const Face& f : faces_) {
      if (f.id != id) continue;
      *box = Box{f.box.x, f.box.y, f.box.width, f.box.height};
      return true;
    }
    return false;
  }

 protected:
  Face* find_live(uint64_t id) {
    for (Face& f : faces_)
      if (f.id == id && f.status != ZLD_FACE_LOST) return &f;
    return nullptr;
  }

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

  std::vector<Face> faces_;  // live faces first, then the ones lost on this frame
  std::optional<uint64_t> pinned_;
  Clock clock_ = default_clock();
};

}  // namespace zld
