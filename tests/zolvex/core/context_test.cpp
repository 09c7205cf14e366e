/*
 * Exercises the library context and the logging it sets up: release functions registered per
 * object, the status and text of each argument fault, the log level read from a settings value,
 * the line pattern, the file logger, and the log helpers RepeatThrottle and escape_non_text. The
 * fixture points the library logger at an in-memory stream, so each test reads back what was
 * written through Lines() and Logged(). reset_for_testing runs both before installing that logger
 * and in TearDown, so no test inherits another's logger or level. The RepeatThrottle tests use a
 * clock lambda that returns a local time point, so time moves only when the test advances it.
 */
#include "zolvex/core/context.h"

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "registry_root.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  // The reset comes first so that the capture logger is what stays installed for the test.
  void SetUp() override {
    log::reset_for_testing();
    // Every line the library writes lands in stream_; the logger name "capture" is what the
    // pattern test expects in its second bracket.
    capture_ = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    log::set_logger_for_testing(capture_);
  }
  void TearDown() override { log::reset_for_testing(); }

  // Splits on '\n' only, so a line ended by CRLF keeps its '\r'; that is why the destruction check
  // expects a trailing \r.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // Searches the whole captured text, not one line; tests clear stream_ first to look only at
  // their own output.
  bool Logged(const std::string& text) const { return stream_.str().find(text) != std::string::npos; }

  // Root under which settings are written with Set and log files are created; cases clear settings
  // with remove_all on its path().
  TempRegistryRoot registry_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> capture_;
};

// Leftover release functions run when the context goes out of scope at the end of the inner block,
// ordered by object address; the array's elements give four ascending addresses.
TEST_F(ContextTest, ReleasesLeftoversInAscendingAddressOrder) {
  char objects[4];
  std::vector<std::uint64_t> released;
  auto record = [&](std::uint64_t address) { released.push_back(address); };
  {
    auto context = Context::create_context("/res");
    EXPECT_EQ(context->get_resources_path(), "/res");
    // Registered out of order; object 2 twice: only its second function runs.
    context->add(&objects[2], [&](std::uint64_t) { FAIL() << "replaced function ran"; });
    context->add(&objects[0], record);
    context->add(&objects[2], record);
    context->add(&objects[1], record);
    context->add(&objects[3], record);
    // remove drops the entry without calling its function, so address 3 never appears in released;
    // the second remove finds nothing and throws.
    context->remove(&objects[3]);
    EXPECT_THROW(context->remove(&objects[3]), ZvException);
  }
  // Each release function receives the object's address as an integer, the value this
  // reinterpret_cast yields, so the expected list is objects 0, 1, 2 in ascending order.
  const auto address = [&](int i) { return reinterpret_cast<std::uint64_t>(&objects[i]); };
  EXPECT_EQ(released, (std::vector<std::uint64_t>{address(0), address(1), address(2)}));
  // The destruction message is written after all release functions, so it is the last captured
  // line.
  const std::string last = Lines().back();
  EXPECT_TRUE(last.ends_with("] Zolvex Context is destroyed.\r")) << last;
}

TEST_F(ContextTest, ArgumentFaultsCarryTheirStatus) {
  auto context = Context::create_context("");
  int object = 0;
  // Returns the thrown ZvException's status and what(), or SUCCESS with empty text when the call
  // does not throw, so a missing throw shows up as a mismatch.
  const auto status = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const ZvException& e) {
      return std::make_pair(e.status(), std::string(e.what()));
    }
    return std::make_pair(ZV_STATUS_SUCCESS, std::string());
  };
  using R = std::pair<ZvStatus_enum, std::string>;
  // add reports a null object as "nullptr" while remove says "NULL"; the texts differ and are
  // compared exactly.
  EXPECT_EQ(status([&] { context->add(nullptr, [](std::uint64_t) {}); }),
            R(ZV_STATUS_INVALID_OBJECT, "Invalid object (nullptr)."));
  EXPECT_EQ(status([&] { context->add(&object, nullptr); }),
            R(ZV_STATUS_INVALID_ARGUMENT, "Invalid release function."));
  EXPECT_EQ(status([&] { context->remove(nullptr); }), R(ZV_STATUS_INVALID_OBJECT, "Invalid object (NULL)."));
  EXPECT_EQ(status([&] { context->remove(&object); }),
            R(ZV_STATUS_INVALID_ARGUMENT, "Object does not exist in context"));
  EXPECT_EQ(status([&] { context->set_logger_file(nullptr); }),
            R(ZV_STATUS_INVALID_ARGUMENT, "Invalid logger file path."));
  // The integer form names the same entry as the pointer.
  context->add(reinterpret_cast<std::uint64_t>(&object), [](std::uint64_t) {});
  // The entry added through the integer overload is found by the pointer overload; if they keyed
  // differently this remove would throw.
  context->remove(&object);
}

