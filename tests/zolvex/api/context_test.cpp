// ZolvexContext and the library's log file. The file logger can be set once
// per process; every test here runs in a process of its own.

#include <zolvex/context.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "api_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/registry_root.h"
#include <zolvex/face_detector.h>

namespace zolvex {
namespace {

using testing::thrown_by;

// Binary mode keeps the "\r\n" line ends the checks look for; a file that cannot be opened yields
// an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ContextTest : public ::testing::Test {
 protected:
  // Sets the trace level in the fixture constructor, before any context in a test body reads it,
  // so constructor and setter trace lines reach the log.
  ContextTest() { registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", "TRACE"); }

  TempRegistryRoot registry_;
  tarsin::testing::TempDir dir_{"zolvex-context"};
};

TEST_F(ContextTest, NullLogPath) {
  ZolvexContext context;
  const auto t = thrown_by([&] { context.set_logger_file(nullptr); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  // A null path is refused with INVALID_ARGUMENT and no logger is set.
  EXPECT_EQ(t.message, "Failed to set logger with status: Invalid logger file path.");
}

TEST_F(ContextTest, LaterLinesAreAppendedToTheLogFile) {
  const auto path = dir_.path() / "zolvexLog.txt";
  // The earlier content must remain at the start, so the logger appends to the file rather than
  // truncating it.
  std::ofstream(path) << "earlier\n";
  ZolvexContext context;
  context.set_logger_file(path.c_str());
  {
    FaceDetectorConfig config;
    // The config's constructor and setter each write a trace line ending in "\r\n".
    config.set_max_num_of_faces(2);
  }
  const std::string log = read_file(path);
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << log;
  EXPECT_NE(log.find("FaceDetectorConfig::FaceDetectorConfig\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FaceDetectorConfig::set_max_num_of_faces\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zolvex_logger]"), std::string::npos) << log;
}

TEST_F(ContextTest, SecondLogFileFailsAndTheFirstStays) {
  const auto first = dir_.path() / "first.txt";
  const auto second = dir_.path() / "second.txt";
  ZolvexContext context;
  context.set_logger_file(first.c_str());
  ZolvexContext other;
  // The file logger can be set only once per process, so a second context fails with
  // ZV_STATUS_FAILURE and lines keep going to the first file.
  const auto t = thrown_by([&] { other.set_logger_file(second.c_str()); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message.rfind("Failed to set logger with status: ", 0), 0u) << t.message;
  { FaceDetectorConfig config; }
  // second.txt may never be created; read_file then returns empty and the search still fails to
  // match.
  EXPECT_EQ(read_file(second).find("FaceDetectorConfig"), std::string::npos);
  const std::string log = read_file(first);
  EXPECT_NE(log.find("ZolvexContext::set_logger_file"), std::string::npos) << log;
  EXPECT_NE(log.rfind("FaceDetectorConfig::FaceDetectorConfig"), std::string::npos) << log;
}

TEST_F(ContextTest, MoveRules) {
  const auto path = dir_.path() / "moves.txt";
  ZolvexContext context;
  context.set_logger_file(path.c_str());
  ZolvexContext moved(std::move(context));
  // A moved-from context refuses calls with INVALID_OBJECT.
  EXPECT_EQ(thrown_by([&] { context.set_logger_file(path.c_str()); }).status, ZV_STATUS_INVALID_OBJECT);
  ZolvexContext& alias = moved;
  // Moves an object into itself through a reference, then assigns into the moved-from context,
  // which must accept being a target again.
  moved = std::move(alias);
  context = std::move(moved);
  const std::string log = read_file(path);
  EXPECT_NE(log.find("ZolvexContext::ZolvexContext(ZolvexContext&& other)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ZolvexContext::operator=\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zolvex
