// The file-backed service manager and its dispatcher, with a real service
// program started detached in a temporary state folder.

#include "compat/service/serviceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "compat/service/serviceStore.h"
#include "support/procFile.h"
#include "support/tempDir.h"

namespace svc = tarsin::compat::svc;
using tarsin::testing::ReadProcFile;

namespace {

constexpr const char* kName = "fakeService";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("THT_SERVICE_STATE_DIR", (folder_ / "services").c_str(), 1);
    setenv("THT_EVENTLOG_FILE", EventLog().c_str(), 1);
    unsetenv("FAKE_SERVICE_MODE");
    manager_ = svc::OpenManager();
    ASSERT_NE(manager_, nullptr);
  }

  void Install(const std::filesystem::path& image = FAKE_SERVICE_PATH) {
    ASSERT_TRUE(manager_->Create({kName, "Fake Service", image})) << svc::GetLastError();
  }

  // Polls the status until it reaches `state` (the service works on its own
  // threads); false after 10 s.
  bool WaitForState(svc::State state, svc::Status* status) {
    for (int i = 0; i < 1000; ++i) {
      if (manager_->Query(kName, status) && status->state == state) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path ServiceFolder() const { return folder_ / "services" / kName; }
  std::filesystem::path EventLog() const { return folder_ / "events.txt"; }

  std::vector<std::string> EventLogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(EventLog());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }


  // Live (not zombie) processes of the fake service started from this test's
  // state folder, whatever the status file says.
  std::set<pid_t> ServiceProcesses() const {
    std::set<pid_t> pids;
    const auto program = std::filesystem::canonical(FAKE_SERVICE_PATH);
    const std::string marker = "THT_SERVICE_STATE_DIR=" + (folder_ / "services").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
        continue;
      }
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program || ec) {
        continue;
      }
      const std::string statText = ReadProcFile(entry.path() / "stat");
      const auto close = statText.rfind(')');
      if (close == std::string::npos || statText.compare(close + 2, 1, "Z") == 0) {
        continue;
      }
      std::istringstream environ(ReadProcFile(entry.path() / "environ"));
      for (std::string variable; std::getline(environ, variable, '\0');) {
        if (variable == marker) {
          pids.insert(static_cast<pid_t>(std::stoi(name)));
        }
      }
    }
    return pids;
  }

  // True once none of this folder's service processes is left (10 s at most).
  bool WaitForNoProcess() const {
    for (int i = 0; i < 1000; ++i) {
      if (ServiceProcesses().empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Leaves no process and no install behind, whatever a failed case left.
  void KillAndForget() {
    for (const pid_t pid : ServiceProcesses()) {
      kill(pid, SIGKILL);
    }
    EXPECT_TRUE(WaitForNoProcess());
    std::filesystem::remove_all(ServiceFolder());
    std::filesystem::remove(EventLog());
  }

  void WriteStatusFile(const std::string& content) const {
    std::ofstream(ServiceFolder() / "status", std::ios::binary | std::ios::trunc) << content;
  }

  // A connection to the service's control socket that sends nothing; -1 when
  // the backlog is full (non-blocking) or there is no socket.
  int ConnectSilently(bool nonBlocking = false) const {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (ServiceFolder() / "control.sock").c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  std::string EventLogText() const {
    std::string text;
    for (const auto& line : EventLogLines()) {
      text += line + "\n";
    }
    return text;
  }

  tarsin::testing::TempDir folder_{"svc"};
  std::unique_ptr<svc::Manager> manager_;
};

// What this store writes for a stopped service with no process.
const std::string kStoppedRecord =
    "state=1\ncontrolsAccepted=0\nwin32ExitCode=0\nserviceExitCode=0\ncheckPoint=0\nwaitHint=0\npid=0\n"
    "processStart=0\ndispatcherConnected=0\ndeletePending=0\n";

TEST_F(ServiceManagerTest, DatabaseCreatesFindsAndDeletesServices) {
  EXPECT_FALSE(manager_->Exists(kName));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceDoesNotExist);
  Install();
  EXPECT_TRUE(manager_->Exists(kName));
  EXPECT_FALSE(manager_->Create({kName, "again", FAKE_SERVICE_PATH}));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceExists);
  svc::Status status;
  ASSERT_TRUE(manager_->Query(kName, &status));
  EXPECT_EQ(status.state, svc::State::Stopped);
  EXPECT_TRUE(manager_->Delete(kName, nullptr));
  EXPECT_FALSE(manager_->Delete(kName, nullptr));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceDoesNotExist);

  for (const char* name : {"", "..", "a/b", "x y"}) {
    EXPECT_FALSE(manager_->Create({name, "bad", FAKE_SERVICE_PATH})) << name;
    EXPECT_EQ(svc::GetLastError(), svc::kErrorInvalidName) << name;
  }
  EXPECT_EQ(svc::FormatError(svc::kErrorServiceExists), "The specified service already exists.");
}