// A release function that throws ends the walk: object 2's function never runs and the destruction
// message is not written, yet nothing leaves the destructor, whatever the type thrown. The logged
// text is what() for ZvException and std::exception, and "Unknown exception" for anything else.
TEST_F(ContextTest, AFailingReleaseStopsTheWalkWithoutEscaping) {
  struct Case {
    std::function<void()> raise;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {[] { throw ZvException("release failed", ZV_STATUS_FAILURE); }, "release failed"},
      {[] { throw std::runtime_error("std failure"); }, "std failure"},
      {[] { throw 7; }, "Unknown exception"},
  };
  for (const auto& c : cases) {
    // Cleared per case so Logged sees only this case's output, in particular the absence of the
    // destruction message.
    stream_.str("");
    char objects[3];
    std::vector<int> released;
    {
      auto context = Context::create_context("");
      context->add(&objects[0], [&](std::uint64_t) { released.push_back(0); });
      context->add(&objects[1], [&](std::uint64_t) { c.raise(); });
      context->add(&objects[2], [&](std::uint64_t) { released.push_back(2); });
    }
    EXPECT_EQ(released, std::vector<int>{0});
    EXPECT_TRUE(Logged(c.logged)) << stream_.str();
    EXPECT_FALSE(Logged("Zolvex Context is destroyed."));
  }
}

// Each release function removes its own entry while the context is being destroyed; both still run
// once and destruction completes with its message.
TEST_F(ContextTest, ReleaseFunctionsMayUnregisterThemselves) {
  char objects[2];
  int released = 0;
  {
    auto context = Context::create_context("");
    // Plain pointer to the context, captured by value into each release function and used from
    // inside the destructor's walk.
    Context* raw = context.get();
    for (auto& object : objects) {
      context->add(&object, [&, raw](std::uint64_t address) {
        raw->remove(address);
        ++released;
      });
    }
  }
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(Logged("Zolvex Context is destroyed."));
}

