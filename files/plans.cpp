// How large each plan of the destination may be within its limits.
#include "files/plans.h"

#include <algorithm>
#include <bit>
#include <cmath>

int64_t list_room(const FileLimits &limits) {
  int64_t room = limits.destination_memory / 2 / int64_t{sizeof(CopyPair)};
  return std::max<int64_t>(1, std::min(room, limits.list_pairs));
}

int64_t table_reach(const FileLimits &limits) {
  int64_t reach = limits.destination_memory / 2 / int64_t{sizeof(uint32_t)};
  // Entries hold 1 + a source block in 32 bits, and the run's blocks are 31-bit.
  return std::min({reach, limits.table_blocks, int64_t{INT32_MAX} + 1});
}

bool dense_copies(int64_t copies, int64_t extent) { return copies * DENSE_SHARE >= extent; }

int64_t span_block_cost(bool from_list, bool by_chunks) {
  return BLOCK_SIZE + (from_list ? int64_t{sizeof(uint32_t)} : 0) +
         (by_chunks ? int64_t{sizeof(BucketEntry)} : 0);
}

int64_t chunk_blocks(const FileLimits &limits) {
  int64_t bytes = std::max(PAGE, std::min(limits.source_chunk, limits.destination_memory / 8));
  // Rounded down to a power of two: at least a page, so the shift is at least 7.
  auto shift = static_cast<int>(std::bit_width(static_cast<uint64_t>(bytes / BLOCK_SIZE))) - 1;
  return int64_t{1} << std::max(shift, 0);
}

bool spans_by_chunks(const FileLimits &limits, int64_t source_size, bool whole) {
  return source_size > chunk_blocks(limits) * BLOCK_SIZE || (source_size > 0 && !whole);
}

int64_t span_blocks(const FileLimits &limits, int64_t room, int64_t extent, bool from_list,
                    bool by_chunks, bool local, int64_t source_size) {
  // Page marks beside the window: two bytes for every 128 blocks, rounded up into the cost.
  int64_t blocks = room / (span_block_cost(from_list, by_chunks) + 1);
  constexpr int64_t LEAST_BLOCKS = LEAST_SPAN / BLOCK_SIZE;
  if (!from_list && (!by_chunks || local)) {
    blocks = std::min(blocks, LEAST_BLOCKS);
  } else if (by_chunks) {
    double product = static_cast<double>(std::max<int64_t>(source_size, 0)) *
                     static_cast<double>(extent * BLOCK_SIZE);
    auto best = static_cast<int64_t>(std::sqrt(product / FRESH_TO_READ_COST)) / BLOCK_SIZE;
    blocks = std::min(blocks, std::max(best, LEAST_BLOCKS));
  }
  int64_t needed = (extent + BLOCKS_PER_PAGE - 1) / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
  blocks = std::min({blocks, needed, limits.span_blocks});
  blocks = blocks / BLOCKS_PER_PAGE * BLOCKS_PER_PAGE;
  // Page marks count a page's blocks in one byte, and entries a span's block in 32 bits.
  return std::min<int64_t>(blocks, int64_t{1} << 31);
}

int64_t chunk_pass_cost(const FileLimits &limits, int64_t source_size) {
  int64_t chunk_bytes = chunk_blocks(limits) * BLOCK_SIZE;
  int64_t chunks = (std::max<int64_t>(source_size, 0) + chunk_bytes - 1) / chunk_bytes;
  return chunk_bytes + (chunks + 2) * int64_t{sizeof(int64_t)};
}

int64_t log_room(const FileLimits &limits) {
  int64_t room = limits.destination_memory / 4 / LOG_WRITE_COST;
  return std::max<int64_t>(1, std::min({room, limits.log_writes, int64_t{INT32_MAX}}));
}

int64_t run_blocks(const FileLimits &limits) {
  int64_t blocks = std::min(limits.largest_write, limits.destination_memory / 8) / BLOCK_SIZE;
  return std::max<int64_t>(1, blocks);
}

int64_t spill_read_pairs(const FileLimits &limits) {
  int64_t bytes = std::min(int64_t{1} << 20, limits.destination_memory / 16);
  return std::max<int64_t>(1, bytes / int64_t{sizeof(CopyPair)});
}
