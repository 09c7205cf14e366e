// The service program as an installed service, end to end: install, start,
// a client's hello, stop, deinstall, in temporary state and program-data
// folders inside a private network namespace.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headTracking/service/server/serviceClient.h"
#include "support/tempDir.h"

namespace tarsin::head::service {
namespace {

using ::testing::HasSubstr;

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { TARSIN_REQUIRE_NETNS(); }

  std::pair<int, std::string> Run(const std::string& command) {
    return testing::RunServiceCommand(folder_.path(), programData_, command);
  }

  tarsin::testing::TempDir folder_{"lifecycle"};
  // Declared after folder_, so folder_ is built first and this path can join onto it; swapping the
  // two members would read folder_ before it is constructed.
  std::filesystem::path programData_ = folder_ / "programData";
};

TEST_F(ServiceLifecycleTest, InstallStartHelloStopDeinstall) {
  // Each step uses EXPECT rather than ASSERT, so a failed step still lets the later ones run and
  // report, and deinstall is still attempted.
  auto [code, output] = Run("install");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Service has been created"));

  std::tie(code, output) = Run("start");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Service start pending...\nService started successfully.\n"));

  // Endpoints come only from discovery, and this assertion requires that it yields a value. The
  // hello below uses endpoints->control, which only the started service can answer.
  const auto endpoints = testing::Discover();
  ASSERT_TRUE(endpoints) << "the running service answers over mDNS";
  zmq::context_t context;
  const auto hello = testing::Hello(context, endpoints->control);
  EXPECT_EQ(hello.version(), "0.6.74");
  EXPECT_EQ(hello.supportedfacedetectorbackends(), 3u);

  std::tie(code, output) = Run("stop");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Service stopped successfully\n"));

  std::tie(code, output) = Run("deinstall");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Service has been uninstalled"));

  // The service's logs land under the program-data folder that Run passes to the command, in
  // Tarsin/headTrackingService.
  const auto logs = programData_ / "Tarsin" / "headTrackingService";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  int files = 0;
  std::string log;
  // Only the last file read stays in log. With the count checked to be exactly 1 below, that is
  // the single log of the whole install-to-deinstall run.
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    ++files;
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    log = content.str();
  }
  EXPECT_EQ(files, 1);
  EXPECT_THAT(log, HasSubstr("[ServiceController] Run"));
  EXPECT_THAT(log, HasSubstr("Stop request has been received"));
}

}  // namespace
}  // namespace tarsin::head::service
