// The map script reader: where it stands in the script and the plain lines it has
// scanned in one pass and hands out in order; the end test, the line read, the number
// read and the batches of plain lines.
#pragma once

#include <cstdint>

#include "files/script_file.h"

// The room of a line buffer, its zero byte included: a line holds at most 2047 bytes.
inline constexpr int32_t TEXT_BUFFER_SIZE = 2048;

// Mappings scanned in one pass before any is applied. A batch's indices (2 KiB) stay in
// the processor's first-level cache beside what the copies touch, and the run's checks
// for a stopping signal and for the clock, made once a batch, then wait for at most a
// few microseconds of lines. Larger batches gain nothing more: the scan's start costs
// a few nanoseconds, spread over 256 lines.
inline constexpr int32_t PLAIN_BATCH = 256;

// Empty lines a batch may hold; the batch ends before one more. Plain scripts have few
// or none, and this is enough for one after every fourth mapping.
inline constexpr int32_t BATCH_EMPTIES = PLAIN_BATCH / 4;

struct ScriptReader {
  // Where the script stands.
  int64_t line_number;  // the last line read as text, or the last line before the batch
  bool line_too_long;   // the line last read as text did not fit a text buffer
  int64_t bytes_taken;  // the script's bytes taken by the reads, as script_bytes_taken
                        // counts them after the last; the status line's share

  // The batch: plain lines taken from the script in one pass, not all handed out yet.
  // Only their mappings are kept; an empty line among them shows only in the count of
  // lines and in mappings_before_empty, which gives the mappings' line numbers when a
  // message needs one.
  int32_t source_index[PLAIN_BATCH];
  int32_t destination_index[PLAIN_BATCH];
  int32_t mapping_count;  // mappings in the batch
  int32_t next_mapping;   // mappings of the batch handed out so far
  int32_t line_count;     // lines the batch took from the script, its empty lines included
  int32_t empty_count;    // empty lines among them
  int32_t mappings_before_empty[BATCH_EMPTIES];  // for each empty line, the mappings before it
};

// True when no further character can be read from the script; otherwise the
// character read to find out is pushed back.
bool at_end_of_input(ScriptFile *script);

// Reads the next line of script into buffer (TEXT_BUFFER_SIZE bytes) and drops its LF;
// leaves the buffer empty at the end of the script. Finishes the reader's batch of plain
// lines first, counts the line in reader->line_number and sets reader->line_too_long
// when it did not fit.
void read_script_line(ScriptReader *reader, ScriptFile *script, char *buffer);

// The block index a field of a mapping line holds; 0 for a field without a number.
int32_t read_number(const char *field);

// Takes, in one pass, the lines at the script's place that lie whole in what the script
// has read and are empty or of the plain form: blanks (spaces, tabs), a plain number,
// blanks, one '>', blanks, a plain number, blanks, then LF or CR LF; up to PLAIN_BATCH
// mappings and BATCH_EMPTIES empty lines. A plain number is decimal digits, or 0x or 0X
// and hexadecimal digits of either case; past any leading zeros at most 10 decimal or 8
// hexadecimal digits, and at most 2147483647 (7FFFFFFF). Such a line gives the very
// indices that the field split and read_number give it, is a line that
// check_mapping_line finds nothing odd in, and counts as a line as read_script_line
// counts it; every other form (signs, points, exponents, larger numbers) is for the
// general reader. The batch before is finished first. The mappings are handed out from
// reader->source_index and reader->destination_index, next_mapping counting them.
// Returns the lines taken; 0 when the next line is of another form, or none lies whole
// in the bytes read, and is for read_script_line.
int32_t read_plain_batch(ScriptReader *reader, ScriptFile *script);

// Gives the batch up, its lines counted as read: the reader then stands after its last
// line, as the text reader leaves it. Does nothing without a batch.
void finish_batch(ScriptReader *reader);

// The one walk of a batch: hands its mappings, in order, to take(source_index,
// destination_index), then gives the batch up. With a DISTANCE, ask(source_index,
// destination_index) is told of the first DISTANCE mappings before any is taken, and of
// the one DISTANCE ahead before each is taken, so that their memory can be fetched in
// time. Stops at the first mapping take refuses (returns false), leaving the batch as it
// stands: next_mapping then names that mapping, for its message. A template, so that
// both actions inline into the loop: it runs once a mapping line.
template <int32_t DISTANCE, typename Ask, typename Take>
inline bool take_batch_ahead(ScriptReader *reader, Ask ask, Take take) {
  int32_t count = reader->mapping_count;
  if constexpr (DISTANCE > 0) {
    int32_t first = count < DISTANCE ? count : DISTANCE;
    for (int32_t i = 0; i < first; ++i) {
      ask(reader->source_index[i], reader->destination_index[i]);
    }
  }
  while (reader->next_mapping < count) {
    int32_t i = reader->next_mapping++;
    if constexpr (DISTANCE > 0) {
      if (i + DISTANCE < count) {
        ask(reader->source_index[i + DISTANCE], reader->destination_index[i + DISTANCE]);
      }
    }
    if (!take(reader->source_index[i], reader->destination_index[i])) {
      return false;
    }
  }
  finish_batch(reader);
  return true;
}

// The number of the script line handed out last, header lines included: the mapping of
// the batch handed out last (worked out only here, for a message), else the line last
// read as text or the last line before the batch.
int64_t script_line_number(const ScriptReader *reader);

// The same test on the bytes of one line, its LF (and a CR before it) left off: true,
// with the indices set, when they are of the plain form.
bool parse_plain_line(const char *bytes, int32_t count, int32_t *source_index,
                      int32_t *destination_index);