TEST_F(ServiceManagerTest, ServiceStartsServesControlsAndStops) {
  Install();
  ASSERT_TRUE(manager_->Start(kName)) << svc::FormatError(svc::GetLastError());
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  EXPECT_GT(status.pid, 0);
  EXPECT_EQ(status.controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown);

  EXPECT_FALSE(manager_->Start(kName));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceAlreadyRunning);
  EXPECT_TRUE(manager_->Control(kName, svc::kControlInterrogate, &status));
  EXPECT_EQ(status.state, svc::State::Running);
  EXPECT_FALSE(manager_->Control(kName, 200, &status));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorCallNotImplemented);

  ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
  EXPECT_NE(status.state, svc::State::Running);
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(status.pid, 0);
  EXPECT_FALSE(manager_->Control(kName, svc::kControlStop, &status));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceNotActive);
}

TEST_F(ServiceManagerTest, TerminateSignalMeansShutdown) {
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  ASSERT_EQ(kill(static_cast<pid_t>(status.pid), SIGTERM), 0);
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
  EXPECT_EQ(status.win32ExitCode, 0u) << "a clean stop, not a crash";
}

TEST_F(ServiceManagerTest, DeadServiceReadsAsStopped) {
  setenv("FAKE_SERVICE_MODE", "crash", 1);
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
  EXPECT_EQ(status.win32ExitCode, svc::kErrorProcessAborted);
  const auto events = EventLogLines();
  ASSERT_EQ(events.size(), 1u) << "the death is told once";
  EXPECT_NE(events[0].find("ended unexpectedly"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("exit code 1067"), std::string::npos) << events[0];
  EXPECT_TRUE(manager_->Start(kName)) << "a crashed service can start again";
  svc::Status again;
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &again));
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  ASSERT_TRUE(manager_->Delete(kName, nullptr));
  EXPECT_TRUE(manager_->Exists(kName));
  EXPECT_FALSE(manager_->Create({kName, "again", FAKE_SERVICE_PATH}));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceMarkedForDelete);
  ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
  for (int i = 0; i < 1000 && manager_->Exists(kName); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(manager_->Exists(kName));
}

TEST_F(ServiceManagerTest, StartFailsClearlyWithoutAWorkingProgram) {
  struct Case {
    const char* name;
    std::filesystem::path image;
    uint32_t error;
  };
  const Case cases[] = {
      {"missing program", folder_ / "nothing-here", svc::kErrorFileNotFound},
      {"program that never connects", "/bin/true", svc::kErrorServiceRequestTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.image);
    EXPECT_FALSE(manager_->Start(kName));
    EXPECT_EQ(svc::GetLastError(), c.error);
    svc::Status status;
    ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
    ASSERT_TRUE(manager_->Delete(kName, nullptr));
  }
}

