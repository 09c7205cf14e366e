#pragma once

// The service program in the console on the playback camera with the real
// plug-in, and the reference Python client printing the frames it receives.
// Needs a private network namespace for mDNS (tarsin_add_netns_test).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawnProgram.h"
#include "support/tempDir.h"

extern char** environ;

namespace tarsin::head {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct ClientFace {
  double x = 0, y = 0, z = 0;
};

class PluginServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TARSIN_NETNS") == nullptr) {
      GTEST_SKIP() << "needs a private network namespace for mDNS: " << std::getenv("TARSIN_NETNS_SKIP");
    }
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }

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

  // Runs the client for `frames` frames; the positions of the first face of
  // each frame that has one (framesSeen_: how many frames it printed). The first frame waits for the camera to load its
  // images and the networks to start, which takes long in sanitizer builds
  // on a busy machine.
  std::vector<ClientFace> RunClient(int frames) {
    const std::string command = "/usr/bin/python3 '" TARSIN_BIN_DIR "/tht_client.py' --timeout 60 --frames " +
                                std::to_string(frames) + " 2>&1";
    clientOutput_.clear();
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        clientOutput_.append(buffer, n);
      }
      pclose(pipe);
    }
    std::vector<ClientFace> faces;
    framesSeen_ = 0;
    const std::regex frame(R"(^frame [0-9]+:)");
    const std::regex face(R"(faces=[1-9].*position=\(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\))");
    std::istringstream lines(clientOutput_);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
      if (std::regex_search(line, frame)) ++framesSeen_;
      if (std::regex_search(line, match, face)) {
        faces.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3])});
      }
    }
    return faces;
  }

  int Interrupt() {
    kill(server_, SIGINT);
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  tarsin::testing::TempDir folder_{"plugin-service"};
  fs::path log_ = folder_ / "server.txt";
  pid_t server_ = -1;
  std::string clientOutput_;
  int framesSeen_ = 0;  // frames the last RunClient printed
};

}  // namespace tarsin::head
