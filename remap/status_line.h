// The status line of a long run on a terminal, drawn on standard error.
#pragma once

#include <cstdint>

#include "files/destination_file.h"
#include "files/script_file.h"

// On a terminal a run that has lasted a second shows a status line. The run reads the
// clock for it only once every LINES_PER_CLOCK_READ script lines, by a countdown of its
// own, so that a line costs the countdown and no more.
inline constexpr int LINES_PER_CLOCK_READ = 4096;

// Sets the status line up at the start of the run: whether standard error is a terminal,
// how a line is erased there, and the time the run began.
void begin_progress();

// Clears the status line and puts the cursor back at its start, so that whatever is
// printed next starts on a clean line. Does nothing when none shows.
void erase_status_line();

// Called once every LINES_PER_CLOCK_READ script lines while the script is read, with
// the mapping lines applied so far and the script whose share is shown: draws the line
// when it is due.
void show_progress_when_due(int64_t lines_applied, const ScriptFile *script);

// Called as the destination begins to go out: from here on the line shows the bytes
// written of the destination's, and draws at once when it is due.
void begin_write_out_progress(const DestinationFile *destination);

// The destination's ticker, between its large writes: the status line keeps telling
// the time, in whichever phase the run is.
void redraw_status_when_due();

// At the end of a complete run that has shown a status line: leaves one last line in
// its place, with the mapping lines applied, the destination's size and the time the run
// took. Nothing when no status line showed.
void show_last_status_line(int64_t lines_applied, int64_t destination_size);
