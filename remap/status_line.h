// The status line of a long run on a terminal, drawn on standard error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "files/block_match.h"
#include "files/destination_file.h"
#include "files/script_file.h"
#include "remap/progress.h"

// On a terminal a run that has lasted a second shows a status line. The run reads the
// clock for it only once every LINES_PER_CLOCK_READ script lines, by a countdown of its
// own, so that a line costs the countdown and no more.
inline constexpr int LINES_PER_CLOCK_READ = 4096;

// That countdown, kept by a walk's sink: the lines read since the clock was last looked
// at, counted from the reader's line number once a step.
struct LineClock {
  int32_t lines_until;  // lines to read before the clock is looked at again
  int64_t counted;      // the reader's line number when they were last counted
};

inline LineClock line_clock_from(int64_t line_number) {
  return {.lines_until = LINES_PER_CLOCK_READ, .counted = line_number};
}

// True once LINES_PER_CLOCK_READ lines have been read since it was last true.
inline bool line_clock_due(LineClock *clock, int64_t line_number) {
  clock->lines_until -= static_cast<int32_t>(line_number - clock->counted);
  clock->counted = line_number;
  if (clock->lines_until > 0) {
    return false;
  }
  clock->lines_until = LINES_PER_CLOCK_READ;
  return true;
}

// What the drawing of the status line keeps between two redraws. The run keeps one in
// its record and hands it to the calls below; only they read or change its fields.
struct StatusLine {
  bool wanted;                         // standard error is a terminal
  bool erases_to_end;                  // the terminal understands ESC [ J and K; else spaces blank
  bool shown;                          // a status line has been drawn in this run
  ProgressPhase phase;                 // reading the script, or writing the destination
  int64_t started_ms;                  // monotonic time at which the run began
  int64_t next_due_ms;                 // monotonic time at which the line is due next
  int32_t width;                       // characters of the line on the screen; 0 when none
  int64_t lines_applied;               // as last told: a redraw from the ticker shows that
  const ScriptFile *script;            // whose share shows while reading; nullptr before told
  int64_t script_taken;                // its bytes taken, as last told; -1 when it cannot tell
  int64_t script_size;                 // its size in bytes, -1 when it has none (a pipe)
  bool script_size_known;              // script_size has been asked for
  const DestinationFile *destination;  // whose write-out shows while writing
  RateSamples samples;                 // how far the phase had come, at the last redraws
  MatchProgress derived;               // a derive's: how far its phase has come
  int64_t finishing_ms;                // monotonic time the run's last wait began; 0 before
};

// Sets the status line up at the start of the run: whether standard error is a terminal,
// how a line is erased there, and the time the run began.
void begin_progress(StatusLine *status_line);

// Clears the status line and puts the cursor back at its start, so that whatever is
// printed next starts on a clean line. Does nothing when none shows.
void erase_status_line(StatusLine *status_line);

// Called once every LINES_PER_CLOCK_READ script lines while the script is read, with
// the mapping lines applied so far, the script whose share is shown and the bytes of it
// taken by then (script_bytes_taken, or as a reader ahead of the run had it): draws the
// line when it is due. The script itself is asked only its size.
void show_progress_when_due(StatusLine *status_line, int64_t lines_applied,
                            const ScriptFile *script, int64_t script_taken);

// Called every so often while a derive goes on, with its phase (indexing, matching or
// listing) and how far it has come: draws the line when it is due. A new phase starts
// its rate afresh.
void show_derive_progress_when_due(StatusLine *status_line, ProgressPhase phase,
                                   const MatchProgress &progress);

// Called as the destination begins to go out: from here on the line shows the bytes
// written of the destination's, and draws at once when it is due.
void begin_write_out_progress(StatusLine *status_line, const DestinationFile *destination);

// The destination's ticker, between its large writes, handed the StatusLine: the status
// line keeps telling the time, in whichever phase the run is.
void redraw_status_when_due(void *status_line);

// The run's last wait, once its destination is written out: putting it in place, which
// can take seconds of the system's (the new file's writeback started before the rename,
// the old file's blocks freed). A thread of its own redraws the line meanwhile at its
// usual pace, so that it never stands still: the rate falls as nothing moves, and past a
// second the line says what the run waits for. Nothing else may draw or print between
// begin_finishing_line and end_finishing_line.
struct FinishingLine {
  StatusLine *status_line;
  std::thread drawer;  // not joinable where no line shows or no thread could be had
  std::mutex lock;
  std::condition_variable woken;
  bool over;  // end_finishing_line has been called
};

void begin_finishing_line(FinishingLine *line, StatusLine *status_line);
void end_finishing_line(FinishingLine *line);

// At the end of a complete run that has shown a status line: leaves one last line in
// its place, with the mapping lines applied, the destination's size and the time the run
// took. Nothing when no status line showed.
void show_last_status_line(StatusLine *status_line, int64_t lines_applied,
                           int64_t destination_size);
