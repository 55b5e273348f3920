// A way a file of the platform layer may use memory, named for the trace of the tests
// that go through every one, with the plans of the destination it is to take.
#pragma once

#include "files/destination_file.h"
#include "files/file_limits.h"
#include "files/plans.h"

struct Plan {
  const char *name;
  FileLimits limits;
  unsigned plans;  // the DestinationPlan bits the job of the test is to take; 0: not checked
};

// Limits small enough for files of a few KiB to reach every plan: 4 KiB pages, chunks
// and writes, 1 MiB for the destination's plans; tests lower the caps from here.
inline constexpr FileLimits SMALL_LIMITS = {
    .script_chunk = 4096,
    .source_whole_limit = int64_t{1} << 20,
    .source_page_size = 4096,
    .source_cache_pages = 4,
    .source_chunk = 4096,
    .destination_memory = int64_t{1} << 20,
    .largest_write = 4096,
    .list_pairs = UNCAPPED,
    .table_blocks = UNCAPPED,
    .span_blocks = UNCAPPED,
    .threads = 1,
    .seconds_a_thread = SECONDS_A_THREAD,
    .thread_stack = THREAD_STACK,
};

// The DestinationPlan bits that a job takes when it goes out as choice says, in one part:
// the plan, its spill, its rounds, and how its spans read the source and the file.
inline unsigned plan_bits(const PlanChoice &choice) {
  switch (choice.plan) {
    case CopyPlan::none:
      return 0;
    case CopyPlan::sparse_list:
      return PLAN_SPARSE_LIST | (choice.rounds > 1 ? PLAN_MID_RUN_ROUND : 0U);
    case CopyPlan::table:
    case CopyPlan::list_spans:
      break;
  }
  return (choice.plan == CopyPlan::table ? PLAN_TABLE : PLAN_LIST_SPANS) |
         (choice.spilled ? PLAN_SPILL : 0U) | (choice.read_back ? PLAN_READ_BACK : 0U) |
         (choice.source == SourceRead::chunks ? PLAN_SOURCE_CHUNKS : 0U);
}
