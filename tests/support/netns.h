#pragma once

// Tests that multicast run only inside the private network namespace that
// ctest's launcher (scripts/netns-run.sh) makes; elsewhere they skip with the
// launcher's reason.

#include <cstdlib>

#include <gtest/gtest.h>

// Skips the current test outside the private network namespace.
#define TARSIN_REQUIRE_NETNS()                                                                      \
  do {                                                                                              \
    if (std::getenv("TARSIN_NETNS") == nullptr) {                                                   \
      const char* why = std::getenv("TARSIN_NETNS_SKIP");                                           \
      GTEST_SKIP() << (why ? why : "not inside a private network namespace (run through ctest)"); \
    }                                                                                               \
  } while (0)
