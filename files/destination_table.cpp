// The table of block copies: one entry for each destination block, 1 + the source block
// it gets (0 for none), later copies over earlier ones, with a mark for every 4 KiB of
// entries that a copy landed in. It is made from a list that turned out dense while
// nothing had been written, covers up to half the destination's memory, and goes out in
// spans (destination_spans.cpp).
#include <algorithm>

#include "files/destination_internal.h"

namespace {

int64_t table_size(int64_t blocks) { return blocks * int64_t{sizeof(uint32_t)}; }
int64_t marks_size(int64_t blocks) { return blocks / TABLE_MARK_BLOCKS + 1; }

}  // namespace

void table_release(DestinationFile *destination) {
  buffer_free(destination, reinterpret_cast<unsigned char *>(destination->table),
              table_size(destination->table_blocks));
  buffer_free(destination, destination->table_marks, destination->marks_size);
  destination->table = nullptr;
  destination->table_marks = nullptr;
  destination->table_blocks = 0;
  destination->table_end = 0;
}

bool table_from_list(DestinationFile *destination) {
  int64_t blocks = table_reach(destination->limits);
  if (blocks < destination->pairs_end) {
    return false;
  }
  // Only the parts of the table that copies land in are backed by memory.
  destination->table = reinterpret_cast<uint32_t *>(buffer_new(destination, table_size(blocks)));
  destination->table_blocks = blocks;
  destination->marks_size = marks_size(blocks);
  destination->table_marks = buffer_new(destination, destination->marks_size);
  if (destination->table == nullptr || destination->table_marks == nullptr) {
    table_release(destination);
    return false;
  }
  destination->plans_taken |= PLAN_TABLE;
  for (int64_t i = 0; i < destination->pair_count; ++i) {
    const CopyPair &pair = destination->pairs[i];
    destination->table_marks[pair.destination_block / TABLE_MARK_BLOCKS] = 1;
    destination->table[pair.destination_block] = pair.source_block + 1;
  }
  destination->table_end = destination->pairs_end;
  list_release(destination);
  return true;
}

bool table_write_out(DestinationFile *destination) {
  // The table grows no more: what it reserved past its last entry goes back, for the spans.
  int64_t kept = std::max<int64_t>(destination->table_end, 1);
  if (kept < destination->table_blocks) {
    big_block_shrink(reinterpret_cast<unsigned char *>(destination->table),
                     static_cast<size_t>(table_size(destination->table_blocks)),
                     static_cast<size_t>(table_size(kept)));
    memory_give_back(destination, table_size(destination->table_blocks) - table_size(kept));
    destination->table_blocks = kept;
  }
  SpansOutcome outcome = spans_from_table(destination);
  table_release(destination);
  if (outcome == SpansOutcome::no_memory) {
    fail_for_memory(destination);
  }
  return outcome == SpansOutcome::written;
}
