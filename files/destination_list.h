// The list of block copies: pairs in the order made, growing as the job needs, with the
// spill of a dense list that has no more room. A sparse list goes out sorted, run by run;
// a dense one, or one with a spill, is made in spans (destination_spans.cpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "files/destination_memory.h"
#include "files/destination_writes.h"
#include "files/plans.h"
#include "files/source_file.h"

struct CopyList {
  CopyPair *pairs;
  int64_t room;      // pairs it has room for; it grows up to list_room
  int64_t count;     // pairs in it
  int64_t end;       // one past the largest destination block in the list and the spill
  NativeFile spill;  // pairs that the list had no room for, in the order made, in a file
                     // beside the destination; NO_FILE for none
  int64_t spilled;   // pairs in the spill, all made before those of the list
};

// Adds a copy, or false when the list has no room: the one append of the per-line path
// and of the slow path alike.
inline bool list_append(CopyList *list, int32_t destination_block, int32_t source_block) {
  if (list->count == list->room) {
    return false;
  }
  list->pairs[list->count++] = {.destination_block = static_cast<uint32_t>(destination_block),
                                .source_block = static_cast<uint32_t>(source_block)};
  list->end = std::max<int64_t>(list->end, int64_t{destination_block} + 1);
  return true;
}

// Room for more pairs: the list doubles, up to list_room. False when it may not or cannot.
bool list_grow(CopyList *list, MemoryAccount *memory);

// The sparse write-out: sorted by destination, each run of neighbouring blocks (or, into
// a file that holds nothing yet, of pages) written at once. False when a write or a read
// of the source failed, or a stopping signal came.
bool list_write_sparse(CopyList *list, SourceFile *source, OpenDestination *out,
                       MemoryAccount *memory);

// The pairs of the list written to the spill, which empties the list. False when the
// spill cannot be made or written.
bool list_spill(CopyList *list, OpenDestination *out);

// The list's memory given back, its extent and spill kept.
void list_memory_free(CopyList *list, MemoryAccount *memory);

// The list and the spill given up.
void list_release(CopyList *list, MemoryAccount *memory);
