// The text of the status line, and the rate it shows, from what it is handed: nothing
// here reads the run's state, the clock or the terminal.
#pragma once

#include <cstdint>

// What a run is doing while its status line shows, or that it is done.
enum class ProgressPhase : uint8_t {
  reading,  // the map script is read and its mappings applied
  writing,  // the destination goes out, at the end
  done,     // the run is complete: the last line, left on the screen
};

// What the status line shows. The share is known when share_total > 0 and share_done
// >= 0; while reading it is of the script's bytes (unknown for a pipe), while writing
// of the destination's bytes, which are then also the count shown.
struct ProgressView {
  ProgressPhase phase;
  int64_t lines;             // mapping lines applied so far
  int64_t share_done;        // bytes of the phase done: script taken, or destination written
  int64_t share_total;       // bytes of the phase in all; 0 or less when unknown
  int64_t rate;              // lines (reading) or bytes (writing) a second; < 0 when unknown
  int64_t left_ms;           // the estimated time left in the phase; < 0 when unknown
  int64_t destination_size;  // done: the destination's length in bytes
  int64_t elapsed_ms;        // done: the time the run took
  int32_t columns;           // the terminal's width; 0 when unknown
};

// Writes the status line for view into buffer (size bytes, size >= 1) and returns its
// length. When the terminal is too narrow for every field, whole fields are left out,
// the least telling first, so that the text is at most columns - 1 characters long (the
// last column is left free, as a character there makes some terminals wrap); when not
// even one field fits, the text is empty. A field the buffer cannot hold is left out.
int32_t describe_progress(char *buffer, int32_t size, const ProgressView &view);

// ---- The rate over the last few seconds ----

// The rate is measured over at least RATE_WINDOW_MS: long enough that a sample taken
// late (the clock is read only every few thousand lines, or between two large writes of
// the destination, either of which may take a redraw interval) moves the rate by a
// tenth at most, short enough that a change of pace shows in full within three seconds,
// and a stall as a falling rate at once. Samples are taken at redraws, at least a redraw
// interval (250 ms) apart, so that 3000 / 250 + 1 of them always reach back that far.
inline constexpr int64_t RATE_WINDOW_MS = 3000;
inline constexpr int32_t RATE_SAMPLES = 13;

// One measurement: at a time, how far the phase had come.
struct RateSample {
  int64_t ms;     // monotonic time it was taken
  int64_t count;  // lines applied (reading) or bytes written (writing)
  int64_t share;  // bytes of the phase done, or -1 when unknown
};

// The last RATE_SAMPLES samples of a phase, oldest overwritten first.
struct RateSamples {
  RateSample sample[RATE_SAMPLES];
  int32_t next;   // where the next sample goes
  int32_t count;  // how many are held, up to RATE_SAMPLES
};

// Forgets every sample: a new phase counts other things.
void rate_reset(RateSamples *samples);

void rate_add(RateSamples *samples, RateSample sample);

// The rate and the time left, for a view: measured from the newest sample back to the
// latest one at least RATE_WINDOW_MS older, or the oldest held. The rate is unknown (-1)
// with fewer than two samples or no time between them; the time left is unknown when
// share_total is, when the share did not move over the window, or when it would be more
// than a hundred hours, which tells nothing.
void rate_estimate(const RateSamples *samples, int64_t share_total, int64_t *rate,
                   int64_t *left_ms);
