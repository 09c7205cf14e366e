// The usage examples libzolvex.so exports, run through the shared library:
// they find the library's resources beside it on their own. Each test runs
// in a process of its own, so each may set the library's log file.

#include <zolvex/zolvex.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/tempDir.h"
#include "zolvex/core/registry_root.h"

namespace zolvex {
namespace {

class UsageExamplesTest : public ::testing::Test {
 protected:
  UsageExamplesTest() {
    registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", "INFO");
    context_.set_logger_file(log_path().c_str());
  }
  std::filesystem::path log_path() const { return dir_.path() / "zolvexLog.txt"; }
  std::string log() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempRegistryRoot registry_;
  tarsin::testing::TempDir dir_{"zolvex-examples"};
  ZolvexContext context_;
};

// An empty frame has no face: each example logs the getter's answer and
// succeeds. A failure would mean the resources were not found.
TEST_F(UsageExamplesTest, DetectorExamplesRunOnTheLibrarysOwnResources) {
  const struct {
    const char* name;
    int (*run)();
  } examples[] = {{"head_pose_detector_example", head_pose_detector_example},
                  {"blink_detector_example", blink_detector_example},
                  {"pupil_detector_example", pupil_detector_example}};
  for (const auto& example : examples) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(example.run(), 0) << log();
    EXPECT_NE(log().find(std::string(example.name) + ": Failed to"), std::string::npos) << log();
  }
  EXPECT_EQ(log().find("failed"), std::string::npos) << log();
}

TEST_F(UsageExamplesTest, CalibratorExampleWithoutACameraFailsCleanly) {
  if (std::filesystem::exists("/dev/video0")) {
    GTEST_SKIP() << "a camera is attached: the example would calibrate on it";
  }
  EXPECT_EQ(calibrator_example(), 1);
  // Everything up to the camera was built from the library's resources.
  EXPECT_NE(log().find("calibrator_example failed with status 6: Camera 0 cannot be opened"), std::string::npos)
      << log();
}

}  // namespace
}  // namespace zolvex
