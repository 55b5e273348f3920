// The inside of the destination file, shared by its plans: the log of byte writes
// (destination_file.cpp), and the list and table of block copies
// (destination_copies.cpp).
#pragma once

#include <cstdint>

#include "files/destination_file.h"
#include "files/source_file.h"

inline constexpr int32_t PIECE_ROOM = 32;  // bytes a write may carry: one block
inline constexpr int64_t PAGE_SHIFT = 12;  // pages of 4 KiB: the unit of a hole
inline constexpr int64_t PAGE = int64_t{1} << PAGE_SHIFT;
inline constexpr int64_t LARGEST_WRITE = int64_t{8} << 20;

struct LogPiece {
  int64_t offset;
  int32_t length;
  int32_t order;  // place in the log, which also places its bytes; later ones win
};

struct CopyPair {
  uint32_t destination_block;
  uint32_t source_block;
};

struct DestinationFile {
  NativeFile file;
  char *path;             // where it was opened, to remove it again if this run made it
  FileIdentity identity;  // the file opened, told apart from another put at path later
  bool created;           // this run's open made the file
  bool claimed;           // the file has been emptied for the run's bytes: it has changed
  bool claim_failed;      // emptying it failed
  int system_error;       // the system's code for the first failure; 0 for none
  bool regular;           // a regular file: its length is set, its gaps left as holes
  bool error;             // a write failed, or memory for gathering; stays set
  bool out_of_memory;     // the failure was memory
  int64_t end;            // one past the furthest byte written
  int64_t length_set;     // the file's length as last set
  FileLimits limits;
  void (*tick)();  // called between the large writes of the finish; may be nullptr

  bool nothing_written;  // no round has gone to the file yet: whole pages may be written

  // Block copies from copy_source, recorded and made only when they go out: as a list
  // of pairs, in the order made, or, once the list shows them dense enough and while
  // nothing has been written, as a table: table[d] is 1 + the source block that
  // destination block d gets, 0 for none, later copies over earlier ones.
  SourceFile *copy_source;
  CopyPair *pairs;
  int64_t pair_room;  // pairs the list has room for; it grows up to limits.copy_pairs
  int64_t pair_count;
  int64_t pairs_end;  // one past the largest destination block in the list
  uint32_t *table;
  unsigned char *table_pages;  // a mark for every 1024 table entries, once one is set
  int64_t table_end;           // one past the largest destination block in the table

  // Log plan: pieces in the order written, their bytes at piece_bytes + 32 × order.
  int32_t piece_count;
  LogPiece *pieces;
  unsigned char *piece_bytes;
};

// Between two large writes of the finish: the ticker is called, and false comes back
// when a stopping signal asks the run to stop.
bool keep_going(const DestinationFile *destination);

void fail(DestinationFile *destination);

// Empties the file for the run's bytes, once, before anything else is written to it: until
// then it stays as the run found it. False when emptying failed.
bool claim(DestinationFile *destination);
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

// Records a copy of source block source_block to destination_block. False, with nothing
// recorded, when there is no memory for it.
bool copies_record(DestinationFile *destination, int64_t destination_block, SourceFile *source,
                   int64_t source_block);

bool copies_pending(const DestinationFile *destination);

// Makes every copy recorded: the list sorted by destination, each run of neighbours in one
// write; the table in passes over windows of the destination. False on a failed write or
// a failed read of the source (whose error flag is then set).
bool copies_write_out(DestinationFile *destination);

void copies_prefetch(const DestinationFile *destination, int64_t destination_block);

void copies_release(DestinationFile *destination);
