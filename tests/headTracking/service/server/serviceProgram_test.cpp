// The service program's command line end to end, as separate processes, with
// temporary service-state and program-data folders.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/spawnProgram.h"
#include "support/tempDir.h"

namespace {

using ::testing::HasSubstr;

struct Outcome {
  // Stays -1 when popen fails, or when the shell did not exit normally (for example, it was ended
  // by a signal).
  int exitCode = -1;
  // One string because the command appends 2>&1, so the two streams arrive interleaved in the
  // order they were written.
  std::string output;  // standard output and error
};

class ServiceProgramTest : public ::testing::Test {
 protected:
  Outcome Run(const std::string& arguments, const std::string& extraEnvironment = "") {
    // The three folder settings are single-quoted and come first, and extraEnvironment is appended
    // unquoted after them. A test can therefore add variables such as FAKE_SERVICE_INIT=fail, and
    // the program sees the service-state, program-data and event-log settings on every call.
    return RunIn(folder_.path(), arguments,
                 "THT_SERVICE_STATE_DIR='" + (folder_ / "services").string() + "' THT_PROGRAMDATA='" +
                     programData_.string() + "' THT_EVENTLOG_FILE='" + (folder_ / "events.txt").string() + "' " +
                     extraEnvironment);
  }

  // The program run from `folder` with exactly these folder settings.
  Outcome RunIn(const std::filesystem::path& folder, const std::string& arguments, const std::string& environment) {
    // arguments are not quoted, so "start x" reaches the program as two words. The cd makes
    // relative folder settings resolve against `folder`.
    const std::string command = "cd '" + folder.string() + "' && env " + environment + " '" + kProgram + "' " +
                                arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return outcome;
    }
    char buffer[4096];
    size_t n;
    // Reads until fread returns 0 at end of pipe, so all output is collected before pclose waits
    // for the shell.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      outcome.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // Only a normal exit gives its exit status; otherwise the -1 default is set again.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  std::vector<std::filesystem::path> LogFiles() const {
    std::vector<std::filesystem::path> files;
    const auto folder = programData_ / "Tarsin" / "headTrackingService";
    // A missing log folder yields an empty list rather than an error, so tests can check that the
    // size is 0 or 1.
    if (std::filesystem::is_directory(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  static std::string Read(const std::filesystem::path& file) {
    std::string content;
    // A file that cannot be opened reads as an empty string. Ends relies on this once /proc/<pid>
    // is gone.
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

  // The installed service's process, from its status file; nullopt when none
  // is recorded.
  std::optional<pid_t> ServicePid() const {
    std::ifstream in(folder_ / "services" / "tarsinHeadTrackingService" / "status");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch match;
    const std::string content = text.str();
    // A missing status file reads as empty and gives nullopt. The pattern needs a nonzero first
    // digit, so a recorded pid=0 also gives nullopt.
    if (std::regex_search(content, match, std::regex("pid=([1-9][0-9]*)"))) {
      return static_cast<pid_t>(std::stoi(match[1]));
    }
    return std::nullopt;
  }

  std::string StatusFile() const { return Read(folder_ / "services" / "tarsinHeadTrackingService" / "status"); }

  // Whether `pid` is gone (or a zombie) within `wait`.
  static bool Ends(pid_t pid, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      // Polls every 20 ms until `wait` runs out.
      const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
      // The state letter follows the last ')' and one space, because the name in parentheses may
      // itself hold spaces or ')'. For "1234 (prog) Z ...", close is 10 and position 12 holds 'Z'.
      // A vanished process reads as empty, so npos counts as ended.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string LogText() const {
    std::string text;
    for (const auto& file : LogFiles()) {
      // Files are joined in directory order, so a search over the result finds a line in any of
      // them.
      text += Read(file);
    }
    return text;
  }

  // The program's path is fixed at build time by the FAKE_SERVICE_PROGRAM macro.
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
  // The cases are an extra argument after a known command, a known command with the wrong case,
  // and an unknown word. EndsWith allows any text the program prints before the usage.
  for (const char* arguments : {"start x", "Install", "bogus"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, ::testing::EndsWith(usage));
  }
}

TEST_F(ServiceProgramTest, WithoutArgumentOutsideTheManagerItLogsTheDispatcherFailure) {
  // No command at all means launching under the service dispatcher. Run directly like this, the
  // dispatcher cannot connect, and the program still writes its dated log first.
  const Outcome outcome = Run("");
  EXPECT_EQ(outcome.exitCode, 1);
  const auto logs = LogFiles();
  ASSERT_EQ(logs.size(), 1u);
  // The name is six numeric fields separated by '-', four digits and then five two-digit groups,
  // ending in .txt.
  EXPECT_THAT(logs[0].filename().string(), ::testing::MatchesRegex("[0-9]{4}(-[0-9]{2}){5}\\.txt"));
  const std::string log = Read(logs[0]);
  EXPECT_THAT(log, HasSubstr("version: 0.6.74"));
  EXPECT_THAT(log, HasSubstr("StartServiceCtrlDispatcher: The service process could not connect to the service "
                             "controller. (1063)"));
}

TEST_F(ServiceProgramTest, LoggerFailureGoesToTheEventLog) {
  // A plain file now sits at the program-data path, so the logger cannot make its folder there.
  // The failure is expected only in the event-log file that THT_EVENTLOG_FILE names.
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
  // Order matters: each command runs twice, and the second run hits the state the first one left,
  // giving exit code 1 and its own message.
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
    // The output is streamed with the failure so the message the program printed is visible.
    EXPECT_EQ(outcome.exitCode, step.exitCode) << outcome.output;
    for (const auto& line : step.lines) {
      EXPECT_THAT(outcome.output, HasSubstr(line));
    }
  }
  const auto logs = LogFiles();
  // Eight commands ran, yet only the running service writes a log: exactly one file.
  ASSERT_EQ(logs.size(), 1u) << "the service's own dated log";
  const std::string log = Read(logs[0]);
  EXPECT_THAT(log, HasSubstr("stand-in service running"));
  EXPECT_THAT(log, HasSubstr("Stop request has been received"));
}

TEST_F(ServiceProgramTest, ServiceWhoseInitFailsEndsStoppedWithExitCodeMinusOne) {
  ASSERT_EQ(Run("install").exitCode, 0);
  // The failing-init setting is given only to start, and the expected output shows the service
  // ending stopped with exit code -1.
  const Outcome outcome = Run("start", "FAKE_SERVICE_INIT=fail");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.output, HasSubstr("Service not started. \n  Current State: 1\n  Exit Code: -1\n"));
  EXPECT_EQ(Run("deinstall").exitCode, 0);
}

// Relative folders (as in a quick try) are taken from the folder the
// command runs in, though the service itself runs from "/": it starts, logs
// there, stops, and writes nothing anywhere else.
TEST_F(ServiceProgramTest, RelativeFoldersAreTakenFromWhereTheCommandRuns) {
  // The test's pid makes the relative top folder's name unique to this run.
  const std::string top = "rel-" + std::to_string(getpid());
  const std::string environment = "THT_SERVICE_STATE_DIR=" + top + "/state THT_PROGRAMDATA=" + top +
                                  "/pd THT_EVENTLOG_FILE=" + top + "/events.txt";
  // A precondition: nothing may exist under this name at "/" already, or the final check could not
  // tell anything apart.
  ASSERT_FALSE(std::filesystem::exists("/" + top));
  for (const char* command : {"install", "start", "stop", "deinstall"}) {
    SCOPED_TRACE(command);
    // RunIn is used with only these relative settings, instead of Run's absolute ones.
    const Outcome outcome = RunIn(folder_.path(), command, environment);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / top / "state"));
  const auto logs = folder_ / top / "pd" / "Tarsin" / "headTrackingService";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    log += Read(entry.path());
  }
  EXPECT_THAT(log, HasSubstr("Stop request has been received"));
  // The service itself runs from "/", so a relative path resolved there would have created
  // "/<top>".
  EXPECT_FALSE(std::filesystem::exists("/" + top)) << "nothing written from the root";
}

