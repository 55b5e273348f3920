// The memory account of the destination's plans.
#include "files/destination_memory.h"

#include <algorithm>

#include "platform/file_io.h"

// Keeps a running sum of bytes against a limit: buffer_new reserves before it allocates, and
// buffer_free undoes both, so it must be given the size that was taken.
bool memory_take(MemoryAccount *memory, int64_t bytes) {
  // With a limit of 100 and 60 taken, 40 fits and 41 is refused, the account unchanged.
  if (bytes > memory_left(memory)) {
    return false;
  }
  memory->taken += bytes;
  memory->peak = std::max(memory->peak, memory->taken);
  return true;
}

void memory_give_back(MemoryAccount *memory, int64_t bytes) { memory->taken -= bytes; }

int64_t memory_left(const MemoryAccount *memory) {
  return memory->limits.destination_memory - memory->taken;
}

unsigned char *buffer_new(MemoryAccount *memory, int64_t bytes) {
  if (!memory_take(memory, bytes)) {
    return nullptr;
  }
  unsigned char *buffer = big_block_new(static_cast<size_t>(bytes));
  // The reservation is undone, though peak keeps the raised value.
  if (buffer == nullptr) {
    memory_give_back(memory, bytes);
  }
  return buffer;
}

void buffer_free(MemoryAccount *memory, unsigned char *buffer, int64_t bytes) {
  // A failed buffer_new left nothing reserved, so giving bytes back for nullptr would make taken
  // too low.
  if (buffer != nullptr) {
    big_block_free(buffer, static_cast<size_t>(bytes));
    memory_give_back(memory, bytes);
  }
}
