// The run's memory budget and the limits of the files within it.
#include "files/budget.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "files/plans.h"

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
    int64_t left = memory.address_space - memory.address_space_used;
    total = std::min(total, left - UNCOUNTED_MAPPINGS - left / 16);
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

namespace {

// A size in the largest unit that keeps it whole, or in MiB with a decimal.
void size_text(int64_t bytes, char *text, size_t size) {
  if (bytes >= (int64_t{1} << 30) && bytes % (int64_t{1} << 30) == 0) {
    snprintf(text, size, "%lld GiB", static_cast<long long>(bytes >> 30));
  } else if (bytes >= MIB && bytes % MIB == 0) {
    snprintf(text, size, "%lld MiB", static_cast<long long>(bytes >> 20));
  } else if (bytes >= MIB) {
    snprintf(text, size, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(MIB));
  } else {
    snprintf(text, size, "%lld KiB", static_cast<long long>((bytes + 1023) >> 10));
  }
}

// "N spans of SIZE" into text.
void spans_count_text(int64_t extent, int64_t span, bool first, char *text, size_t room) {
  char span_size[32];
  size_text(span * BLOCK_SIZE, span_size, sizeof span_size);
  int64_t spans = (extent + span - 1) / span;
  snprintf(text, room, "%lld%s of %s", static_cast<long long>(spans),
           !first       ? ""
           : spans == 1 ? " span"
                        : " spans",
           span_size);
}

// "PLAN in N spans of SIZE, SOURCE", or what has no room when not one span fits. A table
// whose copies keep near their sources goes out in spans of near_span instead: when that
// differs, "PLAN in N spans of SIZE or M of SIZE, SOURCE".
void spans_text(const char *plan, const char *spilled, int64_t extent, int64_t span,
                int64_t near_span, const char *source, char *text, size_t room) {
  if (span == 0) {
    snprintf(text, room, "out of memory for the %s's spans", plan);
    return;
  }
  char spans[64];
  spans_count_text(extent, near_span > 0 ? near_span : span, true, spans, sizeof spans);
  char others[64] = "";
  if (near_span > 0 && near_span != span) {
    std::strcpy(others, " or ");
    spans_count_text(extent, span, false, others + 4, sizeof others - 4);
  }
  snprintf(text, room, "%s%s in %s%s, %s", plan, spilled, spans, others, source);
}

}  // namespace

void describe_plan_within(const JobShape &shape, const FileLimits &limits, char *text,
                          int32_t size) {
  auto room = static_cast<size_t>(size);
  if (shape.mappings == 0) {
    snprintf(text, room, "no copies");
    return;
  }
  // The sparse list reads a source within the limit whole, else a page at a time.
  bool whole = shape.source_size > 0 && shape.source_size <= limits.source_whole_limit;
  bool chunks = spans_by_chunks(limits, shape.source_size, whole);
  const char *source = chunks  ? "source read in chunks"
                       : whole ? "source in memory"
                               : "source read in pages";
  int64_t extent = shape.destination_blocks;
  int64_t pairs = list_room(limits);
  bool dense = dense_copies(std::min(shape.mappings, std::min(pairs, FIRST_PAIR_ROOM)), extent) ||
               dense_copies(std::min(shape.mappings, pairs), extent);
  if (dense && extent <= table_reach(limits)) {
    // The table keeps its entries up to the last, and its marks, while its spans go out.
    int64_t reach = table_reach(limits);
    int64_t table = extent * int64_t{sizeof(uint32_t)} + reach / TABLE_MARK_BLOCKS + 1;
    int64_t left = limits.destination_memory - table -
                   (chunks ? chunk_pass_cost(limits, shape.source_size) : 0);
    int64_t span = span_blocks(limits, left, extent, false, chunks, false, shape.source_size);
    int64_t near_span =
        chunks ? span_blocks(limits, left, extent, false, chunks, true, shape.source_size) : 0;
    spans_text("table", "", extent, span, near_span, source, text, room);
    return;
  }
  int64_t rounds = (shape.mappings + pairs - 1) / pairs;
  int64_t per_round = std::min(shape.mappings, pairs);
  if (!dense_copies(per_round, extent)) {
    snprintf(text, room, "sparse list, sorted, in %lld round%s, %s", static_cast<long long>(rounds),
             rounds == 1 ? "" : "s", whole ? "source in memory" : "source read in pages");
    return;
  }
  // A dense list that outgrows its room is spilled whole, and its spans have the memory
  // but for the buffer that reads the spill back.
  bool spilled = shape.mappings > pairs;
  int64_t list = (spilled ? spill_read_pairs(limits) : shape.mappings) * int64_t{sizeof(CopyPair)};
  int64_t left =
      limits.destination_memory - list - (chunks ? chunk_pass_cost(limits, shape.source_size) : 0);
  int64_t span = span_blocks(limits, left, extent, true, chunks, false, shape.source_size);
  spans_text("list", spilled ? " spilled beside the destination" : "", extent, span, 0, source,
             text, room);
}

void describe_plan(const JobShape &shape, const Budget &budget, char *text, int32_t size) {
  describe_plan_within(shape, limits_within(budget), text, size);
}
