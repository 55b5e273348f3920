// A way a file of the platform layer may use memory, named for the trace of the tests
// that go through every one.
#pragma once

#include "files/file_limits.h"

struct Plan {
  const char *name;
  FileLimits limits;
};
