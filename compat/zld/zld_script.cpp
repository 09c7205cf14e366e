/*
 * Builds a detector back end that answers from a JSON script rather than from the images. load
 * reads and checks the file into a Script. cached_load shares one parsed Script among handles
 * while the file's write time and size stay the same. ScriptBackend serves each processed frame
 * from it: it reads the frame's tag, looks up that frame's faces, cuts them to max_faces while
 * keeping a face chosen through start_tracking, and then hands out their landmarks and iris
 * points.
 */
#include "compat/zld/zld_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "compat/zld/frame_tag.h"
#include "compat/zld/tracked_faces.h"

namespace zld::script {
namespace {

using nlohmann::json;

// Every parse error is reported through this exception, so callers only need to catch
// std::runtime_error.
[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

// Accepts flat [x0, y0, x1, y1, ...] or pairs [[x0, y0], [x1, y1], ...].
std::vector<float> points(const json& value, const std::string& where) {
  // Flat numbers and pairs may be mixed in one array: [1, 2, [3, 4]] yields 1, 2, 3, 4.
  if (!value.is_array()) bad(where + " must be an array");
  std::vector<float> xy;
  xy.reserve(2 * value.size());
  for (const json& item : value) {
    if (item.is_number()) {
      xy.push_back(item.get<float>());
    } else if (item.is_array() && item.size() == 2 && item[0].is_number() && item[1].is_number()) {
      xy.push_back(item[0].get<float>());
      xy.push_back(item[1].get<float>());
    } else {
      bad(where + " holds something that is not a coordinate");
    }
  }
  // Only flat numbers can leave an odd count; [1, 2, 3] fails here.
  if (xy.size() % 2 != 0) bad(where + " has an odd number of coordinates");
  return xy;
}

// Each count stays unset until the first face supplies one, and that face fixes it for the rest of
// the script.
struct Counts {
  std::optional<std::size_t> landmarks;
  std::optional<std::size_t> iris;
};

// For example, if the first face has 468 points and a later one has 467, the later one throws;
// frames and static faces share these counts.
void agree(std::optional<std::size_t>& expected, std::size_t actual, const std::string& where) {
  if (!expected) expected = actual;
  if (*expected != actual) bad(where + ": every face needs the same number of points");
}

// Face ids need to be unique only within this one list, so the same id may appear again on other
// frames.
std::vector<Face> faces_from(const json& list, const std::string& where, Counts& counts) {
  if (!list.is_array()) bad(where + " must be an array of faces");
  std::vector<Face> faces;
  std::set<uint64_t> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& item = list[i];
    const std::string at = where + "[" + std::to_string(i) + "]";
    if (!item.is_object()) bad(at + " must be an object");
    Face face;
    if (!item.contains("id") || !item["id"].is_number_unsigned()) bad(at + ".id must be an unsigned integer");
    face.id = item["id"].get<uint64_t>();
    if (!ids.insert(face.id).second) bad(at + ": face id " + std::to_string(face.id) + " appears twice");
    if (item.contains("status")) {
      if (!item["status"].is_number_integer()) bad(at + ".status must be 0, 1 or 2");
      const int64_t status = item["status"].get<int64_t>();
      // The allowed range is ZLD_FACE_NEW..ZLD_FACE_LOST, which is 0 to 2; a face with no status
      // stays ZLD_FACE_NEW.
      if (status < ZLD_FACE_NEW || status > ZLD_FACE_LOST) bad(at + ".status must be 0, 1 or 2");
      face.status = static_cast<face_status>(status);
    }
    if (item.contains("landmarks")) {
      face.landmarks = points(item["landmarks"], at + ".landmarks");
      if (face.landmarks.empty()) bad(at + ".landmarks is empty");
      agree(counts.landmarks, face.landmarks.size() / 2, at + ".landmarks");
    } else if (face.status != ZLD_FACE_LOST) {
      bad(at + " has no landmarks");
    }
    if (item.contains("iris")) {
      const json& iris = item["iris"];
      // Iris is optional, but when it is given, both eyes must be present and non-empty, and each
      // eye must have the same point count as every other eye.
      if (!iris.is_array() || iris.size() != 2) bad(at + ".iris must hold two eyes");
      for (int side = 0; side < 2; ++side) {
        face.iris[side] = points(iris[side], at + ".iris[" + std::to_string(side) + "]");
        if (face.iris[side].empty()) bad(at + ".iris has an empty eye");
        agree(counts.iris, face.iris[side].size() / 2, at + ".iris");
      }
    }
    faces.push_back(std::move(face));
  }
  return faces;
}

Script parse(const json& root) {
  if (!root.is_object()) bad("the script must be a JSON object");
  Script script;
  Counts counts;
  const bool has_frames = root.contains("frames");
  script.is_static = root.contains("static");
  // Exactly one of the two keys is accepted; having both or neither is an error.
  if (has_frames == script.is_static) bad("the script needs either \"frames\" or \"static\"");
  if (script.is_static) {
    script.static_faces = faces_from(root["static"], "static", counts);
  } else {
    const json& frames = root["frames"];
    if (!frames.is_array()) bad("frames must be an array");
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const json& frame = frames[i];
      const std::string at = "frames[" + std::to_string(i) + "]";
      // The range is checked before get<uint32_t>, so an index such as 4294967296 is rejected
      // rather than narrowed.
      if (!frame.is_object() || !frame.contains("index") || !frame["index"].is_number_unsigned() ||
          frame["index"].get<uint64_t>() > UINT32_MAX)
        bad(at + ".index must be an unsigned 32-bit integer");
      const auto index = frame["index"].get<uint32_t>();
      if (script.frames.count(index) != 0) bad(at + ": frame " + std::to_string(index) + " appears twice");
      // A frame without "faces" gets an empty list, which behaves like an unlisted frame.
      script.frames[index] = frame.contains("faces") ? faces_from(frame["faces"], at + ".faces", counts)
                                                      : std::vector<Face>{};
    }
  }
  // If no face carried any points, for example when every face is lost, the header defaults are
  // used.
  script.landmark_count = counts.landmarks.value_or(ZLD_NUM_FACIAL_LANDMARKS);
  script.iris_count = counts.iris.value_or(ZLD_NUM_IRIS_LANDMARKS);
  return script;
}

// Scripts are shared by every handle made from the same unchanged file.
std::shared_ptr<const Script> cached_load(const std::string& path) {
  namespace fs = std::filesystem;
  struct Entry {
    fs::file_time_type time;
    uintmax_t size = 0;
    std::shared_ptr<const Script> script;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;
  std::error_code ec;
  // If the write time or size cannot be read, the ec check skips the cache and load reports the
  // error.
  const fs::file_time_type time = fs::last_write_time(path, ec);
  const uintmax_t size = ec ? 0 : fs::file_size(path, ec);
  std::lock_guard lock(mutex);
  if (!ec) {
    auto it = cache.find(path);
    if (it != cache.end() && it->second.time == time && it->second.size == size) return it->second.script;
  }
  // The parse runs with the lock held, so a handle created at the same time waits and then reuses
  // this entry instead of parsing again.
  auto script = std::make_shared<const Script>(load(path));
  if (!ec) cache[path] = Entry{time, size, script};
  return script;
}

// Handle numbers are shared by the whole process and start at 1; the atomic gives concurrent
// creations distinct numbers.
std::atomic<uint64_t> next_handle{1};

class ScriptBackend final : public FaceList<Face> {
 public:
  // A max_faces of 0 becomes 1, as the configuration header specifies.
  ScriptBackend(std::shared_ptr<const Script> script, const ZolvexLandmarkDetectorConfig_s& config,
                std::string log_path)
      : script_(std::move(script)),
        max_faces_(std::max<uint64_t>(config.max_faces, 1)),
        handle_(next_handle++),
        log_path_(std::move(log_path)) {
    log("create");
  }

  bool set_frame(const unsigned char* rgb, int64_t width, int64_t height) override {
    log("set_frame " + std::to_string(width) + "x" + std::to_string(height));
    return FaceList::set_frame(rgb, width, height);
  }

  bool process() override {
    const cv::Mat frame = take_frame();
    // An empty Mat from take_frame makes processing fail.
    if (frame.empty()) return false;
    // Results are cleared before the tag is read, so an untagged frame reports no faces and iris
    // results never carry over from an earlier frame.
    faces_.clear();
    iris_done_.clear();
    const std::optional<uint32_t> index = tag::read(frame.ptr<uint8_t>(0), frame.cols, 3);
    if (!index) return true;
    const std::vector<Face>& all = script_->faces_of(*index);
    // Too many faces: the preferred one stays, then script order.
    std::vector<const Face*> kept;
    // The pinned face goes in first, so it survives even when max_faces is 1.
    if (pinned_) {
      for (const Face& f : all)
        if (f.id == *pinned_) kept.push_back(&f);
    }
    for (const Face& f : all) {
      if (kept.size() >= max_faces_) break;
      if (std::find(kept.begin(), kept.end(), &f) == kept.end()) kept.push_back(&f);
    }
    // Every pointer points into the same vector, so sorting by address puts the kept faces back in
    // script order; a pinned face goes back to its own position.
    std::stable_sort(kept.begin(), kept.end(), [](const Face* a, const Face* b) { return a < b; });
    for (const Face* f : kept) faces_.push_back(*f);
    return true;
  }

  bool num_landmarks(uint64_t* count) override {
    *count = script_->landmark_count;
    return true;
  }

  bool landmarks(uint64_t id, float* xy) override {
    const Face* f = find_live(id);
    if (f == nullptr) return false;
    std::copy(f->landmarks.begin(), f->landmarks.end(), xy);
    return true;
  }

  bool num_iris_landmarks(uint64_t* count) override {
    *count = script_->iris_count;
    return true;
  }

  bool process_iris(uint64_t id) override {
    const Face* f = find_live(id);
    // A face with no scripted iris cannot be processed, so the iris getter also fails for it.
    if (f == nullptr || f->iris[0].empty()) return false;
    iris_done_.insert(id);
    return true;
  }

  bool iris_landmarks(uint64_t id, float* eye0, float* eye1) override {
    const Face* f = find_live(id);
    // Iris points are returned only after process_iris for this id since the last process call.
    if (f == nullptr || iris_done_.count(id) == 0) return false;
    std::copy(f->iris[0].begin(), f->iris[0].end(), eye0);
    std::copy(f->iris[1].begin(), f->iris[1].end(), eye1);
    return true;
  }

  // Accepts any id: callers' tests want to see the request, whatever the frame.
  bool start_tracking(const uint64_t* ids, uint64_t count) override {
    std::string line = "start_tracking";
    // The ids are logged before the argument check, so a failed call still leaves a bare
    // "start_tracking" line.
    for (uint64_t i = 0; ids != nullptr && i < count; ++i) line += (i == 0 ? " " : ",") + std::to_string(ids[i]);
    log(line);
    if (ids == nullptr || count == 0) return false;
    // Only the first id is kept, and it takes effect from the next process call.
    pinned_ = ids[0];
    return true;
  }

  bool reset_tracking() override {
    log("reset_tracking");
    pinned_.reset();
    return true;
  }

  // The log call builds strings and may throw, which must not leave this noexcept function.
  void on_release() noexcept override {
    try {
      log("release");
    } catch (...) {
    }
  }

 private:
  // One write per line in append mode, so lines of several handles and
  // processes never interleave and survive a crash right after.
  void log(const std::string& call) const {
    // If no log path was given, logging is turned off.
    if (log_path_.empty()) return;
    const std::string line = std::to_string(handle_) + " " + call + "\n";
    // The file is opened and closed on every call, so each line reaches the file at once.
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

  std::shared_ptr<const Script> script_;
  uint64_t max_faces_;
  uint64_t handle_;
  std::string log_path_;
  // Holds the ids passed to process_iris since the last process call.
  std::set<uint64_t> iris_done_;
};

}  // namespace

// A static script ignores the index and gives the same faces for every tagged frame.
const std::vector<Face>& Script::faces_of(uint32_t index) const {
  static const std::vector<Face> none;
  // For an unlisted frame, the shared empty vector is returned by reference.
  if (is_static) return static_faces;
  auto it = frames.find(index);
  return it != frames.end() ? it->second : none;
}

Script load(const std::string& path) {
  std::ifstream file(path);
  std::error_code ec;
  // The is_regular_file check rejects directories and paths that do not exist before parsing
  // starts.
  if (!std::filesystem::is_regular_file(path, ec) || !file) bad("cannot read " + path);
  json root;
  try {
    root = json::parse(file);
  } catch (const json::exception& e) {
    // JSON syntax errors are rethrown as runtime_error, so callers see a single exception type.
    bad(std::string("not valid JSON: ") + e.what());
  }
  return parse(root);
}

}  // namespace zld::script

namespace zld {

// A null return means either that no script was requested or that the script was unusable, and
// *requested tells the two apart.
std::unique_ptr<Backend> make_script_backend_if_requested(const ZolvexLandmarkDetectorConfig_s& config,
                                                          bool* requested) {
  const char* path = std::getenv(script::kScriptVariable);
  *requested = path != nullptr && *path != '\0';
  if (!*requested) return nullptr;
  try {
    const char* log = std::getenv(script::kCallLogVariable);
    return std::make_unique<script::ScriptBackend>(script::cached_load(path), config, log != nullptr ? log : "");
  } catch (const std::exception& e) {
    // A broken script must not fall back to the real detector silently.
    std::cerr << "zld: " << script::kScriptVariable << "=" << path << " unusable: " << e.what() << std::endl;
    return nullptr;
  }
}

}  // namespace zld
