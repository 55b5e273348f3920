// The status line of a long run on a terminal, drawn on standard error.
#pragma once

// On a terminal a run that has lasted STATUS_DELAY_MS shows a status line. The clock is
// read only once every LINES_PER_CLOCK_READ script lines, so that a line costs a
// countdown and no more.
inline constexpr int LINES_PER_CLOCK_READ = 4096;

// Sets the status line up at the start of the run: whether standard error is a terminal,
// how a line is erased there, and the time the run began.
void begin_progress();

// Clears the status line and puts the cursor back at its start, so that whatever is
// printed next starts on a clean line. Does nothing when none shows.
void erase_status_line();

// Called once every LINES_PER_CLOCK_READ script lines: draws the line when it is due.
void show_progress_when_due();

// While the destination goes out, between its large writes: the status line keeps
// telling the time.
void redraw_status_when_due();
