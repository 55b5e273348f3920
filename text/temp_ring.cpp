// The temporary ring: a fixed ring of zero-filled blocks that every text helper hands
// its results out of, so that callers chain helpers without ever releasing a result.
// A slot keeps its block when it comes round again and zeroes it for the new text, so
// the millions of temporaries of a long script cost no allocation each.
#include "text/temp_ring.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TEMP_RING_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEMP_RING_POISONS 1
#endif
#endif

#ifdef TEMP_RING_POISONS
#include <sanitizer/asan_interface.h>
#endif

// Zero-initialised as a static: every slot empty, last_slot 0, no failure yet.
TempRing temp_ring;

namespace {

constexpr size_t SMALLEST_BLOCK = 256;  // room for a typical script line and its slack

// Under AddressSanitizer the part of a kept block beyond the temporary asked for is
// made unreachable, so that a write past a temporary is caught as it would be with a
// block of exactly its size.
void limit_to(const char *block, size_t capacity, size_t size) {
#ifdef TEMP_RING_POISONS
  ASAN_UNPOISON_MEMORY_REGION(block, capacity);
  ASAN_POISON_MEMORY_REGION(block + size, capacity - size);
#else
  (void)block;
  (void)capacity;
  (void)size;
#endif
}

// A kept block serves when it is large enough and not far larger than needed, so that
// one long text does not pin a large block in a slot for good.
bool block_fits(size_t capacity, size_t size) {
  return capacity >= size && capacity <= 2 * size + SMALLEST_BLOCK;
}

}  // namespace

char *temp_string(int32_t length) {
  size_t size = static_cast<size_t>(length > 0 ? length : 0) + static_cast<size_t>(TEMP_SLACK);
  temp_ring.last_slot = (temp_ring.last_slot + 1) % TEMP_RING_SLOTS;
  char **slot = &temp_ring.slots[temp_ring.last_slot];
  size_t *capacity = &temp_ring.capacities[temp_ring.last_slot];
  if (*slot == nullptr || !block_fits(*capacity, size)) {
    if (*slot != nullptr) {
      limit_to(*slot, *capacity, *capacity);
    }
    free(*slot);
    *capacity = size > SMALLEST_BLOCK ? size : SMALLEST_BLOCK;
    *slot = static_cast<char *>(malloc(*capacity));
    if (*slot == nullptr) {
      *capacity = 0;
      temp_ring.allocation_failed = true;
      return nullptr;
    }
  }
  limit_to(*slot, *capacity, size);
  memset(*slot, 0, size);
  return *slot;
}

const char *copy_to_temporary(const char *text, int32_t count, int32_t room) {
  char *copy = temp_string(room);
  if (copy == nullptr) {
    return EMPTY_TEXT;
  }
  // The block is zero-filled, so the copy ends with a terminator.
  memcpy(copy, text, static_cast<size_t>(count));
  return copy;
}
