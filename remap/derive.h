// A map script learnt from two files: `blockremap --derive SCRIPT`, where SCRIPT holds
// the two header lines only, writes to standard output the map script that makes line
// 2's file from line 1's: S>D for every block of line 2's file that equals block S of
// line 1's (the lowest such S), in increasing order of D, and none for a block of zero
// bytes but the last. Blocks found nowhere are named on standard error.
#pragma once

#include "remap/run_state.h"

// Derives the script for the header of the script at path (copied into the run's state
// first). True when every block was found; false when one was not (the script is still
// written, for those found) or after a fault, which is reported.
bool derive_script(RunState *run, const char *path);
