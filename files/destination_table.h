// The table of block copies: one entry for each destination block, 1 + the source block
// it gets (0 for none), later copies over earlier ones, with a mark for every 4 KiB of
// entries that a copy landed in. It is made from a list that turned out dense while
// nothing had been written, and goes out in spans (destination_spans.cpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "files/destination_list.h"
#include "files/destination_memory.h"
#include "files/destination_writes.h"
#include "files/plans.h"
#include "files/source_file.h"

struct CopyTable {
  uint32_t *entries;     // entries[d]: 1 + the source block of destination block d; 0: none
  unsigned char *marks;  // a mark for every TABLE_MARK_BLOCKS entries, once one is set
  int64_t marks_size;    // bytes of marks
  int64_t blocks;        // the entries it has room for; 0 when there is no table
  int64_t end;           // one past the largest destination block in it
};

// Records a copy to a block within the table's room: the one store of the per-line path
// and of the slow path alike.
inline void table_store(CopyTable *table, int32_t destination_block, int32_t source_block) {
  table->marks[destination_block / TABLE_MARK_BLOCKS] = 1;
  table->entries[destination_block] = static_cast<uint32_t>(source_block) + 1;
  table->end = std::max<int64_t>(table->end, int64_t{destination_block} + 1);
}

// The list's copies moved into a table that reaches table_reach, the list given up.
// False, the list kept, when the table cannot reach the list's end or has no memory.
bool table_from_list(CopyTable *table, CopyList *list, OpenDestination *out, MemoryAccount *memory);

// The table grows no more: what it reserved past its last entry goes back, for the spans
// that make it.
void table_shrink_to_end(CopyTable *table, MemoryAccount *memory);

void table_release(CopyTable *table, MemoryAccount *memory);
