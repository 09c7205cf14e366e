/*
 * Implements the scripted back end behind a single process-wide Script, guarded by its own mutex,
 * which holds the faces, counts, scripted points, failing call names and call log that the free
 * functions set and read. make_fake_backend_if_installed returns a FakeBackend only while a
 * FakeScope has marked the script installed. On each process() a handle copies the script into its
 * own members, so script changes reach it only on its next processed frame. Every public handle
 * method first builds an Entry, which logs the call, counts overlaps with another call on the same
 * handle and decides from the failing set whether the call goes on.
 */
#include "compat/zld/zld_fake.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "compat/zld/backend.h"

namespace zld::fake {
namespace {

struct Script {
  std::mutex mutex;
  bool installed = false;
  std::vector<Face> faces;
  uint64_t landmarks = kDefaultLandmarks;
  uint64_t iris = kDefaultIris;
  std::set<std::string> failing;
  std::map<uint64_t, std::vector<float>> points;  // set_landmarks
  std::vector<Call> calls;
  ZolvexLandmarkDetectorConfig_s config{};
  // Changed only by FakeBackend's constructor and on_release; FakeScope does not reset it, so
  // handles left from an earlier scope still count.
  int live = 0;
  int overlaps = 0;

  static constexpr uint64_t kDefaultLandmarks = ZLD_NUM_FACIAL_LANDMARKS;
  static constexpr uint64_t kDefaultIris = ZLD_NUM_IRIS_LANDMARKS;
};

// A function-local static, so the script exists on first use by any handle, scope or setter.
Script& script() {
  static Script s;
  return s;
}

class FakeBackend final : public Backend {
 public:
  FakeBackend() {
    std::lock_guard lock(script().mutex);
    ++script().live;
  }

  // Keeps no pixels; it succeeds only when the call is not scripted to fail and the arguments look
  // like a frame.
  bool set_frame(const unsigned char* rgb, int64_t width, int64_t height) override {
    Entry e(*this, "zld_set_frame");
    return e.ok() && rgb != nullptr && width > 0 && height > 0;
  }

  bool process() override {
    Entry e(*this, "zld_process_facial_landmarks");
    if (!e.ok()) return false;
    std::lock_guard lock(script().mutex);
    // Later per-face answers come from these copies, not from the live script.
    frame_faces_ = script().faces;
    points_ = script().points;
    landmarks_ = script().landmarks;
    iris_ = script().iris;
    // Iris points must be requested again with process_iris after every processed frame.
    iris_done_.clear();
    return true;
  }

  bool num_faces(uint64_t* count) override {
    Entry e(*this, "zld_get_num_detected_faces");
    if (!e.ok()) return false;
    *count = frame_faces_.size();
    return true;
  }

  bool face_ids(uint64_t* ids) override {
    Entry e(*this, "zld_get_detected_faces_id");
    if (!e.ok()) return false;
    // ids must have room for as many entries as num_faces reported after the same process().
    for (std::size_t i = 0; i < frame_faces_.size(); ++i) ids[i] = frame_faces_[i].id;
    return true;
  }

  bool face_statuses(face_status* statuses) override {
    Entry e(*this, "zld_get_detected_faces_status");
    if (!e.ok()) return false;
    for (std::size_t i = 0; i < frame_faces_.size(); ++i) statuses[i] = frame_faces_[i].status;
    return true;
  }

  bool num_landmarks(uint64_t* count) override {
    Entry e(*this, "zld_get_num_facial_landmarks");
    if (!e.ok()) return false;
    *count = landmarks_;
    return true;
  }

  bool landmarks(uint64_t id, float* xy) override {
    Entry e(*this, "zld_get_facial_landmarks", id);
    // usable rejects ids missing from the frame's faces and faces marked ZLD_FACE_LOST.
    if (!e.ok() || !usable(id)) return false;
    const auto scripted = points_.find(id);
    // Scripted points win only at the exact size: with 468 landmarks a 936-float vector is used,
    // and any other length falls back to the derived values.
    const std::vector<float> values = scripted != points_.end() && scripted->second.size() == 2 * landmarks_
                                          ? scripted->second
                                          : expected_landmarks(id, landmarks_);
    std::copy(values.begin(), values.end(), xy);
    return true;
  }

  bool num_iris_landmarks(uint64_t* count) override {
    Entry e(*this, "zld_get_num_iris_landmarks");
    if (!e.ok()) return false;
    *count = iris_;
    return true;
  }

  bool process_iris(uint64_t id) override {
    Entry e(*this, "zld_process_iris_landmarks", id);
    if (!e.ok() || !usable(id)) return false;
    iris_done_.push_back(id);
    return true;
  }

  bool iris_landmarks(uint64_t id, float* eye0, float* eye1) override {
    Entry e(*this, "zld_get_iris_landmarks", id);
    // Succeeds only for ids that passed process_iris since the last process().
    if (!e.ok() || std::find(iris_done_.begin(), iris_done_.end(), id) == iris_done_.end()) return false;
    const std::vector<float> first = expected_iris(id, 0, iris_);
    const std::vector<float> second = expected_iris(id, 1, iris_);
    std::copy(first.begin(), first.end(), eye0);
    std::copy(second.begin(), second.end(), eye1);
    return true;
  }

  bool start_tracking(const uint64_t* ids, uint64_t count) override {
    // Per-face log entries hold only the first id; start_tracking({7, 9}, 2) is logged with id 7.
    Entry e(*this, "zld_start_tracking", ids != nullptr && count > 0 ? ids[0] : 0);
    return e.ok() && ids != nullptr && count > 0;
  }

  bool reset_tracking() override {
    Entry e(*this, "zld_reset_tracking");
    return e.ok();
  }

