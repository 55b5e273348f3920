// A way a file of the platform layer may use memory, named for the trace of the tests
// that go through every one, with the plans of the destination it is to take.
#pragma once

#include "files/destination_file.h"
#include "files/file_limits.h"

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
    .log_writes = UNCAPPED,
};