// create_context reads ACTIVE_LOG under SOFTWARE/Zolvex/log_level, sets the library's level from
// it and logs the result. Matching is case-sensitive and exact apart from a trailing newline:
// "error" and "ERRORS" fall back to INFO, while "DEBUG\n" is accepted. An empty or missing value
// also gives INFO.
TEST_F(ContextTest, ActiveLogValueSelectsTheLevel) {
  struct Case {
    const char* value;  // null: no value
    spdlog::level::level_enum level;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ERROR", spdlog::level::err, "Log level is set to ERROR"},
      {"error", spdlog::level::info, "Log level is set to INFO"},
      {"TRACE", spdlog::level::trace, "Log level is set to TRACE"},
      {"WARNING", spdlog::level::warn, "Log level is set to WARNING"},
      {"DEBUG\n", spdlog::level::debug, "Log level is set to DEBUG"},
      {"", spdlog::level::info, "Log level is set to INFO"},
      {"ERRORS", spdlog::level::info, "Log level is set to INFO"},
      {nullptr, spdlog::level::info, "Log level is set to INFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    // Reset before each case so the level left by the previous case does not hide this case's
    // line.
    log::set_level(spdlog::level::info);
    // Removing the whole SOFTWARE tree makes the null case a truly missing value rather than a
    // leftover from the previous case.
    std::filesystem::remove_all(registry_.path() / "SOFTWARE");
    if (c.value) {
      registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", c.value);
    }
    stream_.str("");
    Context::create_context("");
    EXPECT_EQ(log::level(), c.level);
    EXPECT_TRUE(Logged(c.line)) << stream_.str();
  }
  // The line goes out at the level in force before the change.
  registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", "ERROR");
  // Leaves the library at ERROR, so the next create_context's INFO announcement is filtered out
  // even though the level becomes INFO.
  Context::create_context("");
  std::filesystem::remove_all(registry_.path() / "SOFTWARE");
  stream_.str("");
  Context::create_context("");
  EXPECT_EQ(log::level(), spdlog::level::info);
  EXPECT_FALSE(Logged("Log level is set to INFO"));
}

// SPDLOG_LEVEL sets the host's loggers, never the library's: without the
// setting the library logs at info whatever the variable says.
TEST_F(ContextTest, SpdlogLevelLeavesTheLibraryAtItsSettingsLevel) {
  struct Case {
    const char* env;      // null: unset
    const char* setting;  // null: no value
    spdlog::level::level_enum level;
    const char* line;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, spdlog::level::info, "Log level is set to INFO"},
      {"warn", nullptr, spdlog::level::info, "Log level is set to INFO"},
      {"off,THT-Engine=info", nullptr, spdlog::level::info, "Log level is set to INFO"},
      {"trace", nullptr, spdlog::level::info, "Log level is set to INFO"},
      {"warn", "DEBUG", spdlog::level::debug, "Log level is set to DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + ", " + (c.setting ? c.setting : "(no setting)"));
    // The third argument 1 makes setenv overwrite a value left by the previous case.
    if (c.env) {
      ::setenv("SPDLOG_LEVEL", c.env, 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    std::filesystem::remove_all(registry_.path() / "SOFTWARE");
    if (c.setting) {
      registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", c.setting);
    }
    // Set after the settings are written and before the context is created, so every case starts
    // from the same level.
    log::set_level(spdlog::level::info);
    stream_.str("");
    Context::create_context("");
    EXPECT_EQ(log::level(), c.level);
    EXPECT_TRUE(Logged(c.line)) << stream_.str();
  }
  ::unsetenv("SPDLOG_LEVEL");
}

// The regex must match the entire stream, so exactly one line was written after clearing: a time
// with its UTC offset, the logger name, the level tag "---W---", the thread id, the formatted
// message, then CRLF.
TEST_F(ContextTest, LinesFollowThePatternAndEndInCrLf) {
  auto context = Context::create_context("");
  stream_.str("");
  log::warn("hello {}", 42);
  const std::regex line(R"(\[\d\d:\d\d:\d\d [+-]\d\d:\d\d\] \[capture\] \[---W---\] \[thread \d+\] hello 42\r\n)");
  EXPECT_TRUE(std::regex_match(stream_.str(), line)) << stream_.str();
}

// The file logger appends to an existing file and, named zolvex_logger, becomes the library
// logger. A second file logger from another context fails with a std::exception that is not a
// ZvException, creates no file, and leaves the first in place, so "second 2" still reaches the
// first file.
TEST_F(ContextTest, FileLoggerAppendsAndCannotBeCreatedTwice) {
  const auto dir = registry_.path() / "logs" / "nested";
  const auto file = dir / "zolvexLog.txt";
  std::filesystem::create_directories(dir);
  // Existing content that must survive at the start of the file.
  std::ofstream(file) << "earlier line\n";

  auto context = Context::create_context("");
  context->set_logger_file(file.c_str());
  log::info("first {}", 1);
  EXPECT_EQ(log::logger()->name(), "zolvex_logger");

  auto other = Context::create_context("");
  const auto second = registry_.path() / "second.txt";
  try {
    other->set_logger_file(second.c_str());
    FAIL() << "second file logger accepted";
  } catch (const ZvException&) {
    FAIL() << "a logging failure is not a ZvException";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "logger with name 'zolvex_logger' already exists");
  }
  log::info("second {}", 2);

  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 matches only at the start, so this checks the file still begins with the
  // earlier line.
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  EXPECT_NE(content.find("] [zolvex_logger] [---I---] [thread "), std::string::npos) << content;
  EXPECT_NE(content.find("first 1\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("second 2\r\n"), std::string::npos) << content;
  EXPECT_FALSE(std::filesystem::exists(second));
}

// set_logger_file creates the missing "new/folder" directories before the first line is written.
TEST_F(ContextTest, FileLoggerCreatesAMissingFolder) {
  const auto file = registry_.path() / "new" / "folder" / "log.txt";
  Context::create_context("")->set_logger_file(file.c_str());
  log::error("into a new folder");
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The library must leave the host's loggers alone: level, pattern, default
// logger and registry.
TEST_F(ContextTest, HostLoggersAreUntouched) {
  std::ostringstream hostStream;
  auto host = std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::ostream_sink_mt>(hostStream));
  host->set_pattern("%v");
  host->set_level(spdlog::level::warn);
  spdlog::register_logger(host);
  auto previousDefault = spdlog::default_logger();
  spdlog::set_default_logger(host);

  // TRACE applies to the library logger only; the host logger must stay at warn.
  registry_.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", "TRACE");
  auto context = Context::create_context("");
  context->set_logger_file((registry_.path() / "lib.txt").c_str());
  log::error("library line");

  EXPECT_EQ(spdlog::default_logger(), host);
  EXPECT_EQ(host->level(), spdlog::level::warn);
  // spdlog's global registry holds no logger under the library's file logger name.
  EXPECT_EQ(spdlog::get("zolvex_logger"), nullptr);
  host->warn("host line");
  // The host's "%v" pattern and the sink's "\n" ending are intact; the library's CRLF pattern did
  // not spread to it.
  EXPECT_EQ(hostStream.str(), "host line\n");

  // Restores the previous default and drops host so later tests start from the state before this
  // one.
  spdlog::set_default_logger(previousDefault);
  spdlog::drop("host");
}

// A failure that comes on every call (a camera gone while its reader loops)
// is let through once, then once per interval with how often it came
// meanwhile; another text has its own turn.
TEST(RepeatThrottle, LetsARepeatedTextThroughOnceAnIntervalWithItsCount) {
  std::chrono::steady_clock::time_point now{};
  // The clock lambda reads now by reference, so advancing now is the only way time passes for the
  // throttle.
  log::RepeatThrottle throttle(std::chrono::seconds(1), [&] { return now; });
  // The first occurrence of a text passes unchanged; admit yields a value that tests false when
  // the call is held back.
  EXPECT_EQ(throttle.admit("camera gone"), "camera gone");
  for (int i = 0; i < 1000; ++i) {  // half a second of calls
    now += std::chrono::microseconds(500);
    EXPECT_FALSE(throttle.admit("camera gone"));
  }
  // A different text is not held by the first text's interval.
  EXPECT_EQ(throttle.admit("no face"), "no face");
  now += std::chrono::milliseconds(500);
  // 1000 calls of 0.5 ms plus 500 ms make one second since "camera gone" was written, so it is
  // due; the count is the 1000 calls held meanwhile.
  EXPECT_EQ(throttle.admit("camera gone"), "camera gone (1000 more since it was last written)");
  EXPECT_FALSE(throttle.admit("camera gone"));
  now += std::chrono::seconds(5);
  // Only the one call just before was held since the last line, so the count is 1.
  EXPECT_EQ(throttle.admit("camera gone"), "camera gone (1 more since it was last written)");
}

using Lines = std::vector<log::RepeatThrottle::Line>;
// Shorthand for an error-level line with the given text.
log::RepeatThrottle::Line err(const std::string& text) { return {spdlog::level::err, text}; }

// The same text from two functions is two failures; a function that changes
// its reason writes the new one at once, and going back to the first reason
// is a change too, but only a few changes a second are written at once.
TEST(RepeatThrottle, ScopesCountApartAndAChangeOfReasonIsWrittenAtOnce) {
  std::chrono::steady_clock::time_point now{};
  log::RepeatThrottle throttle(std::chrono::seconds(1), [&] { return now; });
  // Scopes "f" and "g" count apart, so the same text is written once for each.
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{err("gone")});
  EXPECT_EQ(throttle.failed("g", spdlog::level::err, "gone"), Lines{err("gone")});
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{});
  // A new reason in scope f is written at once.
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "no face"), Lines{err("no face")});
  // Returning to "gone" is a change too, written at once with the one "gone" held two calls
  // before.
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{err("gone (1 more since it was last written)")});
  std::size_t written = 0;
  // Even i gives "no face", odd i gives "gone": 50 of each within 100 ms.
  for (int i = 0; i < 100; ++i) {  // flip-flopping reasons, 100 ms of them
    now += std::chrono::milliseconds(1);
    written += throttle.failed("f", spdlog::level::err, i % 2 == 0 ? "no face" : "gone").size();
  }
  EXPECT_EQ(written, 0u);  // three lines at once this interval already
  now += std::chrono::seconds(1);
  // After a second both held reasons are due. The current "gone" call is written at its own level,
  // warn, carrying the 50 held; "no face" keeps the error level it was held at and is marked as
  // stopped because this call is not "no face".
  EXPECT_EQ(throttle.failed("f", spdlog::level::warn, "gone"),
            (Lines{{spdlog::level::warn, "gone (50 more since it was last written)"},
                   err("no face (50 more since it was last written, then it stopped)")}));
}

