// The temporary ring: where every text a helper returns lives until it is recycled.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t TEMP_RING_SLOTS = 2048;
inline constexpr int32_t TEMP_SLACK = 128;

struct TempRing {
  char *slots[TEMP_RING_SLOTS];        // the temporaries; nullptr where none was handed out yet
  size_t capacities[TEMP_RING_SLOTS];  // bytes of each slot's block, kept for its next turn
  int32_t last_slot;                   // the slot of the latest hand-out
  bool allocation_failed;              // a block could not be had; the caller reports it
};

// The one process-wide ring.
extern TempRing temp_ring;

// Hands out a temporary: a zero-filled block of length + TEMP_SLACK bytes in the
// next slot, ending the temporary handed out 2048 hand-outs before (its block is
// zeroed and used again when large enough, else released). The first
// hand-out of the process takes slot 1, the 2048th slot 0. When no block can be had
// it sets allocation_failed and returns nullptr; the slot is then empty. A negative
// length counts as 0.
char *temp_string(int32_t length);

// What a helper returns when the ring cannot hand out a block: the empty text, which
// lives for the whole process.
inline constexpr char EMPTY_TEXT[] = "";

// A temporary of temp_string(room) that holds the first count bytes of text, count <=
// room, and a terminator after them; EMPTY_TEXT when no block can be had.
const char *copy_to_temporary(const char *text, int32_t count, int32_t room);
