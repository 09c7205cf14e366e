// The service program's command line end to end, as separate processes, with
// temporary service-state and program-data folders.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempDir.h"

namespace {

using ::testing::HasSubstr;

struct Outcome {
  int exitCode = -1;
  std::string output;  // standard output and error
};

class ServiceProgramTest : public ::testing::Test {
 protected:
  Outcome Run(const std::string& arguments, const std::string& extraEnvironment = "") {
    const std::string command = "env THT_SERVICE_STATE_DIR='" + (folder_ / "services").string() +
                                "' THT_PROGRAMDATA='" + programData_.string() + "' THT_EVENTLOG_FILE='" +
                                (folder_ / "events.txt").string() + "' " + extraEnvironment + " '" + kProgram +
                                "' " + arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return outcome;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      outcome.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  std::vector<std::filesystem::path> LogFiles() const {
    std::vector<std::filesystem::path> files;
    const auto folder = programData_ / "Tarsin" / "headTrackingService";
    if (std::filesystem::is_directory(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  static std::string Read(const std::filesystem::path& file) {
    std::string content;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        content.append(buffer, n);
      }
      std::fclose(f);
    }
    return content;
  }

  const std::string kProgram = FAKE_SERVICE_PROGRAM;
  tarsin::testing::TempDir folder_{"svcprog"};
  std::filesystem::path programData_ = folder_ / "programData";
};

TEST_F(ServiceProgramTest, UnknownCommandsPrintTheUsage) {
  const std::string usage = "Usage: " + kProgram +
                            " [command]\n\nCommands:\n"
                            " * install - register executable as a service\n"
                            " * deinstall - unregister executable as a service\n"
                            " * start - start the service\n"
                            " * stop - stop the service\n"
                            " * runWoCtrl - launch server without windows' service control dispatcher\n"
                            "\nRun without a command to launch server.\n";
  for (const char* arguments : {"start x", "Install", "bogus"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, ::testing::EndsWith(usage));
  }
}

TEST_F(ServiceProgramTest, WithoutArgumentOutsideTheManagerItLogsTheDispatcherFailure) {
  const Outcome outcome = Run("");
  EXPECT_EQ(outcome.exitCode, 1);
  const auto logs = LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].filename().string(), ::testing::MatchesRegex("[0-9]{4}(-[0-9]{2}){5}\\.txt"));
  const std::string log = Read(logs[0]);
  EXPECT_THAT(log, HasSubstr("version: 0.6.74"));
  EXPECT_THAT(log, HasSubstr("StartServiceCtrlDispatcher: The service process could not connect to the service "
                             "controller. (1063)"));
}

TEST_F(ServiceProgramTest, LoggerFailureGoesToTheEventLog) {
  std::fclose(std::fopen(programData_.c_str(), "w"));  // a file where the folder should be
  const Outcome outcome = Run("");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(Read(folder_ / "events.txt"),
              ::testing::StartsWith("ERROR 0xE0000000 tarsinHeadTrackingService: Unhandled exception: "));
}

TEST_F(ServiceProgramTest, InstallStartStopDeinstall) {
  struct Step {
    const char* command;
    int exitCode;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"install", 0, {"Service has been created"}},
      {"install", 1, {"Failed to create service: The specified service already exists. (1073)"}},
      {"start", 0, {"Service start pending...\n", "Service started successfully.\n"}},
      {"start", 1, {"Cannot start the service because it is already running\n"}},
      {"stop", 0, {"Service stopped successfully\n"}},
      {"stop", 1, {"Service is already stopped.\n"}},
      {"deinstall", 0, {"Service has been uninstalled"}},
      {"deinstall", 1, {"Failed to open service: The specified service does not exist as an installed service. (1060)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    const Outcome outcome = Run(step.command);
    EXPECT_EQ(outcome.exitCode, step.exitCode) << outcome.output;
    for (const auto& line : step.lines) {
      EXPECT_THAT(outcome.output, HasSubstr(line));
    }
  }
  const auto logs = LogFiles();
  ASSERT_EQ(logs.size(), 1u) << "the service's own dated log";
  const std::string log = Read(logs[0]);
  EXPECT_THAT(log, HasSubstr("stand-in service running"));
  EXPECT_THAT(log, HasSubstr("Stop request has been received"));
}

TEST_F(ServiceProgramTest, ServiceWhoseInitFailsEndsStoppedWithExitCodeMinusOne) {
  ASSERT_EQ(Run("install").exitCode, 0);
  const Outcome outcome = Run("start", "FAKE_SERVICE_INIT=fail");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.output, HasSubstr("Service not started. \n  Current State: 1\n  Exit Code: -1\n"));
  EXPECT_EQ(Run("deinstall").exitCode, 0);
}

}  // namespace