  // Logging can throw while allocating; the exception is swallowed so release stays noexcept and
  // live is still decremented.
  void on_release() noexcept override {
    try {
      Entry e(*this, "zld_release");
    } catch (...) {
    }
    std::lock_guard lock(script().mutex);
    --script().live;
  }

 private:
  // Logs the call, notices overlapping calls on this handle and applies the
  // scripted failures.
  class Entry {
   public:
    Entry(FakeBackend& owner, const char* function, uint64_t id = 0) : owner_(owner) {
      // exchange returns the previous flag, so true means another call on this handle has not yet
      // destroyed its Entry.
      if (owner_.busy_.exchange(true)) {
        std::lock_guard lock(script().mutex);
        ++script().overlaps;
      }
      std::lock_guard lock(script().mutex);
      script().calls.push_back({function, id});
      // Failures match by name, so fail("zld_process_facial_landmarks") makes process() return
      // false before it copies the script.
      ok_ = script().failing.count(function) == 0;
    }
    ~Entry() {
      // Widens the window in which an overlapping call would be seen.
      std::this_thread::yield();
      owner_.busy_.store(false);
    }
    bool ok() const { return ok_; }

   private:
    FakeBackend& owner_;
    bool ok_ = true;
  };

  bool usable(uint64_t id) const {
    return std::any_of(frame_faces_.begin(), frame_faces_.end(),
                       [&](const Face& f) { return f.id == id && f.status != ZLD_FACE_LOST; });
  }

  std::atomic<bool> busy_{false};
  std::vector<Face> frame_faces_;
  std::map<uint64_t, std::vector<float>> points_;
  uint64_t landmarks_ = ZLD_NUM_FACIAL_LANDMARKS;
  uint64_t iris_ = ZLD_NUM_IRIS_LANDMARKS;
  std::vector<uint64_t> iris_done_;
};

}  // namespace

// Resets everything a test scripts; live is left alone because handles outside this scope may
// still exist.
FakeScope::FakeScope() {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.installed = true;
  s.faces.clear();
  s.landmarks = Script::kDefaultLandmarks;
  s.iris = Script::kDefaultIris;
  s.failing.clear();
  s.points.clear();
  s.calls.clear();
  s.config = {};
  s.overlaps = 0;
}

// Clears only the flag, so the call log and last_config can still be read after the scope ends.
FakeScope::~FakeScope() {
  std::lock_guard lock(script().mutex);
  script().installed = false;
}

void set_faces(std::vector<Face> faces) {
  std::lock_guard lock(script().mutex);
  script().faces = std::move(faces);
}

void set_counts(uint64_t landmarks, uint64_t iris_landmarks) {
  std::lock_guard lock(script().mutex);
  script().landmarks = landmarks;
  script().iris = iris_landmarks;
}

void set_landmarks(uint64_t id, std::vector<float> xy) {
  std::lock_guard lock(script().mutex);
  script().points[id] = std::move(xy);
}

void fail(const std::string& function) {
  std::lock_guard lock(script().mutex);
  script().failing.insert(function);
}

void clear_failures() {
  std::lock_guard lock(script().mutex);
  script().failing.clear();
}

std::vector<Call> calls() {
  std::lock_guard lock(script().mutex);
  return script().calls;
}

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const Call& c : calls()) names.push_back(c.function);
  return names;
}

void clear_calls() {
  std::lock_guard lock(script().mutex);
  script().calls.clear();
}

ZolvexLandmarkDetectorConfig_s last_config() {
  std::lock_guard lock(script().mutex);
  return script().config;
}

int live_handles() {
  std::lock_guard lock(script().mutex);
  return script().live;
}

int overlapping_calls() {
  std::lock_guard lock(script().mutex);
  return script().overlaps;
}

// Point i of face id is (i, id mod 1000): distinct per face, exact in float.
std::vector<float> expected_landmarks(uint64_t id, uint64_t landmarks) {
  // For id 1234 and 2 landmarks this gives {0, 234, 1, 234}.
  std::vector<float> xy(2 * landmarks);
  for (uint64_t i = 0; i < landmarks; ++i) {
    xy[2 * i] = static_cast<float>(i);
    xy[2 * i + 1] = static_cast<float>(id % 1000);
  }
  return xy;
}

std::vector<float> expected_iris(uint64_t id, int eye_side, uint64_t iris_landmarks) {
  std::vector<float> xy(2 * iris_landmarks);
  for (uint64_t i = 0; i < iris_landmarks; ++i) {
    // Eye 0 counts x from 1000 and eye 1 from 2000, so id 5, eye_side 1 and 2 points give {2000,
    // 5, 2001, 5}.
    xy[2 * i] = static_cast<float>(1000 * (eye_side + 1) + i);
    xy[2 * i + 1] = static_cast<float>(id % 1000);
  }
  return xy;
}

}  // namespace zld::fake

namespace zld {

// *installed lets the caller tell a scripted create failure, which returns null with true, from no
// fake at all, which returns null with false.
std::unique_ptr<Backend> make_fake_backend_if_installed(const ZolvexLandmarkDetectorConfig_s& config,
                                                        bool* installed) {
  fake::Script& s = fake::script();
  {
    std::lock_guard lock(s.mutex);
    *installed = s.installed;
    if (!s.installed) return nullptr;
    // The create is logged before the failure check, so a failed create appears in calls() but
    // leaves last_config unchanged.
    s.calls.push_back({"zld_create_facial_landmark_detector", 0});
    if (s.failing.count("zld_create_facial_landmark_detector") != 0) return nullptr;
    s.config = config;
  }
  // Built after the lock is released because FakeBackend's constructor takes the same mutex.
  return std::make_unique<fake::FakeBackend>();
}

}  // namespace zld