TEST_F(ServiceManagerTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  unsetenv("THT_SERVICE_NAME");
  EXPECT_FALSE(svc::RunDispatcher([] { FAIL() << "ran"; }));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorNotStartedByServiceManager);
  Install();
  setenv("THT_SERVICE_NAME", kName, 1);  // installed, but stopped and not our pid
  EXPECT_FALSE(svc::RunDispatcher([] { FAIL() << "ran"; }));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorNotStartedByServiceManager);

  // Started as far as the record goes, but another process of this install
  // holds the instance lock: never a second dispatcher.
  std::string record = kStoppedRecord;
  record.replace(record.find("state=1"), 7, "state=2");
  record.replace(record.find("pid=0"), 5, "pid=" + std::to_string(getpid()));
  WriteStatusFile(record);
  const int holder = open((ServiceFolder() / "instance").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(holder, record.data(), record.size()), static_cast<ssize_t>(record.size())) << "names a live process";
  EXPECT_FALSE(svc::RunDispatcher([] {
    ADD_FAILURE() << "ran";
    svc::SetServiceStatus(svc::Status{});  // so that the dispatcher returns
  }));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceAlreadyRunning);
  close(holder);
  unsetenv("THT_SERVICE_NAME");
}

// A status file emptied, filled with garbage, or reading stopped (as an
// ending orphan once wrote it) while the service runs: the manager finds the
// live process and acts as it would with a sound file.
TEST_F(ServiceManagerTest, DamagedStatusOfARunningServiceIsReadFromItsProcess) {
  const std::pair<const char*, std::string> damages[] = {
      {"emptied", ""},
      {"garbage", "\x7f\x01 not a status\nstate=banana\n"},
      {"cut short", kStoppedRecord.substr(0, 30)},
      {"reads stopped", kStoppedRecord},
  };
  for (const auto& [damage, content] : damages) {
    for (const std::string command : {"start", "stop", "deinstall"}) {
      SCOPED_TRACE(std::string(damage) + ", then " + command);
      Install();
      ASSERT_TRUE(manager_->Start(kName));
      svc::Status status;
      ASSERT_TRUE(WaitForState(svc::State::Running, &status));
      const pid_t pid = static_cast<pid_t>(status.pid);
      WriteStatusFile(content);

      if (command == "start") {
        EXPECT_FALSE(manager_->Start(kName));
        EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceAlreadyRunning);
        EXPECT_EQ(ServiceProcesses(), std::set<pid_t>{pid});
        ASSERT_TRUE(manager_->Query(kName, &status));
        EXPECT_EQ(status.state, svc::State::Running);
        EXPECT_EQ(status.pid, pid);
        EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status)) << "the record names it again";
        EXPECT_TRUE(WaitForNoProcess());
      } else if (command == "stop") {
        EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status)) << svc::GetLastError();
        EXPECT_TRUE(WaitForNoProcess());
        EXPECT_TRUE(WaitForState(svc::State::Stopped, &status));
        EXPECT_EQ(status.win32ExitCode, 0u) << "its own clean stop";
      } else {
        EXPECT_TRUE(manager_->Delete(kName, nullptr)) << svc::GetLastError();
        EXPECT_TRUE(manager_->Exists(kName)) << "marked, not removed, while it runs";
        EXPECT_EQ(ServiceProcesses(), std::set<pid_t>{pid});
        EXPECT_TRUE(std::filesystem::exists(ServiceFolder() / "config"));
        EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
        EXPECT_TRUE(WaitForNoProcess());
        for (int i = 0; i < 1000 && manager_->Exists(kName); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(manager_->Exists(kName)) << "removed at its stop";
      }
      const auto events = EventLogLines();
      EXPECT_EQ(events.size(), 1u) << "the damage is told once";
      for (const auto& line : events) {
        EXPECT_EQ(line.rfind("WARNING ", 0), 0u) << line;
      }
      KillAndForget();
    }
  }
}

