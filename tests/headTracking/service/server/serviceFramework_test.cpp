// The service commands against a scripted manager and a clock that only moves
// when the commands sleep, so every wait and time-out runs in no time.

#include "headTracking/service/server/serviceFramework.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/logCapture.h"

namespace tarsin::head::service {
namespace {

namespace svc = compat::svc;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Time moves only when SleepMs is called, and each sleep is recorded. Starting at 5000 lets tests
// measure elapsed fake time as now - 5000.
class FakeClock final : public svc::Clock {
 public:
  uint64_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  uint64_t now = 5000;
  std::vector<uint32_t> sleeps;
};

// The optional fields default to 0, so StatusOf(State::Stopped) means no wait hint, no checkpoint,
// exit code 0 and pid 0; the exit code is stored in win32ExitCode.
svc::Status StatusOf(svc::State state, uint32_t waitHint = 0, uint32_t checkPoint = 0, uint32_t exitCode = 0,
                     int64_t pid = 0) {
  svc::Status status;
  status.pid = pid;
  status.state = state;
  status.waitHint = waitHint;
  status.checkPoint = checkPoint;
  status.win32ExitCode = exitCode;
  return status;
}

// Answers queries from a script; the last entry repeats.
class ScriptedManager final : public svc::Manager {
 public:
  std::deque<svc::Status> queries;
  // Every Control call returns this status; by default it reports StopPending with a zero hint.
  svc::Status afterControl = StatusOf(svc::State::StopPending);
  // A nonzero value makes Start fail through Result, which first sets it as the last error, so the
  // framework's error message can include its number.
  uint32_t startError = 0;
  uint32_t createError = 0;
  bool deleteMarksOnly = false;  // a running service: marked, not removed
  // Only Create, Delete, Start and Control are recorded, in call order; Query and Exists are not,
  // so an empty list means nothing was changed.
  std::vector<std::string> calls;
  svc::Config created;

  bool Create(const svc::Config& config) override {
    calls.push_back("create");
    created = config;
    return Result(createError);
  }
  // Succeeds on every call; deleteMarksOnly decides whether the framework is told that the service
  // was only marked.
  bool Delete(const std::string&, bool* markedOnly) override {
    calls.push_back("delete");
    *markedOnly = deleteMarksOnly;
    return true;
  }
  bool Start(const std::string&) override {
    calls.push_back("start");
    return Result(startError);
  }
  bool Control(const std::string&, uint32_t control, svc::Status* status) override {
    calls.push_back("control " + std::to_string(control));
    *status = afterControl;
    return true;
  }
  // Each query takes the front status and pops it only while more than one remains, so the last
  // scripted status answers every later query.
  bool Query(const std::string&, svc::Status* status) override {
    *status = queries.front();
    if (queries.size() > 1) {
      queries.pop_front();
    }
    return true;
  }
  // The service always exists, so every command gets past its existence check.
  bool Exists(const std::string&) override { return true; }

 private:
  // Returns false after setting the last error when error is nonzero; Create also keeps the config
  // before this, so a failed install can still be inspected.
  static bool Result(uint32_t error) {
    if (error != 0) {
      svc::SetLastError(error);
      return false;
    }
    return true;
  }
};

class ServiceFrameworkTest : public ::testing::Test {
 protected:
  // Each call builds a fresh framework over the same manager_, clock_ and printed_, so several
  // commands in one test share one script. When managerAvailable is false, opening the manager
  // sets access denied and returns null.
  WindowsServiceFramework Framework(bool managerAvailable = true) {
    WindowsServiceFramework::Environment environment;
    environment.openManager = [this, managerAvailable]() -> std::unique_ptr<svc::Manager> {
      if (!managerAvailable) {
        svc::SetLastError(svc::kErrorAccessDenied);
        return nullptr;
      }
      return std::make_unique<Forward>(manager_);
    };
    environment.clock = &clock_;
    environment.print = [this](const std::string& text) { printed_.push_back(text); };
    // This path is expected back as the created service's imagePath.
    environment.executable = "/opt/tarsin/bin/service";
    return WindowsServiceFramework(kServiceName, kServiceDisplayName, environment);
  }

  // Replaces the whole query script; entries left from an earlier case do not carry over.
  void Script(std::vector<svc::Status> statuses) { manager_.queries.assign(statuses.begin(), statuses.end()); }

  // Lets each command open "a new manager" that is still the one script.
  class Forward final : public svc::Manager {
   public:
    explicit Forward(ScriptedManager& target) : target_(target) {}
    bool Create(const svc::Config& c) override { return target_.Create(c); }
    bool Delete(const std::string& n, bool* m) override { return target_.Delete(n, m); }
    bool Start(const std::string& n) override { return target_.Start(n); }
    bool Control(const std::string& n, uint32_t c, svc::Status* s) override { return target_.Control(n, c, s); }
    bool Query(const std::string& n, svc::Status* s) override { return target_.Query(n, s); }
    bool Exists(const std::string& n) override { return target_.Exists(n); }

