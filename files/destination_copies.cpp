// Which plan the block copies take, as plan_choose answers for what they hold, and when
// they go out. Copies are listed in the order made. When the list fills its room and covers its
// destination densely while nothing has been written, it moves into a table, as long as the table
// can reach that far; otherwise the list doubles, up to its share of the memory. A list that can
// grow no more is spilled to a file beside the destination when it is dense, and goes out as a
// round of its own when it is sparse; either way it starts again. A list that goes out
// is made in spans when it is dense or has a spill; otherwise it is sorted and written
// run by run.
#include "files/destination_copies.h"

#include "files/destination_spans.h"
#include "files/destination_types.h"

namespace {

// The plan for the copies the list holds, with one more to come (`coming`), as plan_choose
// tells it.
PlanChoice list_plan(const BlockCopies *copies, const OpenDestination *out,
                     const MemoryAccount *memory, int64_t coming) {
  const CopyList &list = copies->list;
  return plan_choose(shape_held(false, list.count + list.spilled + coming, list.end,
                                list.spilled > 0, copies->source, out),
                     memory->limits);
}

// A round that goes out before the end, as the list or table has no more room.
void round_write_out(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory) {
  out->plans_taken |= PLAN_MID_RUN_ROUND;
  if (!copies_write_out(copies, out, memory)) {
    fail(&out->fault);
  }
}

// The table made in spans and given up. False when a write or a read of the source
// failed, a stopping signal came, or not one span fits (recorded as out of memory).
bool table_write_out(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory) {
  CopyTable *table = &copies->table;
  table_shrink_to_end(table, memory);
  SpansOutcome outcome = spans_from_table(table, copies->source, out, memory);
  table_release(table, memory);
  if (outcome == SpansOutcome::no_memory) {
    fail_for_memory(&out->fault);
  }
  return outcome == SpansOutcome::written;
}

// A dense list, or one with a spill, is made in spans; once a spill holds the first
// pairs, the rest join them there, so that the spans have all the memory. A sparse list
// goes out sorted.
bool list_write_out(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory) {
  CopyList *list = &copies->list;
  bool written = false;
  SpansOutcome outcome = SpansOutcome::no_memory;
  if (list_plan(copies, out, memory, 0).plan != CopyPlan::sparse_list) {
    if (list->spilled > 0 && list_spill(list, out)) {
      list_memory_free(list, memory);
    }
    outcome = spans_from_list(list, copies->source, out, memory);
    written = outcome == SpansOutcome::written;
  }
  if (outcome == SpansOutcome::no_memory) {
    if (list->spilled > 0) {
      fail_for_memory(&out->fault);
    } else {
      written = list_write_sparse(list, copies->source, out, memory);
    }
  }
  list_release(list, memory);
  return written;
}

}  // namespace

void copies_record(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory,
                   int32_t destination_block, SourceFile *source, int32_t source_block) {
  // Copies of another source go out before this one's are recorded.
  if (copies->source != source && copies_pending(copies) &&
      !copies_write_out(copies, out, memory)) {
    fail(&out->fault);
  }
  copies->source = source;
  CopyList *list = &copies->list;
  CopyTable *table = &copies->table;
  // A full list moves into a table when the plan for it and the copy to come says so.
  if (table->entries == nullptr && list->count == list->room && list->count > 0 &&
      list_plan(copies, out, memory, 1).plan == CopyPlan::table) {
    table_from_list(table, list, out, memory);
  }
  if (table->entries != nullptr) {
    if (destination_block < table->blocks) {
      table_store(table, destination_block, source_block);
      return;
    }
    round_write_out(copies, out, memory);  // past the table's reach: the list takes over
  }
  // A full list that the plan spills goes to the spill, to be made in spans with the rest
  // at the end; otherwise it goes out as a round.
  if (list->count == list->room && !list_grow(list, memory)) {
    bool spilled = list_plan(copies, out, memory, 1).spilled && list_spill(list, out);
    if (!spilled && list->count > 0) {
      round_write_out(copies, out, memory);
    }
    if (list->count == list->room && !list_grow(list, memory)) {
      fail_for_memory(&out->fault);
      return;
    }
  }
  list_append(list, destination_block, source_block);
}

// A table is made only from copies listed, so it is never empty.
bool copies_pending(const BlockCopies *copies) {
  return copies->list.count > 0 || copies->list.spilled > 0 || copies->table.entries != nullptr;
}

bool copies_write_out(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory) {
  out->end = std::max(out->end, copies_end(*copies) * BLOCK_SIZE);
  bool written = true;
  if (copies->table.entries != nullptr) {
    written = table_write_out(copies, out, memory);  // which gives the table up
  } else if (copies->list.count > 0 || copies->list.spilled > 0) {
    written = list_write_out(copies, out, memory);  // which gives the list up
  } else {
    return true;
  }
  // The file now holds bytes that whole pages written later would overwrite with zeros.
  out->nothing_written = false;
  return written;
}

void copies_release(BlockCopies *copies, MemoryAccount *memory) {
  table_release(&copies->table, memory);
  list_release(&copies->list, memory);
}