// A process whose install went from under it (its folder deleted by hand, the
// service installed and started anew) leaves the new instance's record,
// control socket and folder alone when it ends.
TEST_F(ServiceManagerTest, OrphanEndingBesideALiveInstanceLeavesItAlone) {
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  const pid_t orphan = static_cast<pid_t>(status.pid);
  std::filesystem::remove_all(ServiceFolder());
  Install();
  ASSERT_TRUE(manager_->Start(kName)) << svc::GetLastError();
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  const pid_t live = static_cast<pid_t>(status.pid);
  ASSERT_NE(live, orphan);
  ASSERT_TRUE(manager_->Delete(kName, nullptr));  // marked: goes when the live one stops

  ASSERT_EQ(kill(orphan, SIGTERM), 0);
  for (int i = 0; i < 1000 && ServiceProcesses().count(orphan) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ServiceProcesses(), std::set<pid_t>{live});
  ASSERT_TRUE(manager_->Query(kName, &status)) << "the folder stays";
  EXPECT_EQ(status.state, svc::State::Running);
  EXPECT_EQ(status.pid, live);
  EXPECT_TRUE(std::filesystem::exists(ServiceFolder() / "control.sock"));
  ASSERT_TRUE(manager_->Control(kName, svc::kControlInterrogate, &status)) << "its socket answers";
  EXPECT_EQ(status.pid, live);

  ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
  EXPECT_TRUE(WaitForNoProcess());
  for (int i = 0; i < 1000 && manager_->Exists(kName); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(manager_->Exists(kName));
}

// An install whose status file is gone reads as stopped, and works.
TEST_F(ServiceManagerTest, MissingStatusReadsAsStopped) {
  for (const std::string command : {"start", "deinstall", "query"}) {
    SCOPED_TRACE(command);
    Install();
    std::filesystem::remove(ServiceFolder() / "status");
    svc::Status status;
    if (command == "start") {
      ASSERT_TRUE(manager_->Start(kName)) << svc::GetLastError();
      ASSERT_TRUE(WaitForState(svc::State::Running, &status));
      EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
      EXPECT_TRUE(WaitForNoProcess());
    } else if (command == "deinstall") {
      EXPECT_TRUE(manager_->Delete(kName, nullptr)) << svc::GetLastError();
      EXPECT_FALSE(manager_->Exists(kName));
    } else {
      ASSERT_TRUE(manager_->Query(kName, &status));
      EXPECT_EQ(status.state, svc::State::Stopped);
      EXPECT_EQ(status.win32ExitCode, 0u);
      EXPECT_TRUE(std::filesystem::exists(ServiceFolder() / "status")) << "written anew";
    }
    const auto events = EventLogLines();
    ASSERT_EQ(events.size(), 1u) << "told once";
    EXPECT_NE(events[0].find("missing"), std::string::npos) << events[0];
    KillAndForget();
  }
}

// Without its lock the manager does nothing: no start, no removal.
TEST_F(ServiceManagerTest, RefusesToActWithoutTheLock) {
  Install();
  std::filesystem::remove(ServiceFolder() / "lock");
  std::filesystem::create_directory(ServiceFolder() / "lock");  // cannot be opened for locking
  svc::Status status;
  EXPECT_FALSE(manager_->Start(kName));
  EXPECT_EQ(svc::GetLastError(), svc::kSystemErrorBase + EISDIR);
  EXPECT_FALSE(manager_->Delete(kName, nullptr));
  EXPECT_EQ(svc::GetLastError(), svc::kSystemErrorBase + EISDIR);
  EXPECT_FALSE(manager_->Query(kName, &status));
  EXPECT_EQ(svc::GetLastError(), svc::kSystemErrorBase + EISDIR);
  EXPECT_TRUE(std::filesystem::exists(ServiceFolder() / "config"));
  EXPECT_TRUE(ServiceProcesses().empty());
  const auto events = EventLogLines();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].find((ServiceFolder() / "lock").string()), std::string::npos) << "names the lock";
}

