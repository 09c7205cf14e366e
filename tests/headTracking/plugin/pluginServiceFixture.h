#pragma once

// The service program in the console on the playback camera with the real
// plug-in, and the reference Python client printing the frames it receives.
// Needs a private network namespace for mDNS (tarsin_add_netns_test).

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/common/commandOutput.h"
#include "support/serviceProcess.h"
#include "support/spawnProgram.h"

extern char** environ;

namespace tarsin::head {

namespace fs = std::filesystem;

using tarsin::testing::ReadAll;

struct ClientFace {
  double x = 0, y = 0, z = 0;
};

class PluginServiceTest : public tarsin::testing::ServiceProcessTest {
 protected:
  PluginServiceTest() : ServiceProcessTest("plugin-service") {}

  // The service on the playback camera over `frames`; `extra` adds to its
  // environment. No test plug-in may be found.
  void StartServer(const fs::path& frames, const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0 && entry.rfind("THT_FACE_DETECTOR_DIR=", 0) != 0 &&
          entry.rfind("ZLD_", 0) != 0) {
        environment.push_back(entry);
      }
    }
    environment.push_back("THT_REALSENSE_DRIVER=playback:" + frames.string());
    environment.insert(environment.end(), extra.begin(), extra.end());
    server_ = tarsin::testing::spawn_logged(SERVICE_PROGRAM, {"runWoCtrl"}, std::move(environment), log_);
    ASSERT_GT(server_, 0);
  }

  // Runs the client for `frames` frames; the position of the first face each
  // frame's own detection placed, for the frames that have one (framesSeen_:
  // how many frames it printed). The first frame waits for the camera to load
  // its images and the networks to start, which takes long in sanitizer
  // builds on a busy machine.
  std::vector<ClientFace> RunClient(int frames) {
    clientOutput_ = tarsin::testing::output_of("/usr/bin/python3 '" TARSIN_BIN_DIR
                                               "/tht_client.py' --timeout 60 --frames " +
                                               std::to_string(frames) + " 2>&1");
    std::vector<ClientFace> faces;
    framesSeen_ = 0;
    const std::regex frame(R"(^frame [0-9]+:)");
    // A face of this frame's detection, not one held from earlier frames:
    // a held face moves on with its last speed, and on a busy machine frames
    // come far apart, so where it ends up says nothing of the tracking.
    const std::regex face(R"(\| face [0-9]+ \(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\) mm[^|]*from rawFaces)");
    std::istringstream lines(clientOutput_);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
      if (!std::regex_search(line, frame)) continue;
      ++framesSeen_;
      if (std::regex_search(line, match, face)) {
        faces.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3])});
      }
    }
    return faces;
  }

  std::string clientOutput_;
  int framesSeen_ = 0;  // frames the last RunClient printed
};

}  // namespace tarsin::head
