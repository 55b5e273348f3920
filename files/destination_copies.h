// Which plan the block copies take, and when they go out: a list, a table made from it,
// a spill, rounds that go out before the end.
#pragma once

#include <algorithm>
#include <cstdint>

#include "files/destination_list.h"
#include "files/destination_memory.h"
#include "files/destination_table.h"
#include "files/destination_writes.h"
#include "files/source_file.h"

// Block copies from one source, recorded and made only when they go out: as a list of
// pairs in the order made, or, once the list shows them dense enough and while nothing has
// been written, as a table.
struct BlockCopies {
  SourceFile *source;  // the source the copies recorded come from
  CopyList list;
  CopyTable table;
};

// One past the largest destination block of the copies recorded.
inline int64_t copies_end(const BlockCopies &copies) {
  return std::max(copies.list.end, copies.table.end);
}

// Records a copy: the slow path of the per-line copy, when the list is full, there is a
// table and the block lies past it, or the source changed.
void copies_record(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory,
                   int32_t destination_block, SourceFile *source, int32_t source_block);

// True while copies are recorded that have not gone out.
bool copies_pending(const BlockCopies *copies);

// Makes every copy recorded, the file's end moved past them first. False when a write or
// a read failed, or a stopping signal came.
bool copies_write_out(BlockCopies *copies, OpenDestination *out, MemoryAccount *memory);

void copies_release(BlockCopies *copies, MemoryAccount *memory);
