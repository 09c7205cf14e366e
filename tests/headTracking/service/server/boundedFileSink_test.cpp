/*
 * Drives BoundedFileSink through a real spdlog logger and reads the file back to check its three
 * limits. The first test checks that the file is truncated at open. Past the first bound only
 * warnings and errors get in, past the second only errors, and each change is announced by one
 * warning line. The second test injects a clock: past the last bound errors come at most one a
 * second, with a count of the dropped ones, until the error reserve is spent.
 */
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

TEST(BoundedFileSinkTest, QuietsThenKeepsOnlyErrorsSayingSoOnce) {
  tarsin::testing::TempDir dir("bounded-sink");
  const auto file = dir / "logs" / "service.txt";
  dir.Write("logs/service.txt", "an earlier run of the same second\n");
  constexpr BoundedFileSink::Limits kLimits{1000, 2000, 1000};
  auto sink = std::make_shared<BoundedFileSink>(file.string(), kLimits);
  spdlog::logger logger("THT-Service", sink);
  logger.set_level(spdlog::level::trace);

  // 200 debug lines plus a warning every fifth round run past 1000 and then 2000 bytes, so both
  // notices must appear.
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
    } else if (line.find("[warning] log file reached 2000 bytes: only errors are written") != std::string::npos) {
      full = i;
    }
  }
  // quiet and full stay 0 when a notice is missing, so these checks catch an absent notice as well
  // as a wrong order.
  ASSERT_GT(quiet, 0u);
  ASSERT_GT(full, quiet);
  for (size_t i = quiet + 1; i < full; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[warning] warning ")) << "line " << i;
  }
  ASSERT_EQ(full, lines.size() - 2) << "only the error after the second notice";
  EXPECT_THAT(lines.back(), HasSubstr("[error] an error past both bounds"));
}

TEST(BoundedFileSinkTest, ErrorsPastTheLastBoundComeOneASecondUpToTheReserve) {
  tarsin::testing::TempDir dir("bounded-sink-reserve");
  const auto file = dir / "service.txt";
  constexpr BoundedFileSink::Limits kLimits{500, 1000, 4000};
  BoundedFileSink::Clock::time_point now{};
  auto sink = std::make_shared<BoundedFileSink>(file.string(), kLimits, [&now] { return now; });
  spdlog::logger logger("THT-Service", sink);
  logger.set_level(spdlog::level::trace);
  // Flushing after each warning keeps file_size current, so the loop stops as soon as fullBytes is
  // reached.
  while (std::filesystem::file_size(file) < kLimits.fullBytes) {
    logger.warn("filling the file up to its last bound");
    logger.flush();
  }
  logger.warn("a warning past the last bound");
  logger.flush();
  const size_t before = ReadLines(file).size();

  // A burst of errors in one second: the first one lands, the count of the
  // rest goes with the next one.
  for (int i = 0; i < 1000; ++i) {
    logger.error("camera failed: attempt {}", i);
  }
  logger.flush();
  auto lines = ReadLines(file);
  ASSERT_LE(lines.size(), before + 2);
  EXPECT_THAT(lines.back(), HasSubstr("[error] camera failed: attempt 0"));
  // 1.5 s later the next error is let through, and the 999 errors dropped in the first second are
  // counted in a line just before it.
  now += std::chrono::milliseconds(1500);
  logger.error("camera failed: the last word");
  logger.flush();
  lines = ReadLines(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("[error] 999 error lines left out"));
  EXPECT_THAT(lines.back(), HasSubstr("[error] camera failed: the last word"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("a warning past the last bound")));
  }

  // An error a second for long enough fills the reserve, and the file stops.
  for (int i = 0; i < 1000; ++i) {
    // Each round advances the clock a full second so every error may land. The file must end
    // within 200 bytes below fullBytes + errorReserveBytes, here between 4800 and 5000 bytes.
    now += std::chrono::seconds(1);
    logger.error("camera failed again: second {}", i);
  }
  logger.flush();
  const auto size = std::filesystem::file_size(file);
  EXPECT_LE(size, kLimits.fullBytes + kLimits.errorReserveBytes);
  EXPECT_GT(size, kLimits.fullBytes + kLimits.errorReserveBytes - 200) << "the reserve was not used";
  now += std::chrono::seconds(1);
  logger.error("camera failed once more");
  logger.flush();
  // Once the reserve is spent, even an error a second later adds no byte.
  EXPECT_EQ(std::filesystem::file_size(file), size);
}

}  // namespace
}  // namespace tarsin::head::service
