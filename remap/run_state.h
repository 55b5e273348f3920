// The run's whole state: one process-wide record.
#pragma once

#include <cstdint>

#include "platform/stream.h"

inline constexpr int32_t BLOCK_SIZE = 32;
inline constexpr int32_t TEXT_BUFFER_SIZE = 2048;

struct RunState {
  Stream *script;       // the map script, read as text
  Stream *source;       // the source file, read as binary
  Stream *destination;  // the destination file, written as binary

  char script_path[TEXT_BUFFER_SIZE];
  char source_name[TEXT_BUFFER_SIZE];       // header line 1
  char destination_name[TEXT_BUFFER_SIZE];  // header line 2
  char line[TEXT_BUFFER_SIZE];              // the current mapping line
  char source_field[TEXT_BUFFER_SIZE];
  char destination_field[TEXT_BUFFER_SIZE];

  int64_t source_offset;       // offset of the next byte to read from source
  int64_t destination_offset;  // offset of the next byte to write to destination
  int32_t byte_counter;        // 1 to 32 while a block is copied
  unsigned char current_byte;  // the byte last read from source

  int64_t line_number;  // the script line last read, header lines included
  bool line_too_long;   // that line did not fit a text buffer

  // The status line that a long run shows on a terminal.
  bool progress_wanted;       // standard error is a terminal
  bool status_erases_to_end;  // the terminal understands ESC [ K; else spaces blank the line
  int64_t run_started_ms;     // monotonic time at which the run began
  int32_t lines_until_clock;  // script lines left before the clock is read again
  int64_t next_status_ms;     // monotonic time at which the status line is due next
  int32_t status_width;       // characters of the status line on the screen; 0 when none
  int64_t lines_applied;      // mapping lines applied so far
  int32_t largest_destination_index;  // the furthest destination block mapped; -1 for none
  int64_t script_size;                // the script's size in bytes, or -1 when it has none
};

// The one process-wide run state.
extern RunState run_state;
