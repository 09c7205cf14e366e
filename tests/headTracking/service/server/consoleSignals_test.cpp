// A service run in the console ends cleanly on each signal that asks a
// program to end, SIGHUP included: its terminal may go away.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/serviceProcess.h"
#include "support/spawnProgram.h"
#include "support/tempDir.h"

namespace {

using ::testing::HasSubstr;
using tarsin::testing::ReadAll;

// Waits up to `wait` for the child to end: its exit code, -1 when a signal
// ended it, or nullopt (and the child killed) when it did not end in time.
std::optional<int> Reap(pid_t child, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleSignals, EachStopSignalEndsTheConsoleRunCleanly) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    tarsin::testing::TempDir folder("console-signals");
    const auto log = folder / "out.txt";
    const pid_t child = tarsin::testing::spawn_logged(
        FAKE_SERVICE_PROGRAM, {"runWoCtrl"},
        {"THT_PROGRAMDATA=" + (folder / "programData").string(), "THT_EVENTLOG_FILE=" + (folder / "events.txt").string()},
        log);
    ASSERT_GT(child, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadAll(log).find("stand-in service running") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, signal);
    const auto exitCode = Reap(child, std::chrono::seconds(30));
    ASSERT_TRUE(exitCode) << "still running 30 s after the signal:\n" << ReadAll(log);
    EXPECT_EQ(*exitCode, 0) << ReadAll(log);
    EXPECT_THAT(ReadAll(log), HasSubstr("stand-in service stopping"));
  }
}

}  // namespace
