#pragma once
// Scripted back end of the landmark detector, for unit tests of its callers.
//
// While a FakeScope is alive, every new handle is scripted: each processed
// frame reports the faces given to set_faces, with landmarks and iris points
// derived from the face id (see expected_landmarks / expected_iris), and any
// call named in fail() returns false. Every call on a scripted handle is
// logged. The script is process-wide and thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "compat/zld/zolvex_landmark_detector.h"

namespace zld::fake {

struct Face {
  uint64_t id = 0;
  face_status status = ZLD_FACE_NEW;
};

struct Call {
  std::string function;  // e.g. "zld_get_facial_landmarks"
  uint64_t face_id = 0;  // the id argument of per-face calls, else 0
};

// Installs the scripted back end with an empty script; uninstalls on exit.
class FakeScope {
 public:
  FakeScope();
  ~FakeScope();
  FakeScope(const FakeScope&) = delete;
  FakeScope& operator=(const FakeScope&) = delete;
};

void set_faces(std::vector<Face> faces);
// Landmarks per face (default 468) and iris points per eye (default 5).
void set_counts(uint64_t landmarks, uint64_t iris_landmarks);
// Landmarks of face id from the next processed frame on, in place of the
// derived ones: 2 floats per point, as many points as set_counts gives
// (another size is ignored).
void set_landmarks(uint64_t id, std::vector<float> xy);
// Makes every later call of that function fail (by its zld_ name).
void fail(const std::string& function);
void clear_failures();

std::vector<Call> calls();
std::vector<std::string> call_names();
void clear_calls();

// Configuration that the last successful create received.
ZolvexLandmarkDetectorConfig_s last_config();
// Handles created and not yet released.
int live_handles();
// Calls that entered a handle while another call was still inside it.
int overlapping_calls();

// What a scripted face returns: 2 * landmarks floats, and 2 * iris floats per eye.
std::vector<float> expected_landmarks(uint64_t id, uint64_t landmarks);
std::vector<float> expected_iris(uint64_t id, int eye_side, uint64_t iris_landmarks);

}  // namespace zld::fake
