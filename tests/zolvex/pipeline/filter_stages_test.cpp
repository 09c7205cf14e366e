/*
 * Tests for the Kalman and low-pass smoothing stages. Each stage smooths a record's estimates, one
 * per source index, against the last record it saw, so it keeps state between apply calls; the
 * tests therefore apply a first record before checking a second. The tests cover the factory
 * argument checks, failure on a missing estimate, the unsupported per-source entry, and the trace
 * log line. They also fix the CSV dump's file name, layout, first-opened folder and locale
 * independence.
 */
#include "zolvex/pipeline/filter_stages.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/tempDir.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {
namespace {

using tarsin::testing::TempDir;

// A record with one source per estimate, where estimate i is set on source i.
std::shared_ptr<DataRecord> record_with(std::uint64_t id, const std::vector<ZvPoint2d_struct>& estimates) {
  auto record = DataRecord::create_data_record(estimates.size(), id);
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    record->set_estimation(estimates[i], static_cast<std::uint32_t>(i));
  }
  return record;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(FilterStages, SmoothTheEstimateFromRecordToRecord) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<SmoothingFilter>()> make;
    ZvPoint2d_struct second;
  };
  const std::vector<Case> cases = {
      {"kalman_filter", [] { return SmoothingFilter::create_kalman_filter(5.0, 100.0); },
       {100.0 + 10.0 * 6.0 / 106.0, 50.0}},
      {"low_pass_filter", [] { return SmoothingFilter::create_low_pass_filter(0.5); }, {105.0, 50.0}},
      {"low_pass_filter", [] { return SmoothingFilter::create_low_pass_filter(1.0); }, {110.0, 50.0}},
  };
  for (const auto& c : cases) {
    auto stage = c.make();
    EXPECT_EQ(stage->get_name(), c.name);
    auto first = record_with(1, {{100.0, 50.0}});
    stage->apply(first);
    // The first record a stage sees passes through unchanged.
    EXPECT_DOUBLE_EQ(first->get_estimation(0).x, 100.0) << c.name;
    EXPECT_DOUBLE_EQ(first->get_estimation(0).y, 50.0) << c.name;
    auto second = record_with(2, {{110.0, 50.0}});
    stage->apply(second);
    EXPECT_NEAR(second->get_estimation(0).x, c.second.x, 1e-12) << c.name;
    EXPECT_NEAR(second->get_estimation(0).y, c.second.y, 1e-12) << c.name;
  }
}

TEST(FilterStages, LowPassStageRefusesAlphaOutsideTheUnitInterval) {
  // 0 and values outside the interval are refused, while 1.0 is accepted above.
  for (double alpha : {0.0, 1.5, -1.0}) {
    try {
      SmoothingFilter::create_low_pass_filter(alpha);
      ADD_FAILURE() << alpha;
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(e.what(), "Invalid smoothing parameter. alpha should be in (0.0., 1.0]");
    }
  }
}

TEST(FilterStages, MissingEstimateFailsAfterTheEarlierIndicesWereFiltered) {
  for (auto stage : {SmoothingFilter::create_kalman_filter(5.0, 100.0), SmoothingFilter::create_low_pass_filter(0.5)}) {
    stage->apply(record_with(1, {{100.0, 50.0}}));
    // Two sources, with an estimate only for source 0.
    auto record = DataRecord::create_data_record(2, 2);
    record->set_estimation({110.0, 50.0}, 0);
    try {
      stage->apply(record);
      ADD_FAILURE() << stage->get_name();
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
      EXPECT_STREQ(e.what(), "Invalid face index");
    }
    // Source 0 was already smoothed below 110 before the missing estimate on source 1 threw.
    EXPECT_LT(record->get_estimation(0).x, 110.0) << stage->get_name();
  }
}

TEST(FilterStages, ApplyOnSourceIsNotImplemented) {
  auto stage = SmoothingFilter::create_kalman_filter(5.0, 100.0);
  try {
    stage->apply_on_source(record_with(1, {{1.0, 2.0}}), 0);
    ADD_FAILURE();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_NOT_SUPPORTED);
  }
}

TEST(FilterStages, DumpGoesToTheFirstFolderThatCouldBeOpened) {
  TempDir a("dump-a");
  TempDir b("dump-b");
  auto stage = SmoothingFilter::create_kalman_filter(5.0, 100.0);
  stage->apply(record_with(6, {{100.0, 50.0}}));
  auto record = record_with(7, {{110.0, 50.0}});
  stage->apply(record);

  // A folder that does not exist: no file, no failure, and no stream kept.
  const auto missing = a.path() / "missing";
  // The dump call neither throws nor creates the folder.
  EXPECT_NO_THROW(stage->dump(record, ZV_DEBUG_LEVEL_CSV, missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing));

  stage->dump(record, ZV_DEBUG_LEVEL_CSV, a.path().string());
  // Record 8 was never applied, so its raw values appear, one group of source, x and y per source
  // with a trailing comma. The line goes into a's file even though b is given.
  stage->dump(record_with(8, {{1.5, 2.25}, {3.0, 4.0}}), ZV_DEBUG_LEVEL_CSV, b.path().string());
  EXPECT_EQ(read_lines(a / "kalman_filter.csv"),
            (std::vector<std::string>{"record_id,source_id,x,y", "7,0,100.566,50,", "8,0,1.5,2.25,1,3,4,"}));
  EXPECT_FALSE(std::filesystem::exists(b / "kalman_filter.csv"));
}

TEST(FilterStages, LowPassStageDumpsUnderItsOwnName) {
  TempDir dir("dump-lp");
  auto stage = SmoothingFilter::create_low_pass_filter(0.5);
  stage->dump(record_with(3, {{1.0, 2.0}}), ZV_DEBUG_LEVEL_CSV, dir.path().string());
  // The stage was never applied, so the record's own values are written.
  EXPECT_EQ(read_lines(dir / "low_pass_filter.csv"), (std::vector<std::string>{"record_id,source_id,x,y", "3,0,1,2,"}));
}

// A caller's global locale (decimal comma, digit grouping) must not leak
// into the dump files, which are read back as plain CSV.
TEST(FilterStages, DumpIgnoresTheGlobalLocale) {
  // Uses a decimal comma and a dot as thousands separator every three digits. Under this facet
  // 1234.5 would print as 1.234,5.
  struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale takes ownership of the facet, which is why it is created with new and never deleted
  // here. The previous global locale is restored before the file is checked.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  TempDir dir("dump-locale");
  auto stage = SmoothingFilter::create_low_pass_filter(0.5);
  stage->dump(record_with(1234, {{1234.5, 2.0}}), ZV_DEBUG_LEVEL_CSV, dir.path().string());
  std::locale::global(previous);
  EXPECT_EQ(read_lines(dir / "low_pass_filter.csv"),
            (std::vector<std::string>{"record_id,source_id,x,y", "1234,0,1234.5,2,"}));
}

TEST(FilterStages, KalmanStageLogsItsParametersAtTrace) {
  // Output is captured as level|message at trace level. Only the Kalman factory may log, since
  // low-pass creation must add nothing to the exact string.
  log::reset_for_testing();
  std::ostringstream out;
  auto capture = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log::set_logger_for_testing(capture);
  log::set_level(spdlog::level::trace);
  capture->set_pattern("%l|%v");
  SmoothingFilter::create_kalman_filter(5.0, 100.0);
  SmoothingFilter::create_low_pass_filter(0.5);
  log::reset_for_testing();
  EXPECT_EQ(out.str(), "trace|Kalman filter created with parameters: [Q] 5.000000 [R] 100.000000\n");
}

}  // namespace
}  // namespace zolvex