// A success ends a run: the next failure is written at once, and what was
// held is written once due, by the next call whatever its outcome, or by
// drain(); nothing is counted twice.
TEST(RepeatThrottle, AFailureAfterASuccessIsWrittenAtOnceAndNoCountIsLost) {
  std::chrono::steady_clock::time_point now{};
  log::RepeatThrottle throttle(std::chrono::seconds(1), [&] { return now; });
  // quiet() is true while nothing is held.
  EXPECT_TRUE(throttle.quiet());
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{err("gone")});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{});
  // Three calls are held after the first written line.
  EXPECT_FALSE(throttle.quiet());
  now += std::chrono::milliseconds(500);
  // Only 500 ms since the line, so the count stays held; a success in scope g leaves f's count
  // alone.
  EXPECT_EQ(throttle.succeeded("f"), Lines{});  // not due yet
  EXPECT_EQ(throttle.succeeded("g"), Lines{});
  // The success ended f's run, so this failure is written at once and carries the 3 held from
  // before.
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{err("gone (3 more since it was last written)")});
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{});
  EXPECT_EQ(throttle.failed("f", spdlog::level::err, "gone"), Lines{});
  // Holds the 2 failures above; not yet due.
  EXPECT_EQ(throttle.succeeded("f"), Lines{});
  now += std::chrono::seconds(1);
  // Due after a second: the success flushes the held count, marked as stopped since the run has
  // ended.
  EXPECT_EQ(throttle.succeeded("f"), Lines{err("gone (2 more since it was last written, then it stopped)")});
  EXPECT_EQ(throttle.succeeded("f"), Lines{});
  EXPECT_TRUE(throttle.quiet());

  EXPECT_EQ(throttle.failed("h", spdlog::level::info, "off the line"), (Lines{{spdlog::level::info, "off the line"}}));
  EXPECT_EQ(throttle.failed("h", spdlog::level::info, "off the line"), Lines{});
  // drain writes what is held without waiting for the interval; time has not moved since the last
  // line.
  EXPECT_EQ(throttle.drain(), (Lines{{spdlog::level::info, "off the line (1 more since it was last written, then it stopped)"}}));
  // drain leaves nothing held, so a second call yields no lines.
  EXPECT_EQ(throttle.drain(), Lines{});
}

