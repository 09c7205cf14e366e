#pragma once
// Scripted back end chosen by the environment: when ZLD_SCRIPT names a JSON
// file at handle creation (and no FakeScope is installed), the handle answers
// from that file for frames tagged by frame_tag.h; untagged frames have no
// faces. With ZLD_CALL_LOG set, every create, set_frame, start_tracking,
// reset_tracking and release on such a handle appends one line
// "<handle> <call>[ <argument>]" to that file. The file format is described
// in tools/make_synthetic_scene/README.md.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/zld/zolvex_landmark_detector.h"

namespace zld::script {

inline constexpr const char* kScriptVariable = "ZLD_SCRIPT";
inline constexpr const char* kCallLogVariable = "ZLD_CALL_LOG";

struct Face {
  uint64_t id = 0;
  face_status status = ZLD_FACE_NEW;
  std::vector<float> landmarks;  // x0, y0, x1, y1, ...; empty for lost faces
  std::vector<float> iris[2];    // per eye side; both empty when not scripted
};

struct Script {
  std::map<uint32_t, std::vector<Face>> frames;
  bool is_static = false;
  std::vector<Face> static_faces;  // every tagged frame, when is_static
  uint64_t landmark_count = ZLD_NUM_FACIAL_LANDMARKS;
  uint64_t iris_count = ZLD_NUM_IRIS_LANDMARKS;

  // Faces of a frame with that tag; unlisted frames have none.
  const std::vector<Face>& faces_of(uint32_t index) const;
};

// Parses a script file; throws std::runtime_error naming what is wrong.
Script load(const std::string& path);

}  // namespace zld::script
