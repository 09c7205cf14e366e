/*
 * Checks the text that Exception builds from a message and a SourceLocation, the TARSIN_THROW
 * macro, and the helper that trims a compiler's pretty function name. It also checks the abort
 * path of tarsinAssert and two glm helpers, GetRotationMatFromRodriguesNotation and epsilonEqual.
 * The expected text is the message, then " in ", the function, a space and file:line. The file is
 * named relative to the source tree's root, and "?" stands in for it when it is null.
 */
#include "common/exception.h"

#include <memory>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace tarsin {
namespace {

TEST(Exception, TextNamesTheLocationOnlyWhenAFunctionIsGiven) {
  // A null function drops the whole location, leaving only the message.
  EXPECT_STREQ(Exception("plain", SourceLocation{"a.cpp", 3, nullptr}).what(), "plain");
  EXPECT_STREQ(Exception("boom", SourceLocation{"src/x.cpp", 126, "tarsin::head::ConfigController::CreateConfigService"})
                   .what(),
               "boom in tarsin::head::ConfigController::CreateConfigService src/x.cpp:126");
  EXPECT_STREQ(Exception("only a message").what(), "only a message");
  // A null file must not break construction.
  EXPECT_STREQ(Exception("m", SourceLocation{nullptr, 1, "f"}).what(), "m in f ?:1");
}

TEST(Exception, SourceFilesAreNamedFromTheSourceTreesRoot) {
  // However the build named this file (absolute, or relative to the build
  // folder through the compiler cache), the message names it from the root.
  EXPECT_STREQ(Exception("m", SourceLocation{__FILE__, 5, "f"}).what(), "m in f tests/common/exception_test.cpp:5");
  // Only the file part is checked, since the macro supplies whatever line it is written on.
  const std::string text = Exception("m", TARSIN_SOURCE_LOCATION).what();
  EXPECT_NE(text.find(" tests/common/exception_test.cpp:"), std::string::npos) << text;
}

// The copy must own its text: what() is read after the original is destroyed, so a pointer into
// the original's storage would dangle.
TEST(Exception, CopyKeepsTheTextAfterTheOriginalIsGone) {
  auto original = std::make_unique<Exception>("gone", SourceLocation{"f.cpp", 7, "ns::F"});
  Exception copy(*original);
  original.reset();
  EXPECT_STREQ(copy.what(), "gone in ns::F f.cpp:7");
}

struct Thrower {
  [[noreturn]] static void Throw() { TARSIN_THROW(Exception, "thrown"); }
};

TEST(Exception, ThrowMacroFillsTheQualifiedFunctionName) {
  try {
    Thrower::Throw();
  } catch (const Exception& e) {
    const std::string text = e.what();
    // The anonymous namespace appears as {anonymous}. The space right after Throw shows that the
    // argument list was cut before the location was added.
    EXPECT_EQ(text.rfind("thrown in tarsin::{anonymous}::Thrower::Throw ", 0), 0u) << text;
    EXPECT_NE(text.find("exception_test.cpp:"), std::string::npos) << text;
  }
}

// Trimming must skip template arguments and the parentheses that belong to operator(). In "void
// ns::L::operator()(int)" the argument list starts only at the second "(".
TEST(Exception, QualifiedFunctionNameTrimsReturnTypeAndArguments) {
  struct Case {
    const char* pretty;
    const char* expected;
  } cases[] = {
      {"void tarsin::head::ConfigController::CreateConfigService()", "tarsin::head::ConfigController::CreateConfigService"},
      {"int f(int, char)", "f"},
      {"std::vector<int> ns::C<std::map<int, int> >::g(int) const", "ns::C<std::map<int, int> >::g"},
      {"ns::Ctor::Ctor(int)", "ns::Ctor::Ctor"},
      {"void ns::L::operator()(int)", "ns::L::operator()"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::QualifiedFunctionName(c.pretty), c.expected) << c.pretty;
  }
}

// glm indexes column first, so m[c][r] is row r, column c, compared against a row-major table.
void ExpectRows(const glm::mat3& m, const float rows[3][3]) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(m[c][r], rows[r][c], 1e-6f) << "row " << r << " col " << c;
    }
  }
}

TEST(RotationFromRodrigues, SmallVectorsGiveIdentity) {
  const glm::mat3 identity(1.0f);
  // Each component here is below 1e-6, yet the vector's length is about 1.37e-6, and the result is
  // still an exact identity. A single component of exactly 1e-6 is enough to leave identity.
  for (const glm::vec3& r : {glm::vec3(0, 0, 0), glm::vec3(9e-7f, -9e-7f, 5e-7f)}) {
    EXPECT_TRUE(GetRotationMatFromRodriguesNotation(r) == identity);
  }
  EXPECT_FALSE(GetRotationMatFromRodriguesNotation(glm::vec3(0, 0, 1e-6f)) == identity);
}

TEST(RotationFromRodrigues, LengthIsNegatedDegrees) {
  // A length of 90 about z acts as -90 degrees: the first row is (0, 1, 0), the transpose of the
  // usual +90 rotation.
  const float expected[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
  ExpectRows(GetRotationMatFromRodriguesNotation(glm::vec3(0, 0, 90)), expected);
}

TEST(EpsilonEqual, StrictTolerance) {
  const glm::mat3 m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_TRUE(epsilonEqual(m, m, 1e-9f));
  // Zero tolerance fails even for identical matrices, so the comparison is a strict less-than.
  EXPECT_FALSE(epsilonEqual(m, m, 0.0f));
  glm::mat3 n = m;
  n[2][1] += 0.5f;
  // Column 2, row 1 now differs by exactly 0.5, so 0.5 fails and 0.51 passes.
  EXPECT_FALSE(epsilonEqual(m, n, 0.5f));
  EXPECT_TRUE(epsilonEqual(m, n, 0.51f));
}

TEST(TarsinAssertDeathTest, LogsOneCriticalLineAndAborts) {
  // The sink writes to std::cerr because EXPECT_DEATH matches its pattern against the dying
  // child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
        tarsinAssert("file.cpp", 12, "ns::f", "bad state");
      },
      "Assertion failed in ns::f at file.cpp:12 - bad state");
}

}  // namespace
}  // namespace tarsin
