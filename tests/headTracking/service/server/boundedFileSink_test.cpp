#include "headTracking/service/server/boundedFileSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/tempDir.h"

namespace tarsin::head::service {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(BoundedFileSinkTest, QuietsThenStopsAtItsBoundsSayingSoOnce) {
  tarsin::testing::TempDir dir("bounded-sink");
  const auto file = dir / "logs" / "service.txt";
  dir.Write("logs/service.txt", "an earlier run of the same second\n");
  constexpr BoundedFileSink::Limits kLimits{1000, 2000};
  auto sink = std::make_shared<BoundedFileSink>(file.string(), kLimits);
  spdlog::logger logger("THT-Service", sink);
  logger.set_level(spdlog::level::trace);

  for (int i = 0; i < 200; ++i) {
    logger.debug("[mdns.service.background] query PTR {}", i);
    if (i % 5 == 0) {
      logger.warn("warning {}", i);
    }
  }
  logger.error("an error past both bounds");
  logger.flush();

  const auto lines = ReadLines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("] [THT-Service] [debug] [mdns.service.background] query PTR 0"))
      << "truncated at open, in the logger's pattern";
  size_t quiet = 0;
  size_t full = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.find("[warning] log file reached 1000 bytes: only warnings and errors") != std::string::npos) {
      quiet = i;
    } else if (line.find("[warning] log file reached 2000 bytes: nothing more is written") != std::string::npos) {
      full = i;
    }
  }
  ASSERT_GT(quiet, 0u);
  ASSERT_GT(full, quiet);
  EXPECT_EQ(full, lines.size() - 1) << "nothing after the second notice";
  for (size_t i = quiet + 1; i < full; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[warning] warning ")) << "line " << i;
  }
  const auto size = std::filesystem::file_size(file);
  EXPECT_GE(size, kLimits.fullBytes);
  EXPECT_LT(size, kLimits.fullBytes + 200) << "at most one line and the notice past the bound";
}

}  // namespace
}  // namespace tarsin::head::service
