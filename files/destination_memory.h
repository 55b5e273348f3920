// The memory account of the destination's plans: every large buffer of a plan is taken
// from it before it is allocated, so that no plan counts on room that another holds.
#pragma once

#include <cstdint>

#include "files/file_limits.h"

struct MemoryAccount {
  FileLimits limits;  // what the plans may take; limits.destination_memory in all
  int64_t taken;      // bytes its buffers hold now
  int64_t peak;       // the most taken has been
};

// Room for bytes more is taken, or false when they do not fit.
bool memory_take(MemoryAccount *memory, int64_t bytes);
void memory_give_back(MemoryAccount *memory, int64_t bytes);
int64_t memory_left(const MemoryAccount *memory);

// The big_block and malloc of a plan's buffer, taken from the account first. nullptr when
// it does not fit or the system has no memory. buffer_free accepts nullptr.
unsigned char *buffer_new(MemoryAccount *memory, int64_t bytes);
void buffer_free(MemoryAccount *memory, unsigned char *buffer, int64_t bytes);
