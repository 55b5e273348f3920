// The script read, and its plain lines scanned, on a thread of their own, some batches
// ahead of the run's thread, which takes what was read in the script's order. Each batch
// and each line read as text is handed over with the reader as it stood after reading
// it, so that the run's thread meets the very events, line numbers and ends that the walk
// on one thread meets, and its mappings are applied in line order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "script/script.h"

// A script is read ahead from 24 MiB on, 1.6 M lines of 15 bytes, a job of a tenth of a
// second or more here: a run of 2 M random lines (30 MiB) then took 0.9 of its time on one
// thread, where one of 1.2 M lines (17 MiB) gained nothing that could be measured. Smaller
// jobs, as the other steps of a run, stay on one thread.
inline constexpr int64_t AHEAD_LEAST_BYTES = int64_t{24} << 20;

// Hand-overs in flight: 32 of some 4.3 KiB, up to 8,192 plain lines. A side that must wait
// sleeps until the other has moved half the ring, so that the two wake each other once
// every 16 hand-overs at most, not at each.
inline constexpr int32_t AHEAD_SLOTS = 32;

enum class AheadKind : uint8_t {
  batch,      // plain lines, in the slot's reader
  text_line,  // a line read as text, in the slot's line
  too_long,   // a line too long for a buffer, its rest read and dropped
  end,        // the end of the script, or of what could be read of it
};

struct AheadSlot {
  AheadKind kind;
  bool read_failed;             // a read of the script had failed once this was read
  ScriptReader reader;          // the reader after reading it
  char line[TEXT_BUFFER_SIZE];  // a line read as text
};

// The ring between the two threads. Only the reading thread writes a slot until it is
// handed over (produced moves past it), and only the run's thread reads it until it is
// given back (consumed moves past it).
struct ScriptAhead {
  AheadSlot slots[AHEAD_SLOTS];
  std::atomic<int64_t> produced;
  std::atomic<int64_t> consumed;
  std::atomic<bool> stop;  // the run's thread wants no more
  // What a side that must wait sleeps on; a change it awaits is made, then the lock taken
  // and given back before the other side is woken, so that no wake-up is lost.
  std::mutex lock;
  std::condition_variable changed;
  std::thread thread;
};

// Starts the reading thread on the script, from where reader stands (the header read).
// False, with nothing read, when no thread can be had; the walk then goes on one thread.
bool start_reading_ahead(ScriptAhead *ahead, ScriptFile *script, const ScriptReader &reader);

// Stops the reading thread and waits for it: the script is then the run's thread's again,
// at some place past what was taken.
void stop_reading_ahead(ScriptAhead *ahead);

// The next slot handed over, waited for.
const AheadSlot &next_slot(ScriptAhead *ahead);

// Gives the slot next_slot returned back to the reading thread.
void give_slot_back(ScriptAhead *ahead);

// The walk of walk_script over what the reading thread hands over: the same calls of the
// sink, in the same order, with walk->reader and walk->line as that walk has them.
template <typename Sink>
WalkEnd walk_script_ahead(ScriptWalk *walk, Sink &sink, ScriptAhead *ahead) {
  for (;;) {
    const AheadSlot &slot = next_slot(ahead);
    if (slot.kind == AheadKind::end) {
      return slot.read_failed ? WalkEnd::read_failed : WalkEnd::going;
    }
    if (!walk_detail::going(sink)) {
      return WalkEnd::stopped;
    }
    walk->reader = slot.reader;
    WalkEnd end = WalkEnd::going;
    if (slot.kind == AheadKind::batch) {
      end = walk_detail::take_batch(walk, sink);
    } else if (slot.kind == AheadKind::too_long) {
      end = !walk_detail::fault(sink, walk->reader.line_number, "line too long") ? WalkEnd::stopped
            : slot.read_failed ? WalkEnd::read_failed
                               : WalkEnd::going;
    } else if (slot.read_failed) {
      end = WalkEnd::read_failed;
    } else {
      std::memcpy(walk->line, slot.line, sizeof slot.line);  // bytes past a zero byte too
      end = take_text_line(walk, sink);
    }
    give_slot_back(ahead);
    if (end != WalkEnd::going) {
      return end;
    }
  }
}