// Two starts at once start one process; a start and a stop at once leave a
// status that matches the processes.
TEST_F(ServiceManagerTest, ConcurrentStartsAndStopsStayConsistent) {
  Install();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    bool started[2] = {false, false};
    uint32_t errors[2] = {0, 0};
    {
      std::thread others[2];
      for (int i = 0; i < 2; ++i) {
        others[i] = std::thread([&, i] {
          started[i] = svc::OpenManager()->Start(kName);
          errors[i] = svc::GetLastError();
        });
      }
      for (auto& thread : others) {
        thread.join();
      }
    }
    EXPECT_NE(started[0], started[1]) << errors[0] << " " << errors[1];
    EXPECT_EQ(started[0] ? errors[1] : errors[0], svc::kErrorServiceAlreadyRunning);
    svc::Status status;
    ASSERT_TRUE(WaitForState(svc::State::Running, &status));
    EXPECT_EQ(ServiceProcesses(), std::set<pid_t>{static_cast<pid_t>(status.pid)});
    ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
    ASSERT_TRUE(WaitForNoProcess());
    ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));

    std::thread starter([] { svc::OpenManager()->Start(kName); });
    std::thread stopper([] {
      svc::Status ignored;
      svc::OpenManager()->Control(kName, svc::kControlStop, &ignored);
    });
    starter.join();
    stopper.join();
    // A stop that came early may show as running a moment before the
    // service stops: compare the processes with a status read the same
    // before and after counting them.
    bool settled = false;
    for (int i = 0; i < 1000 && !settled; ++i) {
      svc::Status after;
      ASSERT_TRUE(manager_->Query(kName, &status));
      const auto processes = ServiceProcesses();
      ASSERT_TRUE(manager_->Query(kName, &after));
      settled = status.state == after.state && status.pid == after.pid &&
                (status.state == svc::State::Running || status.state == svc::State::Stopped);
      if (settled && status.state == svc::State::Running) {
        EXPECT_EQ(processes, std::set<pid_t>{static_cast<pid_t>(status.pid)});
        manager_->Control(kName, svc::kControlStop, &status);  // it may be stopping already
      }
      if (!settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE(settled);
    ASSERT_TRUE(WaitForNoProcess());
    ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
  }
  EXPECT_TRUE(EventLogLines().empty()) << "nothing was damaged";
}

// A control connection that never sends its request (a command that hung, a
// probe) holds up neither a stop control nor SIGTERM.
TEST_F(ServiceManagerTest, SilentControlConnectionsHoldNoStopUp) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "stop control");
    Install();
    ASSERT_TRUE(manager_->Start(kName));
    svc::Status status;
    ASSERT_TRUE(WaitForState(svc::State::Running, &status));
    const int silent[2] = {ConnectSilently(), ConnectSilently()};
    ASSERT_GE(silent[0], 0);
    ASSERT_GE(silent[1], 0);
    const auto begin = std::chrono::steady_clock::now();
    if (bySignal) {
      ASSERT_EQ(kill(static_cast<pid_t>(status.pid), SIGTERM), 0);
    } else {
      ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status)) << svc::GetLastError();
    }
    ASSERT_TRUE(WaitForNoProcess());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ASSERT_TRUE(manager_->Query(kName, &status));
    EXPECT_EQ(status.state, svc::State::Stopped);
    EXPECT_EQ(status.win32ExitCode, 0u);
    close(silent[0]);
    close(silent[1]);
    KillAndForget();
  }
}

// With the dispatcher stopped (SIGSTOP) and its backlog full, a control
// gives up with 1053 in its bound instead of waiting in connect for good.
TEST_F(ServiceManagerTest, ControlGivesUpInTimeOnAFullBacklog) {
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  const auto pid = static_cast<pid_t>(status.pid);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size() < 64 && (fd = ConnectSilently(/*nonBlocking=*/true)) >= 0;) {
    fillers.push_back(fd);
  }
  ASSERT_LT(fillers.size(), 64u) << "the backlog never filled";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager_->Control(kName, svc::kControlStop, &status));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceRequestTimeout);
  EXPECT_GE(took, std::chrono::milliseconds(svc::kControlExchangeMs) - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::milliseconds(svc::kControlExchangeMs) + std::chrono::seconds(10));

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  for (const int fd : fillers) {
    close(fd);
  }
  EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status)) << svc::GetLastError();
  EXPECT_TRUE(WaitForNoProcess());
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
  EXPECT_EQ(status.win32ExitCode, 0u);
}

