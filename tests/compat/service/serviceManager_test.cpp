// The file-backed service manager and its dispatcher, with a real service
// program started detached in a temporary state folder.

#include "compat/service/serviceManager.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempDir.h"

namespace svc = tarsin::compat::svc;

namespace {

constexpr const char* kName = "fakeService";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("THT_SERVICE_STATE_DIR", (folder_ / "services").c_str(), 1);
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

  tarsin::testing::TempDir folder_{"svc"};
  std::unique_ptr<svc::Manager> manager_;
};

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
  EXPECT_TRUE(manager_->Delete(kName));
  EXPECT_FALSE(manager_->Delete(kName));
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
  EXPECT_TRUE(manager_->Start(kName)) << "a crashed service can start again";
  svc::Status again;
  ASSERT_TRUE(WaitForState(svc::State::Stopped, &again));
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  Install();
  ASSERT_TRUE(manager_->Start(kName));
  svc::Status status;
  ASSERT_TRUE(WaitForState(svc::State::Running, &status));
  ASSERT_TRUE(manager_->Delete(kName));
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
    ASSERT_TRUE(manager_->Delete(kName));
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
  unsetenv("THT_SERVICE_NAME");
}

}  // namespace
