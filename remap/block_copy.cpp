// The block copy: one 32-byte block from the source to the destination, moved whole.

#include "remap/remap.h"

void copy_block(RunState *run, int32_t source_index, int32_t destination_index) {
  destination_copy_block(run->destination, destination_index, run->source, source_index);
}

void prefetch_block(RunState *run, int32_t destination_index) {
  destination_prefetch(run->destination, destination_index);
}
