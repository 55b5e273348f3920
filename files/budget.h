// The run's memory budget, decided once at the start from what is known then. Every
// buffer of the source and the destination is taken out of it before it is allocated, so
// that no plan counts on room that another took, and a larger budget never fails where a
// smaller one works.
#pragma once

#include <cstdint>

#include "files/file_limits.h"
#include "platform/memory.h"

// What the budget is decided from.
struct BudgetFacts {
  MemoryFacts memory;   // the machine's memory and the process's limits
  int64_t source_size;  // bytes readable from the source by offset; -1 when unknown
  int64_t script_size;  // bytes of the map script; -1 for a pipe
};

struct Budget {
  int64_t total;         // bytes the run's buffers may take in all
  int64_t source_whole;  // of which the source takes, read whole; 0 when it is read in pages
  int64_t source_cache;  // of which the source's page cache takes when it is not whole
  int64_t destination;   // of which the destination's plans may reserve
};

// The least the destination's plans need: the smallest list, log and span with their
// buffers. A budget that leaves less is out of memory before anything is read.
inline constexpr int64_t LEAST_DESTINATION_MEMORY = int64_t{1} << 20;

// A quarter of physical memory, or less where the address space limit, the data limit or
// the control group leaves less (with room for what the run maps beside its buffers); the
// source whole when it takes no more than its page cache would (a sixteenth, at most
// 64 MiB), the rest to the destination.
Budget budget_decide(const BudgetFacts &facts);

// The facts of this process now, for a source and a script of the sizes given.
BudgetFacts budget_facts_now(int64_t source_size, int64_t script_size);

// The address space that the budget's buffers and the files a job maps for reading may
// take together: what the address space limit leaves, as the budget counts it, or
// INT64_MAX without a limit. A file's mapped pages are the system's cache, not the
// process's memory: only this limit counts them.
int64_t budget_address_room(const BudgetFacts &facts);

// True when the budget leaves the destination at least its least plan.
bool budget_enough(const Budget &budget);

// The limits of the files within the budget.
FileLimits limits_within(const Budget &budget);
