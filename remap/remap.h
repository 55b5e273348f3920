// Block remapper: the run, the block copy and the map script reader.
#pragma once

#include <cstdint>

#include "remap/run_state.h"

// The whole run, from the command tail to the exit code it returns: 0 after a
// complete run, 1 after a failure, whose message it has written to standard error.
int run_remap();

// The run's step for one script line: reads it, a plain line in place and any other as
// text, and applies its mapping. False when the run must stop: a line too long, a failed
// read, a negative index or a failed write, whose message (but for a write's, which the
// close reports) is written.
bool apply_next_line();

// Copies block source_index of run_state.source to block destination_index of
// run_state.destination, as a whole: bytes past the source's end as 0xFF. The
// destination may record the copy and make it when it goes out.
void copy_block(int32_t source_index, int32_t destination_index);

// Asks for the memory of a block copy that comes soon to be fetched; changes nothing.
void prefetch_block(int32_t source_index, int32_t destination_index);

// Writes the one byte at offset of the destination; a later write there wins over it,
// and it over an earlier one, block copies included.
void put_byte_at(unsigned char byte, int64_t offset, DestinationFile *destination);

// True when no further character can be read from the script; otherwise the
// character read to find out is pushed back.
bool at_end_of_input(ScriptFile *script);

// Reads the next line of run_state.script into buffer (TEXT_BUFFER_SIZE bytes) and
// drops its LF; leaves the buffer empty at the end of the script. Counts the line in
// run_state.line_number and sets run_state.line_too_long when it did not fit.
void read_script_line(char *buffer);

// The block index a field of a mapping line holds; 0 for a field without a number.
int32_t read_number(const char *field);

// What read_plain_line found at the script's current place.
enum class PlainLine {
  other,    // nothing taken: read the next line with read_script_line
  empty,    // an empty line, taken and counted
  mapping,  // a mapping line of the plain form, taken and counted, its indices set
};

// Takes the next line in place when it lies whole in what the script has read and is
// empty or of the plain form: blanks (spaces, tabs), a number of 1 to 10 decimal digits
// up to 2147483647, blanks, one '>', blanks, such a number, blanks, then LF or CR LF. Such a line
// gives the very indices that the field split and read_number give it, and counts as a line as
// read_script_line counts it; any other line is left for read_script_line. Plain lines
// are read up to PLAIN_AHEAD ahead and handed out in order; only once none is left does
// the script stand at the next line, so that the end test comes after this one.
PlainLine read_plain_line(int32_t *source_index, int32_t *destination_index);

// True while plain lines read ahead wait to be handed out: the script's end is no end
// of the mapping lines then.
bool lines_ahead();

// The same test on the bytes of one line, its LF (and a CR before it) left off: true,
// with the indices set, when they are of the plain form.
bool parse_plain_line(const char *bytes, int32_t count, int32_t *source_index,
                      int32_t *destination_index);