// Stops queued against a service that did not answer (stopped with SIGSTOP)
// and then resumed: the service stops once, cleanly, and every stop hears
// it. A stop request after the stop began must not report stop-pending
// after the stopped status, which left the service recorded as crashed.
TEST_F(ServiceManagerTest, StopsQueuedAgainstAFrozenServiceEndItCleanly) {
  Install();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(manager_->Start(kName));
    svc::Status status;
    ASSERT_TRUE(WaitForState(svc::State::Running, &status));
    const auto pid = static_cast<pid_t>(status.pid);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    bool stopped[4] = {};
    uint32_t errors[4] = {};
    std::thread stops[4];
    for (int i = 0; i < 4; ++i) {
      stops[i] = std::thread([&, i] {
        svc::Status ignored;
        stopped[i] = svc::OpenManager()->Control(kName, svc::kControlStop, &ignored);
        errors[i] = svc::GetLastError();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets them queue
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    for (auto& stop : stops) {
      stop.join();
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(stopped[i]) << i << ": " << errors[i];
    }
    ASSERT_TRUE(WaitForNoProcess());
    ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
    EXPECT_EQ(status.win32ExitCode, 0u) << "a clean stop, stored as such";
  }
  EXPECT_EQ(EventLogText(), "") << "nothing ended unexpectedly";
}

// A deinstall beside other commands removes the install whole or leaves it
// whole and working, never a folder without its configuration or status.
TEST_F(ServiceManagerTest, DeinstallBesideConcurrentCommandsLeavesTheInstallWholeOrGone) {
  const auto services = folder_ / "services";
  int removed = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    if (!manager_->Exists(kName)) {
      Install();
    }
    std::vector<std::thread> commands;
    bool deleted = false;
    commands.emplace_back([&] { deleted = svc::OpenManager()->Delete(kName, nullptr); });
    for (int i = 0; i < 8; ++i) {
      commands.emplace_back([i] {
        const auto manager = svc::OpenManager();
        svc::Status status;
        if (i == 0) {
          manager->Create({kName, "Fake Service", FAKE_SERVICE_PATH});
        } else if (i < 3) {
          manager->Query(kName, &status);
        } else {
          manager->Control(kName, svc::kControlStop, &status);
        }
      });
    }
    for (auto& command : commands) {
      command.join();
    }
    removed += deleted ? 1 : 0;
    std::error_code ec;
    if (std::filesystem::exists(ServiceFolder(), ec)) {
      for (const char* file : {"config", "status", "lock"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(ServiceFolder() / file)) << file;
      }
      EXPECT_TRUE(svc::detail::ParseStatus(svc::detail::ReadFile(ServiceFolder() / "status").value_or("")))
          << "status whole";
      svc::Status status;
      EXPECT_TRUE(manager_->Query(kName, &status)) << svc::GetLastError();
      EXPECT_EQ(status.state, svc::State::Stopped);
    }
    for (const auto& entry : std::filesystem::directory_iterator(services)) {
      EXPECT_EQ(entry.path().filename(), kName) << "nothing left on the side";
    }
  }
  EXPECT_GT(removed, 0);
  EXPECT_EQ(EventLogText(), "") << "no command found half an install";
}

// A process holding the instance lock is the live service even when the
// instance file and the status file are both unreadable: start refuses, and
// stop stops it over its socket, which then stores its own clean stop.
TEST_F(ServiceManagerTest, HeldInstanceLockIsALiveServiceWhateverItsFilesHold) {
  const std::pair<const char*, std::string> damages[] = {{"emptied", ""}, {"garbage", "\x7f not a status\n"}};
  for (const auto& [damage, content] : damages) {
    SCOPED_TRACE(damage);
    Install();
    ASSERT_TRUE(manager_->Start(kName));
    svc::Status status;
    ASSERT_TRUE(WaitForState(svc::State::Running, &status));
    const pid_t pid = static_cast<pid_t>(status.pid);
    WriteStatusFile(content);
    std::ofstream(ServiceFolder() / "instance", std::ios::binary | std::ios::trunc) << content;  // in place: still locked

    EXPECT_FALSE(manager_->Start(kName));
    EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceAlreadyRunning);
    EXPECT_EQ(ServiceProcesses(), std::set<pid_t>{pid});
    ASSERT_TRUE(manager_->Query(kName, &status));
    EXPECT_EQ(status.state, svc::State::Running);
    EXPECT_TRUE(manager_->Control(kName, svc::kControlStop, &status)) << svc::GetLastError();
    EXPECT_TRUE(WaitForNoProcess());
    ASSERT_TRUE(WaitForState(svc::State::Stopped, &status));
    EXPECT_EQ(status.win32ExitCode, 0u) << "its own clean stop";
    KillAndForget();
  }
}

