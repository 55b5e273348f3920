// The modes that read a map script and the skeleton of every mode; here, the run and its copy.
#pragma once

#include <cstdint>

#include "remap/modes.h"
#include "remap/run_state.h"

// The whole run, from the command tail to the exit code it returns: 0 after a
// complete run, 1 after a failure, whose message it has written to standard error. The
// mode is the row of modes that the options ask for. The run makes its record and hands
// it to each step; nothing outlives the call.
int run_remap(ModeTable modes);

// The run, the mode that no word asks for, given the script's path (run->script_path):
// true after a complete run; false after a failure, whose message it has written, or
// a stopping signal, which the mode skeleton ends.
bool run_script(RunState *run, const char *path);

// The run's step at the script's place: the plain lines there as one batch, read in
// place, or else one line read as text; their mappings applied and the reader left
// after the lines taken. False when the run must stop: a line too long, a failed read, a
// negative index or a failed write, whose message (but for a write's, which the close
// reports) is written.
bool apply_next_line(RunState *run);

// Copies block source_index of run->source to block destination_index of
// run->destination, as a whole: bytes past the source's end as 0xFF. The
// destination may record the copy and make it when it goes out.
void copy_block(RunState *run, int32_t source_index, int32_t destination_index);

// Asks for the memory that a block copy to destination_index, which comes soon, is
// recorded in to be fetched; changes nothing. Not the source block's: the copy is only
// recorded now, and the source is read when the destination goes out, long after.
void prefetch_block(RunState *run, int32_t destination_index);
