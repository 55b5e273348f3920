// The text of the status line, and the rate it shows, from what it is handed: nothing
// here reads the run's state, the clock or the terminal.
#pragma once

#include <cstdint>

// What a run is doing while its status line shows, or that it is done.
enum class ProgressPhase : uint8_t {
  reading,  // the map script is read and its mappings applied
  writing,  // the destination goes out, at the end
  done,     // the run is complete: the last line, left on the screen
  // A derive's: the source's blocks put into its table, the target's looked up (their
  // lines written as they are found), and after passes the lines of the matches kept.
  // The count is of blocks, the share of the phase's blocks.
  indexing,
  matching,
  listing,
  // A run's last wait, past a second: the destination written, the system still at it
  // (the new file's writeback started, the rename, the old file's blocks freed).
  finishing,
};

// What the status line shows. The share is known when share_total > 0 and share_done
// >= 0; while reading it is of the script's bytes (unknown for a pipe), while writing
// of the destination's bytes, written (the count shown) and made ready, each half.
struct ProgressView {
  ProgressPhase phase;
  int64_t lines;             // mapping lines applied so far; a derive's blocks of the phase
  int64_t share_done;        // bytes of the phase done: script taken, or destination written
  int64_t share_total;       // bytes of the phase in all; 0 or less when unknown
  int64_t rate;              // lines (reading) or bytes (writing) a second; < 0 when unknown
  int64_t left_ms;           // the estimated time left in the phase; < 0 when unknown
  int64_t destination_size;  // done: the destination's length in bytes
  int64_t elapsed_ms;        // done: the time the run took
  int32_t columns;           // the terminal's width; 0 when unknown
  int64_t made;              // writing: bytes made ready to go (filled, sorted), written or
                             // not; the share counts them as half the work of a byte
  int64_t pass;              // a derive in passes: the pass it is in, from 1; 0 without
  int64_t passes;            // and the passes it is likely to take
};

// Writes the status line for view into buffer (size bytes, size >= 1) and returns its
// length. When the terminal is too narrow for every field, whole fields are left out,
// the least telling first, so that the text is at most columns - 1 characters long (the
// last column is left free, as a character there makes some terminals wrap); when not
// even one field fits, the text is empty. A field the buffer cannot hold is left out.
int32_t describe_progress(char *buffer, int32_t size, const ProgressView &view);

// How far the writing phase has come, of twice its bytes: each byte counts once when
// made ready (made, at least the bytes written) and once when written, so that the share
// moves while a span is filled or a list sorted before their writes.
int64_t writing_share(int64_t written, int64_t made, int64_t total);

// ---- The rate over the last few seconds ----

// The rate is measured over at least RATE_WINDOW_MS: long enough that a sample taken
// late (the clock is read only every few thousand lines, or between two large writes of
// the destination, either of which may take a redraw interval) moves the rate by a
// tenth at most, short enough that a change of pace shows in full within three seconds,
// and a stall as a falling rate at once. Samples are taken at redraws, at least a redraw
// interval (250 ms) apart, so that 3000 / 250 + 1 of them always reach back that far.
inline constexpr int64_t RATE_WINDOW_MS = 3000;
inline constexpr int32_t RATE_SAMPLES = 13;

// The rate and the time left rest on at least RATE_LEAST_SPAN_MS of samples: over less,
// a large write or a span filled that falls just inside or outside the window swings
// the figure several times over.
inline constexpr int64_t RATE_LEAST_SPAN_MS = 1000;

// One measurement: at a time, how far the phase had come.
struct RateSample {
  int64_t ms;     // monotonic time it was taken
  int64_t count;  // lines applied (reading) or bytes written (writing)
  int64_t share;  // how far the phase's share has come, or -1 when unknown
};

// The last RATE_SAMPLES samples of a phase, oldest overwritten first, and what the rate
// needs of the phase's start, which the ring may no longer hold.
struct RateSamples {
  RateSample sample[RATE_SAMPLES];
  int32_t next;       // where the next sample goes
  int32_t count;      // how many are held, up to RATE_SAMPLES
  int64_t begun_ms;   // the time of the phase's first sample
  RateSample before;  // the last sample before the count first moved
  bool moved;         // the count has moved since the phase's first sample
};

// Forgets every sample: a new phase counts other things. The next sample is its first.
void rate_reset(RateSamples *samples);

void rate_add(RateSamples *samples, RateSample sample);

// What the status line shows of the pace: both -1 where unknown.
struct RateShown {
  int64_t rate;     // counted a second
  int64_t left_ms;  // the estimated time left in the phase
};

// The rate and the time left, from the samples alone, as of the newest one. The rate is
// measured from the newest sample back to the latest one at least RATE_WINDOW_MS older,
// or the oldest held, but not from before the count first moved: a phase that begins
// with work that counts nothing (a span filled before its first write, a list sorted)
// would show a rate diluted by it. It is unknown until the count has moved, and while the
// samples it rests on span less than RATE_LEAST_SPAN_MS. The time left, from the share
// moved over the window, is unknown without the rate, when the share is unknown or did
// not move, when it would be longer than twice the phase's time so far (the phase is
// then in its first third, where an estimate swings most), or longer than a hundred
// hours.
RateShown rate_estimate(const RateSamples *samples, int64_t share_total);
