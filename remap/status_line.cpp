// The status line of a long run on a terminal: when it shows, how often it is redrawn,
// and how it is cleared away before a message.
#include "remap/status_line.h"

#include <cstdio>
#include <cstring>

#include "platform/standard_streams.h"
#include "platform/terminal.h"
#include "remap/progress.h"
#include "remap/remap.h"

namespace {

// On a terminal a run that has lasted STATUS_DELAY_MS shows a status line, rewritten
// at most every STATUS_INTERVAL_MS. The clock is read only once every
// LINES_PER_CLOCK_READ script lines, so that a line costs a countdown and no more.
constexpr int64_t STATUS_DELAY_MS = 1000;
constexpr int64_t STATUS_INTERVAL_MS = 250;

constexpr int32_t STATUS_SIZE = 256;

}  // namespace

void begin_progress() {
  run_state.progress_wanted = standard_error_is_terminal();
  run_state.status_erases_to_end = terminal_erases_to_end_of_line();
  run_state.run_started_ms = run_state.progress_wanted ? monotonic_ms() : 0;
  run_state.lines_until_clock = LINES_PER_CLOCK_READ;
  run_state.next_status_ms = run_state.run_started_ms + STATUS_DELAY_MS;
  run_state.status_width = 0;
  run_state.lines_applied = 0;
  run_state.script_size = -1;
}

// How many spaces blank the status line on a terminal without ESC [ K: never more than
// the terminal is now wide less its last column, so that the blanking cannot wrap
// onto a new row after the window has been narrowed.
namespace {

int32_t blank_width(int32_t columns) {
  return columns > 0 && run_state.status_width >= columns ? columns - 1 : run_state.status_width;
}

}  // namespace

// Clears the status line and puts the cursor back at its start, so that whatever is
// printed next starts on a clean line.
void erase_status_line() {
  if (run_state.status_width == 0) {
    return;
  }
  if (run_state.status_erases_to_end) {
    fputs("\r\x1b[K", stderr);
  } else {
    fprintf(stderr, "\r%*s\r", blank_width(standard_error_columns()), "");
  }
  run_state.status_width = 0;
}

namespace {

// The new line is written over the old in one piece; the width is read every time, as
// the window may have changed.
void write_status_line(int64_t now) {
  char status[STATUS_SIZE];
  int32_t columns = standard_error_columns();
  describe_progress(status, STATUS_SIZE, script_bytes_taken(run_state.script),
                    destination_length(run_state.destination), now - run_state.run_started_ms,
                    columns);
  if (run_state.status_erases_to_end) {
    fprintf(stderr, "\r%s\x1b[K", status);
  } else {
    fprintf(stderr, "\r%*s\r%s", blank_width(columns), "", status);
  }
  run_state.status_width = static_cast<int32_t>(strlen(status));
}

}  // namespace

// While the destination goes out, between its large writes: the status line keeps
// telling the time.
void redraw_status_when_due() {
  if (!run_state.progress_wanted) {
    return;
  }
  int64_t now = monotonic_ms();
  if (now >= run_state.next_status_ms) {
    run_state.next_status_ms = now + STATUS_INTERVAL_MS;
    write_status_line(now);
  }
}

// Called once every LINES_PER_CLOCK_READ script lines.
void show_progress_when_due() {
  run_state.lines_until_clock = LINES_PER_CLOCK_READ;
  if (!run_state.progress_wanted) {
    return;
  }
  int64_t now = monotonic_ms();
  if (now < run_state.next_status_ms) {
    return;
  }
  run_state.next_status_ms = now + STATUS_INTERVAL_MS;
  write_status_line(now);
}
