// The table of block copies. It covers up to half the
// destination's memory; only the parts of it that copies land in are backed by memory.
#include "files/destination_table.h"

namespace {

int64_t table_size(int64_t blocks) { return blocks * int64_t{sizeof(uint32_t)}; }
int64_t marks_size(int64_t blocks) { return blocks / TABLE_MARK_BLOCKS + 1; }

}  // namespace

void table_release(CopyTable *table, MemoryAccount *memory) {
  buffer_free(memory, reinterpret_cast<unsigned char *>(table->entries), table_size(table->blocks));
  buffer_free(memory, table->marks, table->marks_size);
  table->entries = nullptr;
  table->marks = nullptr;
  table->blocks = 0;
  table->end = 0;
}

bool table_from_list(CopyTable *table, CopyList *list, OpenDestination *out,
                     MemoryAccount *memory) {
  int64_t blocks = table_reach(memory->limits);
  if (blocks < list->end) {
    return false;
  }
  table->entries = reinterpret_cast<uint32_t *>(buffer_new(memory, table_size(blocks)));
  table->blocks = blocks;
  table->marks_size = marks_size(blocks);
  table->marks = buffer_new(memory, table->marks_size);
  if (table->entries == nullptr || table->marks == nullptr) {
    table_release(table, memory);
    return false;
  }
  out->plans_taken |= PLAN_TABLE;
  for (int64_t i = 0; i < list->count; ++i) {
    const CopyPair &pair = list->pairs[i];
    table_store(table, static_cast<int32_t>(pair.destination_block),
                static_cast<int32_t>(pair.source_block));
  }
  list_release(list, memory);
  return true;
}

void table_shrink_to_end(CopyTable *table, MemoryAccount *memory) {
  int64_t kept = std::max<int64_t>(table->end, 1);
  if (kept < table->blocks) {
    big_block_shrink(reinterpret_cast<unsigned char *>(table->entries),
                     static_cast<size_t>(table_size(table->blocks)),
                     static_cast<size_t>(table_size(kept)));
    memory_give_back(memory, table_size(table->blocks) - table_size(kept));
    table->blocks = kept;
  }
}
