#pragma once

// Tests that run the service program as a child process; it multicasts
// (mDNS), so they skip outside a private network namespace.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/tempDir.h"

namespace tarsin::testing {

// The whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A fixture for one service process (server_, its output in log_): the child
// is killed and reaped when the test ends, whichever way it ends.
class ServiceProcessTest : public ::testing::Test {
 protected:
  explicit ServiceProcessTest(std::string_view tag) : folder_(tag) {}

  void SetUp() override { TARSIN_REQUIRE_NETNS(); }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }

  // Sends `signal` and waits for the service to end: its exit code, or -1
  // when the signal killed it.
  int Interrupt(int signal = SIGINT) {
    kill(server_, signal);
    int status = 0;
    waitpid(server_, &status, 0);
    server_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir folder_;
  std::filesystem::path log_ = folder_ / "server.txt";
  pid_t server_ = -1;
};

}  // namespace tarsin::testing
