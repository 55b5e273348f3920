// The inverse of a map script: `blockremap --invert SCRIPT` reads the script as a run
// would, with its warnings and faults, and writes to standard output the script that
// copies every destination block a mapping wrote back to the source block it came from:
// line 1 the old destination, line 2 the old source, then D>S in increasing order of S.
// It opens nothing for writing.
#pragma once

#include "remap/run_state.h"

// Inverts the script at path (copied into the run's state first). True when the inverse
// was written; false after a fault, which is reported, or a warning of a strict run.
bool invert_script(RunState *run, const char *path);
