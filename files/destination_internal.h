// The inside of the destination file, shared by its plans: the shared writes and the
// memory account (destination_writes.cpp), the log of byte writes (destination_log.cpp),
// the list of block copies (destination_list.cpp), the table (destination_table.cpp),
// the spans both are made in (destination_spans.cpp), and the switch among them
// (destination_copies.cpp).
#pragma once

#include <cstdint>

#include "files/destination_file.h"
#include "files/plans.h"
#include "files/source_file.h"

// A byte write of the log.
struct LogWrite {
  int64_t offset;
  int32_t length;
  int32_t order;  // place in the log, which also places its bytes; later ones win
};

struct DestinationFile {
  NativeFile file;
  char *path;             // the target: where the file is written, or the new one goes
  FileIdentity identity;  // the file opened, told apart from another put at path later
  bool created;           // in place: this run's open made the file
  bool claimed;           // the file has been emptied for the run's bytes: it has changed
  bool claim_failed;      // emptying it failed
  int system_error;       // the system's code for the first failure; 0 for none

  // A destination replaced whole: the new file, its hidden name if it has one, and where
  // the old one is kept. The old file is not touched until the close.
  bool replacing;
  NewFile made;
  char *backup;            // nullptr for no backup
  PlaceStep place_failed;  // the step of putting it in place (or of the backup) that failed
  bool finish_tried;       // destination_finish has run, and is not run again
  bool finish_written;     // what it returned
  bool committed;          // destination_commit has run: the file is closed, put in place
  bool commit_written;     // what it returned
  bool regular;            // a regular file: its length is set, its gaps left as holes
  bool error;              // a write failed, or memory for gathering; stays set
  bool out_of_memory;      // the failure was memory
  int64_t end;             // one past the furthest byte written
  int64_t length_set;      // the file's length as last set
  FileLimits limits;
  void (*tick)();          // called between the large writes; may be nullptr
  int64_t memory_taken;    // bytes of limits.destination_memory its buffers hold now
  int64_t memory_peak;     // the most memory_taken has been
  unsigned plans_taken;    // DestinationPlan bits of every plan taken so far
  bool finishing;          // destination_finish is writing out
  int64_t progress_done;   // bytes of the destination written out by the finish
  int64_t progress_total;  // bytes the finish writes out in all
  int64_t progress_made;   // bytes made ready to go (filled, sorted), never behind progress_done

  bool nothing_written;  // no round has gone to the file yet: whole pages may be written

  // Block copies from copy_source, recorded and made only when they go out: as a list
  // of pairs, in the order made, or, once the list shows them dense enough and while
  // nothing has been written, as a table: table[d] is 1 + the source block that
  // destination block d gets, 0 for none, later copies over earlier ones.
  SourceFile *copy_source;
  CopyPair *pairs;
  int64_t pair_room;  // pairs the list has room for; it grows up to list_room
  int64_t pair_count;
  int64_t pairs_end;  // one past the largest destination block in the list and the spill
  NativeFile spill;   // pairs that the list had no room for, in the order made, in a file
                      // beside the destination; NO_FILE for none
  int64_t spilled;    // pairs in the spill, all made before those of the list
  uint32_t *table;
  unsigned char *table_marks;  // a mark for every TABLE_MARK_BLOCKS entries, once one is set
  int64_t marks_size;          // bytes of table_marks
  int64_t table_blocks;        // the entries the table has room for
  int64_t table_end;           // one past the largest destination block in the table

  // The log: byte writes in the order made, their bytes at log_bytes + 32 × order.
  int32_t log_count;
  int32_t log_room;
  LogWrite *log;
  unsigned char *log_bytes;
};

// ---- destination_writes.cpp: what every plan calls, and which calls none of them ----

// Between two large writes or reads: the ticker is called, and false comes back when a
// stopping signal asks the run to stop.
bool keep_going(const DestinationFile *destination);

// While the finish writes out: the bytes up to offset of the destination are made ready
// in memory (a span filled, the list sorted), ahead of their write, so that the work done
// before a write shows in the write-out's share.
void progress_made_to(DestinationFile *destination, int64_t offset);

void fail(DestinationFile *destination);
void fail_for_memory(DestinationFile *destination);

// Empties the file for the run's bytes, once, before anything else is written to it: until
// then it stays as the run found it. False when emptying failed.
bool claim(DestinationFile *destination);

// The file's length made what the writes so far give it, before they go out.
bool length_set(DestinationFile *destination);

// Writes count bytes at offset, in writes of at most limits.largest_write with a look for
// a stopping signal before each. False on failure.
bool write_range(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 int64_t count);

// Writes every byte of the iovecs at offset in one go (a batch of the log). False on
// failure.
bool iovecs_write(DestinationFile *destination, struct iovec *iov, int count, int64_t offset);

// Writes the 4 KiB pages of bytes (which stand at offset of the file) that touched marks,
// neighbours in one write, the last cut at the file's end. False on failure.
bool pages_write(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 const unsigned char *touched, int64_t pages);

// Reads count bytes of the destination at offset back into bytes: what earlier rounds
// wrote there, zeros past them. False on failure.
bool read_back(DestinationFile *destination, unsigned char *bytes, int64_t offset, int64_t count);

// The memory account: room for bytes more is taken from limits.destination_memory, or
// false when they do not fit. Every large buffer of a plan is taken from it first.
bool memory_take(DestinationFile *destination, int64_t bytes);
void memory_give_back(DestinationFile *destination, int64_t bytes);
int64_t memory_left(const DestinationFile *destination);

// The big_block and malloc of a plan's buffer, taken from the account first. nullptr when
// it does not fit or the system has no memory.
unsigned char *buffer_new(DestinationFile *destination, int64_t bytes);
void buffer_free(DestinationFile *destination, unsigned char *buffer, int64_t bytes);

// ---- the plans ----

// The log (destination_log.cpp).
void log_add(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
             int32_t count);
bool log_write_out(DestinationFile *destination);
void log_release(DestinationFile *destination);

// The list (destination_list.cpp): room for one more pair, or false; the sparse
// write-out, sorted by destination; the spill of a full list, which empties it, false
// when the spill cannot be made or written; the list's memory given back, its extent
// kept; the list and the spill given up.
bool list_grow(DestinationFile *destination);
bool list_write_sparse(DestinationFile *destination);
bool list_spill(DestinationFile *destination);
void list_memory_free(DestinationFile *destination);
void list_release(DestinationFile *destination);

// The table (destination_table.cpp).
bool table_from_list(DestinationFile *destination);
bool table_write_out(DestinationFile *destination);
void table_release(DestinationFile *destination);

// The spans (destination_spans.cpp): the table, or the list, made one span of the
// destination at a time.
enum class SpansOutcome {
  written,    // every span went out
  failed,     // a write or a read of the source failed, or a stopping signal came
  no_memory,  // not even the smallest span fits: nothing was done
};
SpansOutcome spans_from_table(DestinationFile *destination);
SpansOutcome spans_from_list(DestinationFile *destination);

// The switch (destination_copies.cpp).

// Records a copy: the slow path of destination_copy_block, when the list is full or there
// is a table and the block lies past it, or the source changed, or bytes are logged. Kept
// out of line, so that the per-line path it leaves saves no registers for it.
[[gnu::noinline]] void copies_record_slowly(DestinationFile *destination, int32_t destination_block,
                                            SourceFile *source, int32_t source_block);
bool copies_pending(const DestinationFile *destination);
bool copies_write_out(DestinationFile *destination);
void copies_release(DestinationFile *destination);
