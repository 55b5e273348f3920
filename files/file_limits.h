// How much memory the script, source and destination files may use, in one record, so
// that tests can reach every plan with small files and tiny budgets.
#pragma once

#include <cstdint>

struct FileLimits {
  int64_t script_chunk;        // bytes asked of one read of the map script
  int64_t source_whole_limit;  // a regular source up to this size is read whole
  int64_t source_page_size;    // a larger source is read in aligned pages of this size,
  int32_t source_cache_pages;  // of which at most this many are kept
  int32_t log_blocks;          // pieces a write log round holds before it goes out
  int64_t copy_pairs;          // block copies listed before the list goes out
  int64_t table_least_copies;  // copies listed before a table may take them over
  int64_t table_blocks;        // destination blocks a table of block copies may cover
  int64_t table_window;        // destination bytes made per pass from a source in memory
  int64_t table_budget;        // the most a table and the passes over a large source take
  int64_t source_chunk;        // bytes of a large source read at a time by those passes
};

// The budgets of a real run: a script read in 1 MiB pieces; a source of up to 96 MiB
// held whole, or else 96 MiB of its pages; block copies listed, 4 Mi of them (32 MiB)
// at a time, or, when they cover a destination of up to 1.5 GiB densely, recorded in a
// table; byte writes gathered 2 Mi pieces at a time. Each plan keeps under 300 MiB.
inline constexpr FileLimits DEFAULT_FILE_LIMITS = {
    .script_chunk = int64_t{1} << 20,
    .source_whole_limit = int64_t{96} << 20,
    .source_page_size = int64_t{16} << 10,
    .source_cache_pages = 6144,
    .log_blocks = 1 << 21,
    .copy_pairs = int64_t{4} << 20,
    .table_least_copies = 4096,
    .table_blocks = int64_t{48} << 20,
    .table_window = int64_t{8} << 20,
    .table_budget = int64_t{280} << 20,
    .source_chunk = int64_t{1} << 20,
};
