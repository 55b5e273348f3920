// The inside of the destination file, shared by its plans: the gathering of writes in
// the first bytes and in a log (destination_file.cpp), and the table of block copies
// for a large dense destination (destination_table.cpp).
#pragma once

#include <cstdint>

#include "platform/destination_file.h"
#include "platform/source_file.h"

inline constexpr int32_t PIECE_ROOM = 32;  // bytes a write may carry: one block
inline constexpr int64_t PAGE_SHIFT = 12;  // pages of 4 KiB: the unit of a hole
inline constexpr int64_t PAGE = int64_t{1} << PAGE_SHIFT;
inline constexpr int64_t LARGEST_WRITE = int64_t{8} << 20;

struct LogPiece {
  int64_t offset;
  int32_t length;
  int32_t order;  // place in the log, which also places its bytes; later ones win
};

struct DestinationFile {
  int fd;
  bool regular;        // a regular file: its length is set, its gaps left as holes
  bool error;          // a write failed, or memory for gathering; stays set
  bool out_of_memory;  // the failure was memory
  int64_t end;         // one past the furthest byte written
  int64_t length_set;  // the file's length as last set
  FileLimits limits;

  // Table plan: block copies recorded, not made. table[d] is 1 + the source block that
  // destination block d gets, 0 for none; the source is read when the table goes out.
  bool table_on;
  uint32_t *table;
  unsigned char *table_pages;   // one mark for every TABLE_PAGE_BLOCKS entries set
  int64_t table_pages_marked;
  int64_t table_copies;         // copies recorded, repeats included
  int64_t table_end;            // one past the largest destination block recorded
  SourceFile *table_source;     // the source the recorded blocks come from

  // Dense plan: bytes [0, dense_limit) in dense; touched[p] marks page p written.
  bool dense_on;
  unsigned char *dense;
  unsigned char *touched;
  int64_t touched_end;  // one past the last page marked

  // Log plan: pieces in the order written, their bytes at piece_bytes + 32 × order.
  int32_t piece_count;
  LogPiece *pieces;
  unsigned char *piece_bytes;
};

void fail(DestinationFile *destination);
void fail_for_memory(DestinationFile *destination);

// The file's length made what the writes so far give it, before they go out.
bool length_set(DestinationFile *destination);

// Writes count bytes at offset in large writes. False on failure.
bool write_range(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 int64_t count);

// Writes the marked 4 KiB pages of bytes (which stand at offset of the file), neighbours
// in one write, the last cut at the file's end. False on failure.
bool pages_write(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 const unsigned char *touched, int64_t pages);

// Records a block copy in the table; false when the table cannot take it (too far, too
// sparse, or no memory), and then nothing is recorded.
bool table_record(DestinationFile *destination, int64_t destination_block, SourceFile *source,
                  int64_t source_block);

// Makes every recorded copy, in passes over windows of the destination, and gives the
// table up: block copies then go to the other plans. False on a failed write or a failed
// read of the source (whose error flag is then set).
bool table_write_out(DestinationFile *destination);

void table_prefetch(const DestinationFile *destination, int64_t destination_block);

void table_release(DestinationFile *destination);