// A stop the service never finishes (a thread that never ends) still ends
// its process within the stop bound, with a line in its log saying so:
// asked by the stop command, by SIGTERM, and in the console.
TEST_F(ServiceProgramTest, AStopThatHangsStillEndsTheProcessWithinItsBound) {
  // The stop bound is 1000 ms, which matches the "1 s" in the expected log line.
  const std::string hang = "FAKE_SERVICE_STOP=hang FAKE_SERVICE_STOP_BOUND_MS=1000";
  for (const std::string how : {"stop command", "SIGTERM", "console SIGTERM"}) {
    SCOPED_TRACE(how);
    std::optional<pid_t> pid;
    // Console mode runs runWoCtrl as a child of the test, with no install, start or stop commands;
    // after its checks, continue skips the service path.
    if (how == "console SIGTERM") {
      const auto output = folder_ / "console.txt";
      const pid_t console = tarsin::testing::spawn_logged(
          kProgram, {"runWoCtrl"},
          {"THT_PROGRAMDATA=" + programData_.string(), "FAKE_SERVICE_STOP=hang", "FAKE_SERVICE_STOP_BOUND_MS=1000"},
          output);
      ASSERT_GT(console, 0);
      // Waits up to 1500 × 20 ms = 30 s for the service to report it is running before sending
      // SIGTERM.
      for (int i = 0; i < 1500 && Read(output).find("stand-in service running") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(kill(console, SIGTERM), 0);
      EXPECT_TRUE(Ends(console, std::chrono::seconds(15)));
      // If Ends timed out, SIGKILL makes sure the child dies; waitpid then reaps it, and its
      // status must still show exit code 1 from the bounded stop.
      kill(console, SIGKILL);  // in case it did not
      int status = 0;
      waitpid(console, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_THAT(Read(output), HasSubstr("Service did not stop within 1 s of the stop request: ending the process"));
      continue;
    }
    ASSERT_EQ(Run("install").exitCode, 0);
    // The hang settings go to start, so the service it launches carries them.
    ASSERT_EQ(Run("start", hang).exitCode, 0);
    pid = ServicePid();
    ASSERT_TRUE(pid);
    const auto begin = std::chrono::steady_clock::now();
    if (how == "SIGTERM") {
      ASSERT_EQ(kill(*pid, SIGTERM), 0);
    } else {
      const Outcome stop = Run("stop");
      EXPECT_EQ(stop.exitCode, 0) << stop.output;
      // The stop command still exits 0, but its output must say the service ended unexpectedly
      // rather than stopping cleanly.
      EXPECT_THAT(stop.output, HasSubstr("ended unexpectedly")) << "not a clean stop";
    }
    EXPECT_TRUE(Ends(*pid, std::chrono::seconds(15)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
    EXPECT_THAT(LogText(), HasSubstr("Service did not stop within 1 s of the stop request: ending the process"));
    EXPECT_EQ(Run("deinstall").exitCode, 0);
    // Removing the logs lets the next way's LogText check find only its own line.
    for (const auto& file : LogFiles()) {
      std::filesystem::remove(file);
    }
  }
}

// Stops queued against a service that did not answer (stopped with SIGSTOP),
// then resumed: each stop says it stopped, and the service is stored as
// stopped with its own exit code, not as a crash.
TEST_F(ServiceProgramTest, StopsQueuedAgainstAFrozenServiceStoreItsCleanStop) {
  ASSERT_EQ(Run("install").exitCode, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Run("start").exitCode, 0);
    const auto pid = ServicePid();
    ASSERT_TRUE(pid);
    // A stopped process cannot answer, so the stop commands below must wait on it.
    ASSERT_EQ(kill(*pid, SIGSTOP), 0);
    Outcome stops[3];
    std::vector<std::thread> threads;
    for (Outcome& outcome : stops) {
      // Each thread writes only its own array element, and the elements are read after join.
      threads.emplace_back([&] { outcome = Run("stop"); });
    }
    // Half a second lets all three stops be issued and wait before the service resumes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lets them queue
    ASSERT_EQ(kill(*pid, SIGCONT), 0);
    for (auto& thread : threads) {
      thread.join();
    }
    for (const Outcome& outcome : stops) {
      EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
      EXPECT_THAT(outcome.output, HasSubstr("Service stopped successfully"));
    }
    EXPECT_TRUE(Ends(*pid, std::chrono::seconds(15)));
    // After the process ends, the status file must start with state 1 and hold a zero exit code.
    EXPECT_THAT(StatusFile(), ::testing::StartsWith("state=1\n"));
    EXPECT_THAT(StatusFile(), HasSubstr("\nwin32ExitCode=0\n"));
  }
  // Read yields "" for a missing file too, so either no event file or an empty one passes.
  EXPECT_EQ(Read(folder_ / "events.txt"), "") << "nothing ended unexpectedly";
}

// What the commands say when it matters: a deinstalled service that still
// runs is only marked for deletion; a start that fails for a reason the
// service's dispatcher knows says that reason.
TEST_F(ServiceProgramTest, CommandsSayWhatTheyDid) {
  ASSERT_EQ(Run("install").exitCode, 0);
  ASSERT_EQ(Run("start").exitCode, 0);
  // The service is still running, so deinstall only marks it; the stop then removes its state
  // folder.
  Outcome outcome = Run("deinstall");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.output, HasSubstr("Service has been marked for deletion: it is uninstalled once it stops"));
  EXPECT_EQ(Run("stop").exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "services" / "tarsinHeadTrackingService"));

  ASSERT_EQ(Run("install").exitCode, 0);
  const auto socket = folder_ / "services" / "tarsinHeadTrackingService" / "control.sock";
  // A directory at the control socket's path makes the socket impossible to create, so start fails
  // with that reason.
  std::filesystem::create_directory(socket);
  outcome = Run("start");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.output, HasSubstr("error: Service tarsinHeadTrackingService did not start: its control socket " +
                                        socket.string() + " cannot be made: Is a directory."));
  EXPECT_THAT(outcome.output, HasSubstr("StartService failed: Is a directory (536870933)"));
  // The output is checked for both expected lines and for the absence of "1067", so only the
  // socket reason may be reported.
  EXPECT_THAT(outcome.output, ::testing::Not(HasSubstr("1067")));
}

}  // namespace
