// The status line of a long run on a terminal: when it shows, how often it is redrawn,
// what it is told, and how it is cleared away before a message.
#include "remap/status_line.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/terminal.h"
#include "remap/progress.h"

namespace {

// On a terminal a run that has lasted STATUS_DELAY_MS shows a status line: a shorter
// run is over before a person would look. It is rewritten at most every
// STATUS_INTERVAL_MS, often enough to look alive, seldom enough to cost nothing.
constexpr int64_t STATUS_DELAY_MS = 1000;
constexpr int64_t STATUS_INTERVAL_MS = 250;

constexpr int32_t STATUS_SIZE = 256;  // more than any status line, at any width

// A last wait shorter than this goes by with the writing line and its falling rate; a
// longer one, a person would wonder about.
constexpr int64_t FINISHING_TOLD_MS = 1000;

// How many spaces blank the status line on a terminal without ESC [ K: never more than
// the terminal is now wide less its last column, so that the blanking cannot wrap
// onto a new row after the window has been narrowed.
int32_t blank_width(const StatusLine &status, int32_t columns) {
  return columns > 0 && status.width >= columns ? columns - 1 : status.width;
}

// What the line shows now, the sample of this moment taken into the rate.
ProgressView view_of_now(StatusLine &status, int64_t now, int32_t columns) {
  ProgressView view{};
  view.phase = status.phase;
  view.lines = status.lines_applied;
  view.columns = columns;
  if (status.phase == ProgressPhase::reading) {
    if (status.script != nullptr && !status.script_size_known) {
      status.script_size = script_size(status.script);  // asked once: a call to the system
      status.script_size_known = true;
    }
    view.share_done = status.script != nullptr ? status.script_taken : -1;
    view.share_total = status.script_size;
    rate_add(&status.samples, {now, status.lines_applied, view.share_done});
    RateShown shown = rate_estimate(&status.samples, view.share_total);
    view.rate = shown.rate;
    view.left_ms = shown.left_ms;
  } else if (status.phase != ProgressPhase::writing) {
    const MatchProgress &derived = status.derived;
    view.lines = derived.done;
    if (derived.passes > 0) {
      // Each pass reads the whole file: the count is of this pass's blocks.
      view.lines -= (derived.pass - 1) * (derived.total / derived.passes);
      view.pass = derived.pass;
      view.passes = derived.passes;
    }
    view.share_done = derived.done;
    view.share_total = derived.total;
    rate_add(&status.samples, {now, derived.done, derived.done});
    RateShown shown = rate_estimate(&status.samples, view.share_total);
    view.rate = shown.rate;
    view.left_ms = shown.left_ms;
  } else {
    destination_progress(status.destination, &view.share_done, &view.share_total);
    view.made = destination_made(status.destination);
    rate_add(&status.samples,
             {now, view.share_done, writing_share(view.share_done, view.made, view.share_total)});
    RateShown shown = rate_estimate(&status.samples, 2 * view.share_total);
    view.rate = shown.rate;
    view.left_ms = shown.left_ms;
    // The last wait, past FINISHING_TOLD_MS, says what it waits for.
    if (status.finishing_ms > 0 && now - status.finishing_ms >= FINISHING_TOLD_MS) {
      view.phase = ProgressPhase::finishing;
      view.destination_size = view.share_total;
      view.elapsed_ms = now - status.finishing_ms;
    }
  }
  return view;
}

// The new line is written over the old in one piece; the width is read every time, as
// the window may have changed. Where escapes work, the cursor is left at the line's
// start, and what follows the new text is erased to the end of the screen: a window
// narrowed since the last redraw may have wrapped the old line onto more rows, and a
// terminal that rewraps keeps the cursor at that line's start, so that every row of it
// goes, where a carriage return from its end would leave the rows above.
void write_status_line(StatusLine &status, int64_t now) {
  char text[STATUS_SIZE];
  int32_t columns = standard_error_columns();
  int32_t length = describe_progress(text, STATUS_SIZE, view_of_now(status, now, columns));
  if (status.erases_to_end) {
    fprintf(stderr, "\r%s\x1b[J\r", text);
  } else {
    fprintf(stderr, "\r%*s\r%s", blank_width(status, columns), "", text);
  }
  status.width = length;
  status.shown = status.shown || length > 0;
}

void redraw_if_due(StatusLine &status) {
  int64_t now = monotonic_ms();
  if (now >= status.next_due_ms) {
    status.next_due_ms = now + STATUS_INTERVAL_MS;
    write_status_line(status, now);
  }
}

}  // namespace

