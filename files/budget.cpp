// The run's memory budget and the limits of the files within it.
#include "files/budget.h"

#include <algorithm>

namespace {

constexpr int64_t MIB = int64_t{1} << 20;

// Without a figure for physical memory, a budget that any machine running this has.
constexpr int64_t UNKNOWN_MACHINE_BUDGET = 512 * MIB;

// What the run maps, once the budget is decided, beside the buffers the budget counts: the
// heap of small allocations, the stack as it grows, the rounding of large allocations.
// With 8 MiB and a sixteenth of what the limit leaves, every limit tried in steps of
// 1 MiB from the least went through.
constexpr int64_t UNCOUNTED_MAPPINGS = 8 * MIB;

// The part of those that RLIMIT_DATA counts, which is private writable mappings and the
// data segment: the heap of small allocations and the rounding of large ones, but not the
// stack, nor the program's text and its libraries' code (their data is in what is mapped
// at the start, VmData). The heap grows by at least 128 KiB (glibc's top pad) and the
// stdio buffers take a few KiB. With neither this nor the sixteenth kept, every data limit
// tried in steps of 256 KiB from the least went through, so both are margins here; the
// sixteenth stays, as the rounding of large allocations counts under either limit.
constexpr int64_t UNCOUNTED_DATA = 1 * MIB;

// A source's page cache, when the source is not held whole: a sixteenth of the budget,
// at most 64 MiB, which holds the pages of a sparse job's blocks that fall near each
// other; the large passes read chunks of their own.
constexpr int64_t LARGEST_SOURCE_CACHE = 64 * MIB;

// The address space a page cache of `cached` bytes takes: its pages, and a slot number for
// every page of the source (at most PAGE_SLOTS_LIMIT of them, a table of 16 MiB).
int64_t cache_cost(int64_t cached, int64_t page_size, int64_t source_size) {
  int64_t pages = std::min<int64_t>((std::max<int64_t>(source_size, 0) + page_size - 1) / page_size,
                                    int64_t{1} << 22);
  return cached + cached / page_size * 16 + pages * 4;
}

}  // namespace

Budget budget_decide(const BudgetFacts &facts) {
  const MemoryFacts &memory = facts.memory;
  int64_t total = memory.physical > 0 ? memory.physical / 4 : UNKNOWN_MACHINE_BUDGET;
  if (memory.group_limit != NO_LIMIT) {
    // Half of what the group has left: the page cache of the files counts there too.
    total = std::min(total, std::max<int64_t>(0, memory.group_limit - memory.group_used) / 2);
  }
  if (memory.address_space != NO_LIMIT) {
    total = std::min(total, budget_address_room(facts));
  }
  if (memory.data != NO_LIMIT) {
    int64_t left = memory.data - memory.data_used;
    total = std::min(total, left - UNCOUNTED_DATA - left / 16);
  }
  total = std::max<int64_t>(total, 0);
  Budget budget = {.total = total, .source_whole = 0, .source_cache = 0, .destination = 0};
  int64_t script_chunk = DEFAULT_FILE_LIMITS.script_chunk;
  int64_t left = std::max<int64_t>(0, total - script_chunk);
  // A source is held whole when that takes no more than the page cache it would have
  // otherwise: the sparse list then reads it in one pass of large reads instead of a page
  // at a time. The spans read any source past one chunk in chunks.
  int64_t page = DEFAULT_FILE_LIMITS.source_page_size;
  int64_t cached = std::min(LARGEST_SOURCE_CACHE, left / 16) / page * page;
  if (facts.source_size > 0 && facts.source_size <= cached) {
    budget.source_whole = facts.source_size;
  } else if (facts.source_size != 0) {
    budget.source_cache = cached > 0 ? cache_cost(cached, page, facts.source_size) : 0;
  }
  budget.destination = left - budget.source_whole - budget.source_cache;
  return budget;
}

BudgetFacts budget_facts_now(int64_t source_size, int64_t script_size) {
  return {.memory = memory_facts_now(), .source_size = source_size, .script_size = script_size};
}

int64_t budget_address_room(const BudgetFacts &facts) {
  const MemoryFacts &memory = facts.memory;
  if (memory.address_space == NO_LIMIT) {
    return INT64_MAX;
  }
  int64_t left = memory.address_space - memory.address_space_used;
  return left - UNCOUNTED_MAPPINGS - left / 16;
}

bool budget_enough(const Budget &budget) { return budget.destination >= LEAST_DESTINATION_MEMORY; }

FileLimits limits_within(const Budget &budget) {
  FileLimits limits = DEFAULT_FILE_LIMITS;
  // Only a source of known size is held whole; one of no known size (a character device,
  // a file of /proc) is read a page at a time, as it reads.
  limits.source_whole_limit = budget.source_whole > 0 ? budget.source_whole : 0;
  int64_t page = limits.source_page_size;
  int64_t cached = std::min(LARGEST_SOURCE_CACHE, budget.source_cache) / (page + 16) / page * page;
  limits.source_cache_pages = static_cast<int32_t>(cached / page);
  limits.destination_memory = std::max<int64_t>(0, budget.destination);
  return limits;
}