// Links, pipes and folders in a state file's place: every command returns,
// says which file, and nothing outside the service's folder is read, made or
// changed through them.
TEST_F(ServiceManagerTest, StateFilesThatAreNotRegularFilesAreRefusedAndNeverFollowed) {
  const auto outside = folder_ / "outside";
  enum class Kind { Fifo, LinkToOutside };
  struct Case {
    const char* file;
    Kind kind;
    const char* command;
    bool succeeds;
    uint32_t error;
  };
  const Case cases[] = {
      {"status", Kind::Fifo, "query", true, 0},
      {"status", Kind::LinkToOutside, "query", true, 0},
      {"status.tmp", Kind::LinkToOutside, "query", true, 0},
      {"lock", Kind::Fifo, "query", false, svc::kErrorCantAccessFile},
      {"lock", Kind::LinkToOutside, "deinstall", false, svc::kErrorCantAccessFile},
      {"config", Kind::Fifo, "start", false, svc::kErrorFileNotFound},
      {"instance", Kind::LinkToOutside, "start", false, svc::kErrorCantAccessFile},
      {"instance", Kind::Fifo, "start", false, svc::kErrorCantAccessFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.kind == Kind::Fifo ? " a named pipe, " : " a link out, ") + c.command);
    Install();
    const auto file = ServiceFolder() / c.file;
    std::filesystem::remove(file);
    std::filesystem::remove(outside);
    if (c.kind == Kind::Fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(outside, file);
    }
    // A record that would read well, but not as what the store writes.
    std::string outsideRecord = kStoppedRecord;
    outsideRecord.replace(outsideRecord.find("win32ExitCode=0"), 15, "win32ExitCode=42");
    if (std::string(c.file) == "status" || std::string(c.file) == "status.tmp") {
      std::ofstream(outside) << outsideRecord;
    }
    if (std::string(c.file) == "status.tmp") {
      std::filesystem::remove(ServiceFolder() / "status");  // so that it is written anew
    }
    const bool outsideBefore = std::filesystem::exists(outside);
    bool ok = false;
    svc::Status status;
    if (std::string(c.command) == "query") {
      ok = manager_->Query(kName, &status);
      if (ok) {
        // Read as damaged and written anew in its own place.
        EXPECT_EQ(status.state, svc::State::Stopped);
        EXPECT_EQ(status.win32ExitCode, 0u) << "not read through the link";
      }
    } else if (std::string(c.command) == "start") {
      ok = manager_->Start(kName);
    } else {
      ok = manager_->Delete(kName, nullptr);
    }
    EXPECT_EQ(ok, c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(svc::GetLastError(), c.error);
    }
    EXPECT_EQ(std::filesystem::exists(outside), outsideBefore) << "nothing made outside";
    if (outsideBefore) {
      EXPECT_EQ(svc::detail::ReadFile(outside).value_or(""), outsideRecord) << "nothing changed outside";
    }
    if (std::string(c.file) != "status.tmp") {
      EXPECT_NE(EventLogText().find(file.string()), std::string::npos) << "names the file:\n" << EventLogText();
    }
    EXPECT_TRUE(WaitForNoProcess());
    KillAndForget();
  }
}

