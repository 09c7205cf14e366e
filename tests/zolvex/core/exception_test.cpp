/*
 * Tests ZvException and the helpers around it. The exception keeps a status and a copy of its
 * message cut to 200 characters, and null or empty text reads back as empty. It does not derive
 * from std::exception. translate_current_exception, called inside a catch block, maps whatever
 * exception is in flight to a Failure holding a status and a message. map_at and vector_at return
 * references and throw std::out_of_range with fixed texts.
 */
#include "zolvex/core/exception.h"

#include <algorithm>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolvex {
namespace {

TEST(ZvException, MessageIsCutAtTwoHundredCharactersAndAlwaysTerminated) {
  // These lengths straddle the limit. For example, 201 characters keep the first 200, and 0 gives
  // an empty message.
  for (std::size_t length : {0u, 1u, 200u, 201u, 500u}) {
    const std::string message(length, 'm');
    const ZvException e(message.c_str(), ZV_STATUS_FAILURE);
    const std::size_t kept = std::min<std::size_t>(length, 200);
    EXPECT_EQ(std::string(e.what()), message.substr(0, kept)) << "length " << length;
    EXPECT_EQ(e.status(), ZV_STATUS_FAILURE);
  }
}

TEST(ZvException, EmptyAndNullMessages) {
  const ZvException empty("", ZV_STATUS_SUCCESS);
  EXPECT_STREQ(empty.what(), "");
  EXPECT_EQ(empty.status(), ZV_STATUS_SUCCESS);
  // A null message is accepted and reads back as an empty string.
  const ZvException null(static_cast<const char*>(nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(null.what(), "");
  EXPECT_EQ(null.status(), ZV_STATUS_INVALID_ARGUMENT);
}

// The inner handler for std::exception does not match, so the exception reaches the outer handler.
// Code that catches only std::exception will miss these exceptions.
TEST(ZvException, IsNotAStandardException) {
  bool caughtAsStd = false;
  bool caughtAsZv = false;
  try {
    try {
      throw ZvException("x", ZV_STATUS_FAILURE);
    } catch (const std::exception&) {
      caughtAsStd = true;
    }
  } catch (const ZvException&) {
    caughtAsZv = true;
  }
  EXPECT_FALSE(caughtAsStd);
  EXPECT_TRUE(caughtAsZv);
}

TEST(ZvException, RethrowingThroughLayersKeepsTheInnermostStatus) {
  auto detect = [] { throw ZvException("Face detector could not find a face.", ZV_STATUS_NO_FACE); };
  // Each layer replaces the message but forwards the status. The outermost message is its own
  // text, while the status stays NO_FACE from the innermost throw.
  auto pipeline = [&] {
    try {
      detect();
    } catch (const ZvException& e) {
      throw ZvException("Failed to estimate.", e.status());
    }
  };
  try {
    try {
      pipeline();
    } catch (const ZvException& e) {
      throw ZvException("Estimation failed.", e.status());
    }
  } catch (const ZvException& e) {
    EXPECT_STREQ(e.what(), "Estimation failed.");
    EXPECT_EQ(e.status(), ZV_STATUS_NO_FACE);
  }
}

TEST(TranslateCurrentException, MapsEveryKindOfException) {
  struct Case {
    std::function<void()> raise;
    ZvStatus_enum status;
    std::string message;
  };
  // ZvException keeps its own status and text. std::bad_alloc maps to INVALID_OBJECT with its
  // what() text. Other standard exceptions map to FAILURE with their text. Non-standard thrown
  // values map to FAILURE with a fixed text.
  const std::vector<Case> cases = {
      {[] { throw ZvException("pupil", ZV_STATUS_PUPIL_DETECTION_FAILED); }, ZV_STATUS_PUPIL_DETECTION_FAILED,
       "pupil"},
      {[] { throw std::bad_alloc(); }, ZV_STATUS_INVALID_OBJECT, std::bad_alloc().what()},
      {[] { throw std::out_of_range("invalid map<K, T> key"); }, ZV_STATUS_FAILURE, "invalid map<K, T> key"},
      {[] { throw "a C string"; }, ZV_STATUS_FAILURE, "Unknown exception"},
      {[] { throw 42; }, ZV_STATUS_FAILURE, "Unknown exception"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      FAIL() << "nothing thrown";
    } catch (...) {
      // The call must happen inside the catch block, where the exception is still current.
      const Failure f = translate_current_exception();
      EXPECT_EQ(f.status, c.status) << c.message;
      EXPECT_EQ(f.message, c.message);
    }
  }
  // Outside a handler there is nothing to translate.
  EXPECT_EQ(translate_current_exception().status, ZV_STATUS_SUCCESS);
}

TEST(CheckedLookups, ThrowTheTextsCallersReportAndReturnReferences) {
  std::map<int, std::string> m{{1, "one"}};
  // map_at returns a reference, so this assignment writes into the map itself.
  map_at(m, 1) = "uno";
  EXPECT_EQ(m.at(1), "uno");
  try {
    map_at(m, 2);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  const std::vector<int> v{7};
  EXPECT_EQ(vector_at(v, 0), 7);
  try {
    vector_at(v, 1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
  }
}

}  // namespace
}  // namespace zolvex
