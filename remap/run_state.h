// The run's whole state: one process-wide record.
#pragma once

#include <cstdint>

#include "files/block.h"
#include "files/budget.h"
#include "files/destination_file.h"
#include "files/file_limits.h"
#include "files/script_file.h"
#include "files/source_file.h"

inline constexpr int32_t TEXT_BUFFER_SIZE = 2048;
inline constexpr int32_t PLAIN_AHEAD = 16;  // plain lines read ahead of the one applied

// A plain line read ahead: its number, and its indices when it is a mapping.
struct PlainAhead {
  int64_t line_number;
  int32_t source_index;
  int32_t destination_index;
  bool mapping;  // false for an empty line
};

struct RunState {
  // The three files and how much memory they may use.
  ScriptFile *script;            // the map script, read as text
  SourceFile *source;            // the source file, read by offset
  DestinationFile *destination;  // the destination file, written by offset
  FileLimits limits;             // from the run's memory budget, once the source is named
  bool read_failed_before;       // a source read failed before the destination went out

  // The texts of the run, each in a fixed buffer.
  char script_path[TEXT_BUFFER_SIZE];
  char source_name[TEXT_BUFFER_SIZE];       // header line 1
  char destination_name[TEXT_BUFFER_SIZE];  // header line 2
  char line[TEXT_BUFFER_SIZE];              // the current mapping line, when read as text
  char source_field[TEXT_BUFFER_SIZE];
  char destination_field[TEXT_BUFFER_SIZE];

  // Where the script stands.
  int64_t line_number;  // the script line last handed out, header lines included
  bool line_too_long;   // that line did not fit a text buffer

  // Plain lines taken from the script but not yet handed out, so that the blocks they
  // name are fetched from memory while the lines before them are applied.
  PlainAhead ahead[PLAIN_AHEAD];
  int32_t ahead_next;   // the next one to hand out
  int32_t ahead_count;  // how many are left

  // The status line that a long run shows on a terminal.
  bool progress_wanted;       // standard error is a terminal
  bool status_erases_to_end;  // the terminal understands ESC [ K; else spaces blank the line
  int64_t run_started_ms;     // monotonic time at which the run began
  int32_t lines_until_clock;  // script lines left before the clock is read again
  int64_t next_status_ms;     // monotonic time at which the status line is due next
  int32_t status_width;       // characters of the status line on the screen; 0 when none
  int64_t lines_applied;      // mapping lines applied so far
  int64_t script_size;        // the script's size in bytes, or -1 when it has none
};

// The one process-wide run state.
extern RunState run_state;
