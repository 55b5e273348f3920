// The reading thread of a script read ahead, and the hand-over of its slots.
#include "script/ahead.h"

#include <system_error>

namespace {

// Wakes the side that may wait for a change just made.
void wake_other_side(ScriptAhead *ahead) {
  { std::lock_guard<std::mutex> held(ahead->lock); }
  ahead->changed.notify_all();
}

// Waits until the reading thread may write the slot of hand-over `next`: at once while
// the ring has room, else once half of it is free. False once the run's thread stops it.
bool wait_for_room(ScriptAhead *ahead, int64_t next) {
  if (next - ahead->consumed.load(std::memory_order_acquire) < AHEAD_SLOTS) {
    return !ahead->stop.load(std::memory_order_acquire);
  }
  std::unique_lock<std::mutex> held(ahead->lock);
  ahead->changed.wait(held, [&] {
    return ahead->stop.load(std::memory_order_acquire) ||
           next - ahead->consumed.load(std::memory_order_acquire) <= AHEAD_SLOTS / 2;
  });
  return !ahead->stop.load(std::memory_order_acquire);
}

// The walk's reads, each into a slot: a batch of plain lines, else a line read as text,
// until the end of the script, which is handed over last.
void read_ahead(ScriptAhead *ahead, ScriptFile *script, ScriptReader reader) {
  char rest[TEXT_BUFFER_SIZE];
  for (int64_t next = 0;; ++next) {
    if (!wait_for_room(ahead, next)) {
      return;
    }
    AheadSlot &slot = ahead->slots[next % AHEAD_SLOTS];
    bool ended = at_end_of_input(script);
    if (ended) {
      slot.kind = AheadKind::end;
    } else if (read_plain_batch(&reader, script) > 0) {
      slot.kind = AheadKind::batch;
    } else {
      read_script_line(&reader, script, slot.line);
      slot.kind = AheadKind::text_line;
      if (reader.line_too_long) {
        slot.kind = AheadKind::too_long;
        walk_detail::skip_rest_of_line(&reader, script, rest);
      }
    }
    slot.reader = reader;
    slot.read_failed = script_error(script);
    ahead->produced.store(next + 1, std::memory_order_release);
    wake_other_side(ahead);
    if (ended) {
      return;
    }
  }
}

}  // namespace

bool start_reading_ahead(ScriptAhead *ahead, ScriptFile *script, const ScriptReader &reader) {
  ahead->produced.store(0);
  ahead->consumed.store(0);
  ahead->stop.store(false);
  try {
    ahead->thread = std::thread(read_ahead, ahead, script, reader);
  } catch (const std::system_error &) {
    return false;  // no thread to be had (a limit on processes or memory)
  }
  return true;
}

void stop_reading_ahead(ScriptAhead *ahead) {
  ahead->stop.store(true, std::memory_order_release);
  wake_other_side(ahead);
  if (ahead->thread.joinable()) {
    ahead->thread.join();
  }
}

const AheadSlot &next_slot(ScriptAhead *ahead) {
  int64_t next = ahead->consumed.load(std::memory_order_relaxed);
  if (ahead->produced.load(std::memory_order_acquire) <= next) {
    std::unique_lock<std::mutex> held(ahead->lock);
    ahead->changed.wait(held,
                        [&] { return ahead->produced.load(std::memory_order_acquire) > next; });
  }
  return ahead->slots[next % AHEAD_SLOTS];
}

void give_slot_back(ScriptAhead *ahead) {
  int64_t given = ahead->consumed.load(std::memory_order_relaxed) + 1;
  ahead->consumed.store(given, std::memory_order_release);
  // The reading thread waits for half the ring: it is woken only when that is free.
  if (given % (AHEAD_SLOTS / 2) == 0) {
    wake_other_side(ahead);
  }
}
