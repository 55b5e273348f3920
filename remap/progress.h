// The text of the status line, which only the run draws.
#pragma once

#include <cstdint>

// The status line of a long run, cut to fit a terminal of the given width (0 for
// unknown): the mapping lines applied; the share of the script read when script_taken
// (bytes taken, or -1) and run_state.script_size are known; the destination's size so
// far (destination_bytes, the end of the furthest byte mapped); the time elapsed; the
// rate in lines a second; and, with the share, the estimated time left. buffer holds
// size bytes, size >= 1.
void describe_progress(char *buffer, int32_t size, int64_t script_taken, int64_t destination_bytes,
                       int64_t elapsed_ms, int32_t columns);
