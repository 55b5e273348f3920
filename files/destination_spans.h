// Copies made one span of the destination at a time, from the table or from a dense
// list: a span's window filled from the source, its touched pages written in large
// writes, pages no copy touched left as holes.
#pragma once

#include "files/destination_list.h"
#include "files/destination_memory.h"
#include "files/destination_table.h"
#include "files/destination_writes.h"
#include "files/plans.h"
#include "files/source_file.h"

enum class SpansOutcome {
  written,    // every span went out
  failed,     // a write or a read of the source failed, or a stopping signal came
  no_memory,  // not even the smallest span fits: nothing was done
};

// The shape of what the destination holds, for the plan it goes out by: extent blocks of
// the table (in_table) or of the list, which has mappings copies, some of them spilled.
JobShape shape_held(bool in_table, int64_t mappings, int64_t extent, bool spilled,
                    const SourceFile *source, const OpenDestination *out);

SpansOutcome spans_from_table(const CopyTable *table, SourceFile *source, OpenDestination *out,
                              MemoryAccount *memory);
// The spill read back through a buffer of its own, then the list.
SpansOutcome spans_from_list(const CopyList *list, SourceFile *source, OpenDestination *out,
                             MemoryAccount *memory);