// A failure whose text carries values that change from call to call (a
// distance, a position) is one failure under its key; its lines show the
// latest text.
TEST(RepeatThrottle, AKeyNamesAFailureWhoseTextCarriesChangingValues) {
  std::chrono::steady_clock::time_point now{};
  log::RepeatThrottle throttle(std::chrono::seconds(1), [&] { return now; });
  const auto warn = [](const std::string& text) { return log::RepeatThrottle::Line{spdlog::level::warn, text}; };
  // The fourth argument is the key; texts differing only in their values count as one failure.
  EXPECT_EQ(throttle.failed("v", spdlog::level::warn, "too far : 1", "too far"), Lines{warn("too far : 1")});
  EXPECT_EQ(throttle.failed("v", spdlog::level::warn, "too far : 2", "too far"), Lines{});
  EXPECT_EQ(throttle.failed("v", spdlog::level::warn, "too far : 3", "too far"), Lines{});
  now += std::chrono::seconds(1);
  // Due after a second: the line shows the latest text, 4, and counts calls 2 and 3.
  EXPECT_EQ(throttle.failed("v", spdlog::level::warn, "too far : 4", "too far"),
            Lines{warn("too far : 4 (2 more since it was last written)")});
  EXPECT_EQ(throttle.failed("v", spdlog::level::warn, "too far : 5", "too far"), Lines{});
  // drain shows the latest held text, 5, with its one held occurrence.
  EXPECT_EQ(throttle.drain(), Lines{warn("too far : 5 (1 more since it was last written, then it stopped)")});
}

