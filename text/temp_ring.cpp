// The temporary ring: a fixed ring of zero-filled blocks that every text helper hands
// its results out of, so that callers chain helpers without ever releasing a result.
#include "text/temp_ring.h"

#include <cstddef>
#include <cstdlib>

// Zero-initialised as a static: every slot empty, last_slot 0, no failure yet.
TempRing temp_ring;

char *temp_string(int32_t length) {
  size_t size = static_cast<size_t>(length > 0 ? length : 0) + static_cast<size_t>(TEMP_SLACK);
  temp_ring.last_slot = (temp_ring.last_slot + 1) % TEMP_RING_SLOTS;
  char **slot = &temp_ring.slots[temp_ring.last_slot];
  free(*slot);
  *slot = static_cast<char *>(calloc(size, 1));
  if (*slot == nullptr) {
    temp_ring.allocation_failed = true;
  }
  return *slot;
}