void begin_progress(StatusLine *status_line) {
  StatusLine &status = *status_line;
  status = StatusLine{};
  status.wanted = standard_error_is_terminal();
  if (!status.wanted) {
    return;
  }
  status.erases_to_end = terminal_erases_to_end_of_line();
  status.phase = ProgressPhase::reading;
  status.started_ms = monotonic_ms();
  status.next_due_ms = status.started_ms + STATUS_DELAY_MS;
  status.script_size = -1;
  // The script's first bytes, its header, count as nothing read: they are a few of many.
  rate_add(&status.samples, {status.started_ms, 0, 0});
}

void erase_status_line(StatusLine *status_line) {
  if (status_line == nullptr || status_line->width == 0) {
    return;
  }
  StatusLine &status = *status_line;
  if (status.erases_to_end) {
    fputs("\r\x1b[J", stderr);
  } else {
    fprintf(stderr, "\r%*s\r", blank_width(status, standard_error_columns()), "");
  }
  status.width = 0;
}

void show_progress_when_due(StatusLine *status_line, int64_t lines_applied,
                            const ScriptFile *script, int64_t script_taken) {
  StatusLine &status = *status_line;
  if (!status.wanted) {
    return;
  }
  status.lines_applied = lines_applied;
  status.script = script;
  status.script_taken = script_taken;
  redraw_if_due(status);
}

void show_derive_progress_when_due(StatusLine *status_line, ProgressPhase phase,
                                   const MatchProgress &progress) {
  StatusLine &status = *status_line;
  if (!status.wanted) {
    return;
  }
  if (status.phase != phase) {
    status.phase = phase;
    rate_reset(&status.samples);
    rate_add(&status.samples, {monotonic_ms(), progress.done, progress.done});
  }
  status.derived = progress;
  redraw_if_due(status);
}

void begin_write_out_progress(StatusLine *status_line, const DestinationFile *destination) {
  StatusLine &status = *status_line;
  if (!status.wanted) {
    return;
  }
  status.phase = ProgressPhase::writing;
  status.destination = destination;
  rate_reset(&status.samples);
  // The phase's first sample: drawn now if the line is due, else taken alone.
  int64_t now = monotonic_ms();
  if (now >= status.next_due_ms) {
    status.next_due_ms = now + STATUS_INTERVAL_MS;
    write_status_line(status, now);
    return;
  }
  int64_t done = 0;
  int64_t total = 0;
  destination_progress(destination, &done, &total);
  rate_add(&status.samples, {now, done, writing_share(done, destination_made(destination), total)});
}

void redraw_status_when_due(void *status_line) {
  StatusLine &status = *static_cast<StatusLine *>(status_line);
  if (status.wanted) {
    redraw_if_due(status);
  }
}

namespace {

void draw_while_finishing(FinishingLine *line) {
  std::unique_lock<std::mutex> held(line->lock);
  while (!line->over) {
    line->woken.wait_for(held, std::chrono::milliseconds(STATUS_INTERVAL_MS / 5));
    if (!line->over) {
      redraw_if_due(*line->status_line);
    }
  }
}

}  // namespace

void begin_finishing_line(FinishingLine *line, StatusLine *status_line) {
  line->status_line = status_line;
  line->over = false;
  if (!status_line->wanted || status_line->phase != ProgressPhase::writing) {
    return;
  }
  status_line->finishing_ms = monotonic_ms();
  try {
    line->drawer = std::thread(draw_while_finishing, line);
  } catch (const std::system_error &) {
    // No thread to be had: the line stands still while the run waits, as it ends anyway.
  }
}

void end_finishing_line(FinishingLine *line) {
  {
    std::lock_guard<std::mutex> held(line->lock);
    line->over = true;
  }
  line->woken.notify_one();
  if (line->drawer.joinable()) {
    line->drawer.join();
  }
}

void show_last_status_line(StatusLine *status_line, int64_t lines_applied,
                           int64_t destination_size) {
  StatusLine &status = *status_line;
  if (!status.shown) {
    return;
  }
  ProgressView view{};
  view.phase = ProgressPhase::done;
  view.lines = lines_applied;
  view.destination_size = destination_size;
  view.elapsed_ms = monotonic_ms() - status.started_ms;
  view.columns = standard_error_columns();
  char text[STATUS_SIZE];
  erase_status_line(status_line);
  if (describe_progress(text, STATUS_SIZE, view) > 0) {
    fprintf(stderr, "%s\n", text);
  }
}
