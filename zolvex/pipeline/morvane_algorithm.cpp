/*
 * Wraps the zld facial-landmark detector behind MorvaneAlgorithm and turns each failed zld call
 * into a ZvException. init_zld_config reads the encrypted morvane_config resource under the
 * caller's resource path, decrypts it, parses it as JSON and fills a zeroed detector record. The
 * constructor builds the handle from that record and runs one black 640x480 frame through it.
 * calc_iris_landmarks reads the faces of the frame that calc_landmarks last processed, so it must
 * follow that call. start_tracking and reset_tracking act on the same handle, and every handle
 * call after construction holds mutex_.
 */
#include "zolvex/pipeline/morvane_algorithm.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/expected_outcome.h"
#include "zolvex/core/os_utils.h"

namespace zolvex {
namespace {

// Chosen by the config's use_zolvex_landmarks boolean and handed to the detector unchanged.
constexpr uint32_t kFlagsWithOwnLandmarks = 263;
constexpr uint32_t kFlagsWithoutOwnLandmarks = 256;
// Size of the black RGB warm-up frame: 640 * 480 * 3 = 921600 bytes.
constexpr int kWarmUpWidth = 640;
constexpr int kWarmUpHeight = 480;

// Every detector failure in this file goes through here, and none of the callers overrides the
// default status.
[[noreturn]] void fail(const char* message, ZvStatus_enum status = ZV_STATUS_FAILURE) {
  throw ZvException(message, status);
}

// Booleans would silently convert to numbers; a number key must hold a number.
double number_at(const nlohmann::json& json, const char* key) {
  // A missing key throws the JSON library's out_of_range from at(). A present value that is not a
  // number throws type_error 302.
  const nlohmann::json& value = json.at(key);
  if (!value.is_number())
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  return value.get<double>();
}

// Parallel arrays: statuses[i] belongs to ids[i]. Both can be longer than the face count, since
// zero faces still gets one entry.
struct FaceList {
  std::vector<uint64_t> ids;
  std::vector<face_status> statuses;
};

// Ids and statuses of the last processed frame (n entries each).
FaceList read_faces(ZolvexLandmarkDetector_struct* h, uint64_t n) {
  // Never hand out a null buffer, even for zero faces.
  FaceList faces{std::vector<uint64_t>(std::max<uint64_t>(n, 1)), std::vector<face_status>(std::max<uint64_t>(n, 1))};
  // Both buffers are sized from the count for the current frame, so these reads must follow that
  // count before any new frame is set.
  if (!zld_get_detected_faces_id(h, faces.ids.data())) fail("Face detector could not extract face IDs.");
  if (!zld_get_detected_faces_status(h, faces.statuses.data())) fail("Face detector could not extract face status.");
  return faces;
}

}  // namespace

// A missing file is status 3 with the path in the message. Invalid JSON, a missing key or a
// wrongly typed value throws the JSON library's exception instead of a ZvException.
ZolvexLandmarkDetectorConfig_s init_zld_config(const MorvaneConfig& config) {
  const std::string path = config.resource_path + "/morvane_config";
  const std::optional<std::vector<char>> file = read_resource_file(path);
  if (!file) throw ZvException("Missing configuration file in resource path : " + path, ZV_STATUS_INVALID_ARGUMENT);
  const std::string encrypted(file->begin(), file->end());
  const std::string text =
      encryption::decrypt_string(encrypted, std::string(encryption::keys::kResource), /*n=*/1);
  const nlohmann::json json = nlohmann::json::parse(text);

  ZolvexLandmarkDetectorConfig_s c;
  std::memset(&c, 0, sizeof c);  // padding and reserved bytes too
  c.landmark_flags = json.at("use_zolvex_landmarks").get<bool>() ? kFlagsWithOwnLandmarks : kFlagsWithoutOwnLandmarks;
  // Only max_faces comes from the caller's MorvaneConfig; every other field comes from the file.
  c.max_faces = config.max_faces;
  c.video_mode = json.at("video_mode").get<bool>();
  c.face_detection_delta_ms = number_at(json, "exp_face_detection_delta_ms");
  c.tracking_delta_ms = number_at(json, "exp_tracking_delta_ms");
  c.detection_confidence_face = number_at(json, "exp_detection_confidence_face");
  c.detection_confidence_landmarks = number_at(json, "exp_detection_confidence_landmarks");
  c.face_iou_threshold = number_at(json, "exp_face_iou_threshold");
  return c;
}

MorvaneAlgorithm::MorvaneAlgorithm(const MorvaneConfig& config) {
  const ZolvexLandmarkDetectorConfig_s zld_config = init_zld_config(config);
  ZolvexLandmarkDetector_struct* raw = nullptr;
  // fail throws before handle_ is assigned, so no zld_release runs for this attempt.
  if (!zld_create_facial_landmark_detector(&raw, &zld_config)) fail("Face detector failed to create tracker.");
  {
    std::lock_guard lock(mutex_);
    // If the holder cannot be allocated, shared_ptr releases the handle itself.
    handle_ = std::shared_ptr<ZolvexLandmarkDetector_struct>(raw, [](ZolvexLandmarkDetector_struct* h) {
      zld_release(h);
    });
  }
  // A failure below destroys handle_ with this half-built object.
  const std::vector<unsigned char> black(static_cast<std::size_t>(kWarmUpWidth) * kWarmUpHeight * 3, 0);
  if (!zld_set_frame(handle_.get(), black.data(), kWarmUpWidth, kWarmUpHeight))
    fail("Face detector could not set frame.");
  if (!zld_process_facial_landmarks(handle_.get())) fail("Face detector could not process facial landmarks.");
}

MorvaneAlgorithm::~MorvaneAlgorithm() = default;

// The lock covers the whole frame, so a start_tracking or reset_tracking from another thread waits
// until the map is built.
FacialLandmarksMap MorvaneAlgorithm::calc_landmarks(const unsigned char* data, int width, int height) {
  std::lock_guard lock(mutex_);
  ZolvexLandmarkDetector_struct* h = handle_.get();
  if (!zld_set_frame(h, data, static_cast<int64_t>(width), static_cast<int64_t>(height)))
    fail("Face detector could not set frame.");
  if (!zld_process_facial_landmarks(h)) fail("Face detector could not process facial landmarks.");
  uint64_t n = 0;
  if (!zld_get_num_detected_faces(h, &n)) fail("Face detector could not extract number of faces.");
  // With zero faces the tracks are reset and status 1 is thrown as an ExpectedOutcome, which the
  // pipelines treat as expected rather than as a failure.
  if (n == 0) {
    zld_reset_tracking(h);  // nothing left to track; the result does not matter
    throw ExpectedOutcome("Face detector could not find a face.", ZV_STATUS_NO_FACE);
  }
  const FaceList faces = read_faces(h, n);
  uint64_t m = 0;
  // m is the number of points per face, and each face gets 2 * m floats laid out as x, y pairs.
  // For example, m = 68 gives 136 floats.
  if (!zld_get_num_facial_landmarks(h, &m)) fail("Face detector could not extract landmarks size.");

  FacialLandmarksMap result;
  for (std::size_t i = 0; i < n; ++i) {
    // Lost faces are left out of the map entirely.
    if (faces.statuses[i] == ZLD_FACE_LOST) continue;
    // operator[] creates the entry, so a repeated id would overwrite the earlier one's points.
    std::vector<float>& xy = result[faces.ids[i]];
    xy.assign(2 * m, 0.0f);
    if (!zld_get_facial_landmarks(h, faces.ids[i], xy.data())) fail("Face detector could not extract landmarks.");
  }
  // Faces that are only being let go keep their tracks.
  if (result.empty()) throw ExpectedOutcome("Face detector could not find a face.", ZV_STATUS_NO_FACE);
  return result;
}

// Sets no frame of its own. With n == 0, read_faces still allocates one entry but the loop never
// runs, so the map comes back empty.
IrisLandmarksMap MorvaneAlgorithm::calc_iris_landmarks() {
  std::lock_guard lock(mutex_);
  ZolvexLandmarkDetector_struct* h = handle_.get();
  uint64_t n = 0;
  // A failed count must not pass for "no faces".
  if (!zld_get_num_detected_faces(h, &n)) fail("Face detector could not extract number of faces.");
  const FaceList faces = read_faces(h, n);
  uint64_t k = 0;
  if (!zld_get_num_iris_landmarks(h, &k)) fail("Face detector could not extract iris landmarks size.");

  IrisLandmarksMap result;
  for (std::size_t i = 0; i < n; ++i) {
    if (faces.statuses[i] == ZLD_FACE_LOST) continue;
    // The detector gets the full id; only the map key is cut to 32 bits, and
    // two faces that would share a key are refused rather than merged.
    const uint64_t id = faces.ids[i];
    // Example: ids 0x100000005 and 0x5 both give key 5, so the second face of the two fails.
    const auto key = static_cast<unsigned int>(id);
    if (result.count(key) != 0) fail("Face detector returned two faces with the same 32-bit id.");
    // Iris processing must run for a face before its points can be read.
    if (!zld_process_iris_landmarks(h, id)) fail("Face detector could not process iris landmarks.");
    auto& eyes = result[key];
    // k points per eye, 2 * k floats each. first and second follow the detector's argument order.
    eyes.first.assign(2 * k, 0.0f);
    eyes.second.assign(2 * k, 0.0f);
    if (!zld_get_iris_landmarks(h, id, eyes.first.data(), eyes.second.data()))
      fail("Face detector could not extract iris landmarks.");
  }
  return result;
}

// The detector takes an array of ids, so a one-element array is passed by address.
void MorvaneAlgorithm::start_tracking(unsigned long long face_id) {
  std::lock_guard lock(mutex_);
  const uint64_t id = face_id;
  if (!zld_start_tracking(handle_.get(), &id, 1)) fail("Face detector could not start tracking.");
}

// Unlike the zero-face path in calc_landmarks, a failed reset here throws.
void MorvaneAlgorithm::reset_tracking() {
  std::lock_guard lock(mutex_);
  if (!zld_reset_tracking(handle_.get())) fail("Face detector could not reset tracking.");
}

}  // namespace zolvex