// A failure the service's dispatcher knows reaches the start command with
// its reason, instead of a process that "ended unexpectedly".
TEST_F(ServiceManagerTest, DispatcherFailureReachesTheStartWithItsReason) {
  struct Case {
    const char* name;
    std::string stateFolder;
    uint32_t error;
    const char* reason;
  };
  const Case cases[] = {
      {"control socket a folder", "services", svc::kSystemErrorBase + EISDIR, "Is a directory"},
      {"control socket path too long", "services/" + std::string(100, 'd'), svc::kSystemErrorBase + ENAMETOOLONG,
       "more than the 107 a socket's path may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("THT_SERVICE_STATE_DIR", (folder_ / c.stateFolder).c_str(), 1);
    manager_ = svc::OpenManager();
    ASSERT_NE(manager_, nullptr);
    Install();
    const auto socket = svc::detail::ServiceFolder(kName) / "control.sock";
    if (std::string(c.name) == "control socket a folder") {
      std::filesystem::create_directory(socket);
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_->Start(kName));
    EXPECT_EQ(svc::GetLastError(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "not the start's time-out";
    const std::string events = EventLogText();
    EXPECT_NE(events.find("did not start"), std::string::npos) << events;
    EXPECT_NE(events.find(c.reason), std::string::npos) << events;
    EXPECT_EQ(events.find("ended unexpectedly"), std::string::npos) << events;
    svc::Status status;
    ASSERT_TRUE(manager_->Query(kName, &status));
    EXPECT_EQ(status.state, svc::State::Stopped);
    EXPECT_EQ(status.win32ExitCode, c.error);
    EXPECT_TRUE(WaitForNoProcess());
    std::filesystem::remove_all(svc::detail::ServiceFolder(kName));
    std::filesystem::remove(EventLog());
  }
}

// A lock that another process never lets go (it was stopped with SIGSTOP
// while holding it) costs a command a bounded wait, and the command says so.
TEST_F(ServiceManagerTest, LockHeldForGoodCostsABoundedWait) {
  Install();
  svc::detail::SetLockWaitForTests(300);
  const int holder = open((ServiceFolder() / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  svc::Status status;
  EXPECT_FALSE(manager_->Query(kName, &status));
  EXPECT_EQ(svc::GetLastError(), svc::kErrorServiceDatabaseLocked);
  EXPECT_NE(EventLogText().find("another process has held it for 300 ms"), std::string::npos) << EventLogText();
  close(holder);
  EXPECT_TRUE(manager_->Query(kName, &status));
  svc::detail::SetLockWaitForTests(0);
}

// A start waits for the process it started to connect. Should the install
// go meanwhile (deinstalled, its service stopped, and installed anew), the
// record it then finds is the new install's, not word of its own process:
// the start says the service it started is gone, not that it never answered.
TEST_F(ServiceManagerTest, StartWhoseInstallWentWhileItWaitedSaysSo) {
  setenv("FAKE_SERVICE_MODE", "slowConnect", 1);
  Install();
  const auto statusText = [&] { return svc::detail::ReadFile(ServiceFolder() / "status").value_or(""); };
  const pid_t starter = fork();
  if (starter == 0) {
    const bool started = svc::OpenManager()->Start(kName);
    _exit(started ? 0 : static_cast<int>(svc::GetLastError() % 1000));  // 1053 -> 53, 1060 -> 60
  }
  ASSERT_GT(starter, 0);
  // Paused while it waits, and not while it holds the lock.
  for (int i = 0; i < 500 && statusText().find("state=2\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (;;) {
    ASSERT_EQ(kill(starter, SIGSTOP), 0);
    const int probe = open((ServiceFolder() / "lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool free = flock(probe, LOCK_EX | LOCK_NB) == 0;
    close(probe);
    if (free) {
      break;
    }
    ASSERT_EQ(kill(starter, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_NE(statusText().find("dispatcherConnected=0"), std::string::npos) << "paused before its service connected";
  ASSERT_TRUE(manager_->Delete(kName, nullptr));  // marked: it is starting
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  ASSERT_TRUE(manager_->Control(kName, svc::kControlStop, &status));
  ASSERT_TRUE(WaitForNoProcess());
  for (int i = 0; i < 1000 && manager_->Exists(kName); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Install();
  ASSERT_EQ(kill(starter, SIGCONT), 0);
  int result = 0;
  ASSERT_EQ(waitpid(starter, &result, 0), starter);
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), static_cast<int>(svc::kErrorServiceDoesNotExist % 1000));
}

}  // namespace
