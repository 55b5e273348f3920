// Block remapper: the run, the block copy and the map script reader.
#pragma once

#include <cstdint>

#include "remap/run_state.h"

// The whole run, from the command tail to the exit code it returns: 0 after a
// complete run, 1 after a failure, whose message it has written to standard error.
int run_remap();

// Copies block source_index of run_state.source to block destination_index of
// run_state.destination, one byte at a time, each after its own positioning.
void copy_block(int32_t source_index, int32_t destination_index);

// Positions the stream at offset and writes the one byte there.
void put_byte_at(unsigned char byte, int64_t offset, Stream *stream);

// True when no further character can be read from the stream; otherwise the
// character read to find out is pushed back.
bool at_end_of_input(Stream *stream);

// Reads the next line of run_state.script into buffer (TEXT_BUFFER_SIZE bytes) and
// drops its LF; leaves the buffer empty at the end of the script. Counts the line in
// run_state.line_number and sets run_state.line_too_long when it did not fit.
void read_script_line(char *buffer);

// The block index a field of a mapping line holds; 0 for a field without a number.
int32_t read_number(const char *field);

// The status line of a long run, cut to fit a terminal of the given width (0 for
// unknown): the mapping lines applied; the share of the script read when script_taken
// (bytes taken, or -1) and run_state.script_size are known; the destination's size so
// far (the end of run_state.largest_destination_index); the time elapsed; the rate in
// lines a second; and, with the share, the estimated time left. buffer holds size
// bytes, size >= 1.
void describe_progress(char *buffer, int32_t size, int64_t script_taken, int64_t elapsed_ms,
                       int32_t columns);
