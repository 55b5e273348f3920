// Checking a script without running it: `blockremap --check SCRIPT` reads the whole
// script, writes every warning and every fault a run would meet to standard error, and a
// summary to standard output. It opens nothing for writing and changes no file.
#pragma once

#include <cstdint>

#include "remap/run_state.h"

// Checks the script at path (copied into the run's record first). True when there was
// nothing to say: no warning, no fault; a destination not there yet is no fault.
bool check_script(RunState *run, const char *path);
