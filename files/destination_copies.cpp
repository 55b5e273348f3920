// Which plan the block copies take, and when they go out. Copies are listed in the order
// made. When the list fills its room and covers its destination densely while nothing
// has been written, it moves into a table, as long as the table can reach that far;
// otherwise the list doubles, up to its share of the memory. A list that can grow no
// more is spilled to a file beside the destination when it is dense, and goes out as a
// round of its own when it is sparse; either way it starts again. A list that goes out
// is made in spans when it is dense or has a spill; otherwise it is sorted and written
// run by run.
#include <algorithm>

#include "files/destination_internal.h"

namespace {

void table_store(DestinationFile *destination, int32_t destination_block, int32_t source_block) {
  destination->table_marks[destination_block / TABLE_MARK_BLOCKS] = 1;
  destination->table[destination_block] = static_cast<uint32_t>(source_block) + 1;
  destination->table_end =
      std::max<int64_t>(destination->table_end, int64_t{destination_block} + 1);
}

// A round that goes out before the end, as the list or table has no more room.
void round_write_out(DestinationFile *destination) {
  destination->plans_taken |= PLAN_MID_RUN_ROUND;
  if (!copies_write_out(destination)) {
    fail(destination);
  }
}

// A dense list, or one with a spill, is made in spans; once a spill holds the first
// pairs, the rest join them there, so that the spans have all the memory. A sparse list
// goes out sorted.
bool list_write_out(DestinationFile *destination) {
  bool written = false;
  SpansOutcome outcome = SpansOutcome::no_memory;
  if (destination->spilled > 0 || dense_copies(destination->pair_count, destination->pairs_end)) {
    if (destination->spilled > 0 && list_spill(destination)) {
      list_memory_free(destination);
    }
    outcome = spans_from_list(destination);
    written = outcome == SpansOutcome::written;
  }
  if (outcome == SpansOutcome::no_memory) {
    if (destination->spilled > 0) {
      fail_for_memory(destination);
    } else {
      written = list_write_sparse(destination);
    }
  }
  list_release(destination);
  return written;
}

}  // namespace

void copies_record_slowly(DestinationFile *destination, int32_t destination_block,
                          SourceFile *source, int32_t source_block) {
  // Bytes logged go out before copies are recorded, and copies of another source before
  // this one's; the log's memory goes back for the copies.
  if (destination->log_count > 0 && !log_write_out(destination)) {
    fail(destination);
  }
  log_release(destination);
  if (destination->copy_source != source && copies_pending(destination) &&
      !copies_write_out(destination)) {
    fail(destination);
  }
  destination->copy_source = source;
  if (destination->table != nullptr) {
    if (destination_block < destination->table_blocks) {
      table_store(destination, destination_block, source_block);
      return;
    }
    round_write_out(destination);  // past the table's reach: the list takes over
  }
  if (destination->pair_count == destination->pair_room) {
    if (destination->nothing_written && destination->pair_count > 0 && destination->spilled == 0 &&
        dense_copies(destination->pair_count, destination->pairs_end) &&
        table_from_list(destination)) {
      copies_record_slowly(destination, destination_block, source, source_block);
      return;
    }
    // A full list that is dense goes to the spill, to be made in spans with the rest at
    // the end; a sparse one goes out as a round.
    if (!list_grow(destination)) {
      bool spilled =
          dense_copies(destination->pair_count + destination->spilled, destination->pairs_end) &&
          list_spill(destination);
      if (!spilled && destination->pair_count > 0) {
        round_write_out(destination);
      }
      if (destination->pair_count == destination->pair_room && !list_grow(destination)) {
        fail_for_memory(destination);
        return;
      }
    }
  }
  destination->pairs[destination->pair_count++] = {
      .destination_block = static_cast<uint32_t>(destination_block),
      .source_block = static_cast<uint32_t>(source_block)};
  destination->pairs_end =
      std::max<int64_t>(destination->pairs_end, int64_t{destination_block} + 1);
}

// A table is made only from copies listed, so it is never empty.
bool copies_pending(const DestinationFile *destination) {
  return destination->pair_count > 0 || destination->spilled > 0 || destination->table != nullptr;
}

bool copies_write_out(DestinationFile *destination) {
  destination->end = std::max(
      {destination->end, destination->pairs_end * BLOCK_SIZE, destination->table_end * BLOCK_SIZE});
  bool written = true;
  if (destination->table != nullptr) {
    written = table_write_out(destination);  // which gives the table up
  } else if (destination->pair_count > 0 || destination->spilled > 0) {
    written = list_write_out(destination);  // which gives the list up
  } else {
    return true;
  }
  // The file now holds bytes that whole pages written later would overwrite with zeros.
  destination->nothing_written = false;
  return written;
}

void copies_release(DestinationFile *destination) {
  table_release(destination);
  list_release(destination);
}
