// The terminal and the clock, as far as the run's status line needs them.
#pragma once

#include <cstdint>

// True when standard error is a terminal (on Windows a console), where a person watches
// the run.
bool standard_error_is_terminal();

// The width of the terminal on standard error in columns; 0 when it cannot be told.
int32_t standard_error_columns();

// True when the terminal understands erase-to-end-of-line (ESC [ K) and erase-to-end-of-
// screen (ESC [ J), as every terminal does that TERM names, except "dumb"; false when
// TERM is unset, empty or "dumb". On Windows: when the console processes virtual
// terminal sequences.
bool terminal_erases_to_end_of_line();

// Milliseconds of a clock that only goes forward, from an arbitrary start: for
// measuring how long something took, not for the time of day.
int64_t monotonic_ms();
