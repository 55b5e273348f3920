// The map script reader's own state: where it stands in the script, and the plain lines
// it has scanned in one pass and hands out in order.
#pragma once

#include <cstdint>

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
