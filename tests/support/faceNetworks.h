#pragma once

// Whether the mesh landmark back end can start: it needs the face networks
// the build fetches from the package registry, so a machine without the
// registry skips the tests that need that back end.

#include <filesystem>
#include <string>

#include "compat/zld/zld_control.h"

namespace tarsin::testing {

// Which of the networks in `modelDir` is missing, or nothing.
inline std::string MissingFaceNetwork(const std::filesystem::path& modelDir) {
  for (const char* name : zld::kMeshNetworkFiles) {
    const auto path = modelDir / name;
    if (!std::filesystem::is_regular_file(path)) return path.string() + " is missing (scripts/fetch-face-models.sh)";
  }
  return {};
}

}  // namespace tarsin::testing