   private:
    // The reference points to the fixture's manager_, which outlives every framework a test
    // builds.
    ScriptedManager& target_;
  };

  ScriptedManager manager_;
  FakeClock clock_;
  std::vector<std::string> printed_;
};

using State = svc::State;

TEST_F(ServiceFrameworkTest, StopWaitsForAStopInProgress) {
  // A stop already in progress prints one pending line per StopPending query. With a wait hint of
  // 0, a tenth is 0, so each sleep is raised to 1000 ms.
  Script({StatusOf(State::StopPending), StatusOf(State::StopPending), StatusOf(State::Stopped)});
  EXPECT_EQ(Framework().Stop(), 0);
  EXPECT_THAT(printed_, ElementsAre("Service stop pending...\n", "Service stop pending...\n",
                                    "Service stopped successfully.\n"));
  EXPECT_THAT(clock_.sleeps, ElementsAre(1000, 1000)) << "a tenth of the hint, at least a second";
  EXPECT_TRUE(manager_.calls.empty()) << "no stop control while it already stops";
}

TEST_F(ServiceFrameworkTest, StopGivesUpOnAStopThatNeverEnds) {
  // With a 50000 ms hint, each step sleeps 5000 ms; the stop must give up after more than 30000 ms
  // of fake time and no later than 40000.
  Script({StatusOf(State::StopPending, 50000)});
  EXPECT_EQ(Framework().Stop(), 1);
  EXPECT_EQ(printed_.back(), "Service stop timed out.\n");
  EXPECT_EQ(clock_.sleeps.front(), 5000u);
  EXPECT_GT(clock_.now - 5000, 30000u);
  EXPECT_LE(clock_.now - 5000, 40000u);
}

TEST_F(ServiceFrameworkTest, StopSendsTheControlAndWaitsWithoutSpinning) {
  // A Running service gets stop control 1. After that, waiting with a zero hint sleeps 100 ms per
  // query instead of 1000, and the success line has no full stop, unlike the pending path.
  Script({StatusOf(State::Running), StatusOf(State::StopPending), StatusOf(State::Stopped)});
  manager_.afterControl = StatusOf(State::StopPending, 0);
  EXPECT_EQ(Framework().Stop(), 0);
  EXPECT_THAT(manager_.calls, ElementsAre("control 1"));
  EXPECT_THAT(printed_, ElementsAre("Service stopped successfully\n"));
  EXPECT_THAT(clock_.sleeps, ElementsAre(100, 100)) << "a zero wait hint still sleeps";
}

// Another start may run the service anew while a stop waits: the process the
// stop waited for has ended, which is all the stop was for.
TEST_F(ServiceFrameworkTest, StopEndsWhenTheProcessItStoppedIsReplacedByANewStart) {
  // In both cases the pid moves from 10 to 11, which must end the stop as a success well before
  // the time-out. The last line shows which path ran: no full stop after a control, a full stop
  // after a pending stop.
  struct Case {
    const char* name;
    std::vector<svc::Status> script;
    const char* last;
  };
  const Case cases[] = {
      {"after its control",
       {StatusOf(State::Running, 0, 0, 0, 10), StatusOf(State::StopPending, 0, 0, 0, 10),
        StatusOf(State::Running, 0, 0, 0, 11)},
       "Service stopped successfully\n"},
      {"while a stop was pending",
       {StatusOf(State::StopPending, 0, 0, 0, 10), StatusOf(State::StartPending, 0, 0, 0, 11)},
       "Service stopped successfully.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printed_.clear();
    // The clock and the output are reset for each case, since they are shared by every case.
    clock_.now = 5000;
    Script(c.script);
    manager_.afterControl = StatusOf(State::StopPending, 0, 0, 0, 10);
    EXPECT_EQ(Framework().Stop(), 0);
    ASSERT_FALSE(printed_.empty());
    EXPECT_EQ(printed_.back(), c.last);
    EXPECT_LT(clock_.now - 5000, 30000u) << "not the time-out";
  }
}

TEST_F(ServiceFrameworkTest, StopReportsWhatItCannotDo) {
  struct Case {
    const char* name;
    std::vector<svc::Status> script;
    int result;
    const char* last;
  };
  // A Stopped first query refuses at once. A nonzero exit code adds detail lines ending with the
  // code. A StopPending with a 1000 ms hint that never ends gives "Wait timed out".
  const Case cases[] = {
      {"already stopped", {StatusOf(State::Stopped)}, 1, "Service is already stopped.\n"},
      {"died", {StatusOf(State::Stopped, 0, 0, 1067)}, 1, "  Exit Code: 1067\n"},
      {"never stops", {StatusOf(State::Running), StatusOf(State::StopPending, 1000)}, 1, "Wait timed out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printed_.clear();
    Script(c.script);
    manager_.afterControl = StatusOf(State::StopPending, 1000);
    EXPECT_EQ(Framework().Stop(), c.result);
    ASSERT_FALSE(printed_.empty());
    EXPECT_EQ(printed_.back(), c.last);
  }
}

TEST_F(ServiceFrameworkTest, StartWaitsThroughStartPendingUntilRunning) {
  // The first query must be Stopped for start to be sent. The pending line is printed once,
  // however many StartPending queries follow.
  Script({StatusOf(State::Stopped), StatusOf(State::StartPending), StatusOf(State::StartPending),
          StatusOf(State::StartPending), StatusOf(State::Running)});
  EXPECT_EQ(Framework().Start(), 0);
  EXPECT_THAT(manager_.calls, ElementsAre("start"));
  EXPECT_THAT(printed_, ElementsAre("Service start pending...\n", "Service started successfully.\n"))
      << "a zero wait hint is not taken as a time-out";
}

TEST_F(ServiceFrameworkTest, StartReportsAServiceThatDidNotCome) {
  struct Case {
    const char* name;
    std::vector<svc::Status> script;
    std::vector<std::string> details;
  };
  // 0xFFFFFFFF is printed as -1, so the exit code is shown as signed. In the second case the
  // repeating StartPending keeps checkpoint 7 and never ends, so start times out.
  const Case cases[] = {
      {"stopped during start",
       {StatusOf(State::Stopped), StatusOf(State::StartPending), StatusOf(State::Stopped, 0, 0, 0xFFFFFFFF)},
       {"  Current State: 1\n", "  Exit Code: -1\n", "  Check Point: 0\n", "  Wait Hint: 0\n"}},
      {"pending for ever",
       {StatusOf(State::Stopped), StatusOf(State::StartPending, 0, 7)},
       {"  Current State: 2\n", "  Exit Code: 0\n", "  Check Point: 7\n", "  Wait Hint: 0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printed_.clear();
    clock_.now = 5000;
    Script(c.script);
    EXPECT_EQ(Framework().Start(), 1);
    std::vector<std::string> expected = {"Service start pending...\n", "Service not started. \n"};
    expected.insert(expected.end(), c.details.begin(), c.details.end());
    EXPECT_THAT(printed_, ElementsAreArray(expected));
  }
  // The clock is reset for each case, so this check covers the last case, the one pending for
  // ever.
  EXPECT_GE(clock_.now - 5000, 30000u) << "a silent service gets 30 s";
}

TEST_F(ServiceFrameworkTest, StartRefusesARunningService) {
  // A Running service is refused after the first query, without any start call.
  Script({StatusOf(State::Running)});
  EXPECT_EQ(Framework().Start(), 1);
  EXPECT_THAT(printed_, ElementsAre("Cannot start the service because it is already running\n"));
  EXPECT_TRUE(manager_.calls.empty());
}

// Three commands fail in three places: start, create and opening the manager. Each failure is
// logged with its message and number.
TEST_F(ServiceFrameworkTest, ManagerFailuresAreLoggedWithTheirNumber) {
  testing::ScopedLogCapture capture;
  Script({StatusOf(State::Stopped)});
  manager_.startError = svc::kErrorServiceRequestTimeout;
  EXPECT_EQ(Framework().Start(), 1);
  manager_.createError = svc::kErrorServiceExists;
  EXPECT_EQ(Framework().Install(), 1);
  EXPECT_EQ(Framework(/*managerAvailable=*/false).Uninstall(), 1);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ElementsAre("StartService failed: The service did not respond to the start or control request in a "
                          "timely fashion. (1053)",
                          "Failed to create service: The specified service already exists. (1073)",
                          "Cannot open service control manager: Access is denied. (5)"));
  // The Create call that failed still received the full config, so its fields can be checked here.
  EXPECT_EQ(manager_.created.imagePath, "/opt/tarsin/bin/service");
  EXPECT_EQ(manager_.created.name, "tarsinHeadTrackingService");
  EXPECT_EQ(manager_.created.displayName, "Tarsin Head Tracking Service");
}

TEST_F(ServiceFrameworkTest, UninstallSaysWhetherTheServiceWentOrIsOnlyMarked) {
  testing::ScopedLogCapture capture;
  // The first uninstall removes the service; the second, with deleteMarksOnly set, must log that
  // removal waits for the stop.
  EXPECT_EQ(Framework().Uninstall(), 0);
  manager_.deleteMarksOnly = true;
  EXPECT_EQ(Framework().Uninstall(), 0);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::info),
              ElementsAre("Service has been uninstalled",
                          "Service has been marked for deletion: it is uninstalled once it stops"));
}

}  // namespace
}  // namespace tarsin::head::service