// Occurrences a throttled line stands for: itself and the ones it counts.
std::uint64_t occurrences(const std::string& line) {
  static const std::regex counted(R"(.* \((\d+) more since it was last written(, then it stopped)?\)$)");
  std::smatch match;
  if (!std::regex_match(line, match, counted)) return 1;
  // A plain line stands for 1. "gone (3 more since it was last written)" stands for 4: the 3 held
  // plus the call that wrote it. A line ending ", then it stopped" was flushed without a failure
  // of its own, so "(2 more ..., then it stopped)" stands for 2.
  return std::stoull(match[1]) + (match[2].matched ? 0 : 1);
}

// Calls at 1 kHz for 10 s in the patterns a host makes: in every second a
// few lines at most, and every failure counted once in the lines.
TEST(RepeatThrottle, AnyPatternOfCallsWritesAFewLinesASecondAndCountsEveryFailure) {
  struct Case {
    const char* name;
    std::function<const char*(int)> outcome;  // the failure of call i, or null
  };
  const Case cases[] = {
      {"one reason", [](int) { return "gone"; }},
      {"two reasons in turn", [](int i) { return i % 2 == 0 ? "gone" : "no face"; }},
      {"failures between successes", [](int i) { return i % 2 == 0 ? "gone" : nullptr; }},
      {"bursts of three reasons", [](int i) { return i % 300 < 100 ? "a" : i % 300 < 200 ? "b" : i % 7 == 0 ? nullptr : "c"; }},
      {"a failure every 700 ms", [](int i) { return i % 700 == 0 ? "rare" : nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    log::RepeatThrottle throttle(std::chrono::seconds(1), [&] { return now; });
    std::uint64_t failures = 0;
    std::uint64_t counted = 0;
    std::size_t busiestSecond = 0;
    std::size_t thisSecond = 0;
    // 10000 calls one millisecond apart span 10 seconds; each multiple of 1000 starts a new
    // second.
    for (int i = 0; i < 10000; ++i) {
      if (i % 1000 == 0) {
        // Keeps the finished second's line count before the counter restarts.
        busiestSecond = std::max(busiestSecond, thisSecond);
        thisSecond = 0;
      }
      const char* failure = c.outcome(i);
      const Lines lines = failure != nullptr ? throttle.failed("f", spdlog::level::err, failure) : throttle.succeeded("f");
      failures += failure != nullptr ? 1 : 0;
      thisSecond += lines.size();
      for (const auto& line : lines) counted += occurrences(line.text);
      now += std::chrono::milliseconds(1);
    }
    // The tenth second ends with the loop and has not been folded in yet.
    busiestSecond = std::max(busiestSecond, thisSecond);
    // Whatever is still held at the end must be counted too, or failures would exceed counted.
    for (const auto& line : throttle.drain()) counted += occurrences(line.text);
    // No second may carry more than 6 lines, in any of the patterns.
    EXPECT_LE(busiestSecond, 6u);
    EXPECT_EQ(counted, failures);
  }
}

// Bytes that are not text come out as \xHH; text, UTF-8 included, as it is.
TEST(EscapeNonText, KeepsTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The third case passes its length, 23, explicitly so the embedded NUL byte stays in the string.
  // Cut, overlong, surrogate and out-of-range sequences are each escaped byte by byte, while
  // well-formed multibyte sequences and tab, CR and LF are kept.
  const Case cases[] = {
      {"plain text, tab\tand\r\nline ends", "plain text, tab\tand\r\nline ends"},
      {"caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x99\x82"},
      {std::string("nul \0 bel \x07 esc \x1B del \x7F", 23), "nul \\x00 bel \\x07 esc \\x1B del \\x7F"},
      {"\xFF\xFE bytes", "\\xFF\\xFE bytes"},
      {"lone \x80 continuation", "lone \\x80 continuation"},
      {"cut \xE4\xBD", "cut \\xE4\\xBD"},
      {"overlong \xC0\xAF and \xE0\x80\xAF", "overlong \\xC0\\xAF and \\xE0\\x80\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::escape_non_text(c.in), c.out);
  }
}

// The bare "%v" pattern with a "\n" ending makes the whole line comparable; the length 6 keeps
// every byte, and only the well-formed two-byte sequence at the end comes through unescaped.
TEST_F(ContextTest, LogLinesEscapeBytesThatAreNotText) {
  log::set_pattern("%v", "\n");
  log::error("last read: '{}'", std::string("\x9C\x01ok\xC3\xA9", 6));
  EXPECT_EQ(Lines(), std::vector<std::string>{"last read: '\\x9C\\x01ok\xC3\xA9'"});
}

}  // namespace
}  // namespace zolvex
