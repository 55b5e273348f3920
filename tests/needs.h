// Tests that need something of the machine they run on (strace with ptrace permitted, a
// file system that keeps holes, /dev/full) fail where it is missing, so that a passing
// run means that every test ran. With BLOCKREMAP_ALLOW_SKIPS=1 in the environment they
// are skipped instead, and ctest lists them as skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool skips_allowed() {
  const char *allowed = std::getenv("BLOCKREMAP_ALLOW_SKIPS");
  return allowed != nullptr && *allowed != '\0' && strcmp(allowed, "0") != 0;
}

// Ends the test at once, skipped or failed as above, when available is false; what says
// what the test needs.
#define NEEDS(available, what)                                                             \
  do {                                                                                     \
    if (!(available)) {                                                                    \
      if (skips_allowed()) {                                                               \
        GTEST_SKIP() << "needs " << (what);                                                \
      }                                                                                    \
      GTEST_FAIL() << "needs " << (what) << "; BLOCKREMAP_ALLOW_SKIPS=1 skips such tests"; \
    }                                                                                      \
  } while (false)
