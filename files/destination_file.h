// The destination file, written by byte offset. Nothing goes to the file at once; the
// plan follows the shape of the job, within the memory its limits give it. Block copies
// are listed, and once they cover their destination densely, recorded in a table, one
// source block for each destination block, made span by span when the destination goes
// out; a dense list past the table's reach is made span by span too, and a sparse list
// goes out sorted. Byte writes gather in a log sorted by offset; copies and bytes go out
// in the order made, each kind before the other is taken.
// Whatever the plan, the file ends up as if every write had gone out at once, in the
// order made: later writes win, gaps read as zero bytes and stay holes where the file
// system has them, and the file is as long as the furthest byte written.
#pragma once

#include <cstdint>

#include "files/file_limits.h"
#include "files/source_file.h"
#include "platform/file_io.h"

struct DestinationFile;

// Opens the destination at path for writing, created when missing but not emptied: an
// existing file keeps its bytes until the first write goes to it, so that a run that
// ends before that changes nothing. nullptr when it cannot be opened: not permitted, a
// directory, a missing folder, or neither a regular file nor a character device (a FIFO,
// a socket or a block device, which cannot be emptied), or no memory; *failure, when
// given, then says which.
DestinationFile *destination_open(const char *path, const FileLimits &limits,
                                  OpenFailure *failure = nullptr);

// Writes count bytes (at most 32) at offset. A failure shows at a later write or at the
// close: check destination_error.
void destination_write(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
                       int32_t count);

// A hint that destination_block is copied to soon: the memory its copy is recorded in is
// fetched. Changes nothing.
void destination_prefetch(const DestinationFile *destination, int32_t destination_block);

// Copies block source_block of the source to block destination_block (both counted in
// blocks of BLOCK_SIZE bytes, both non-negative). Copies are recorded and made only when
// the destination goes out, so the source must stay open until destination_finish; its
// read failures then show on its own error flag.
void destination_copy_block(DestinationFile *destination, int32_t destination_block,
                            SourceFile *source, int32_t source_block);

// Calls tick between the large writes of destination_finish, which may take a while:
// a place to redraw a status line. tick may be nullptr.
void destination_set_ticker(DestinationFile *destination, void (*tick)());

// Makes every copy recorded and writes out everything gathered, the file's length set.
// False when a write failed, now or before, or a read of the source failed, or when a
// stopping signal came, which ends it between two writes.
bool destination_finish(DestinationFile *destination);

// One past the furthest byte written so far: the length the file will have. 0 for
// nullptr.
int64_t destination_length(const DestinationFile *destination);

// How far the write-out of destination_finish has gone, for a status line: the bytes of
// the destination done and the bytes to do in all. Both 0 until the write-out begins.
void destination_progress(const DestinationFile *destination, int64_t *done, int64_t *total);

// The plans a destination can take, one bit each.
enum DestinationPlan : unsigned {
  PLAN_LOG = 1U << 0,            // byte writes gathered in a log, sorted as they go out
  PLAN_SPARSE_LIST = 1U << 1,    // a list of copies gone out sorted, run by run
  PLAN_TABLE = 1U << 2,          // a table of copies, made in spans
  PLAN_LIST_SPANS = 1U << 3,     // a dense list past the table's reach, made in spans
  PLAN_SOURCE_CHUNKS = 1U << 4,  // spans that read the source in chunks, each once a span
  PLAN_READ_BACK = 1U << 5,      // spans that read back what an earlier round wrote
  PLAN_MID_RUN_ROUND = 1U << 6,  // copies that went out before the end, the list full
  PLAN_SPILL = 1U << 7,          // a dense list spilled to a file beside the destination
};

// Every plan the destination has taken so far, as DestinationPlan bits: for tests, which
// show that each plan is reached.
unsigned destination_plans_taken(const DestinationFile *destination);

// The most memory the destination's buffers have held at once, in bytes.
int64_t destination_memory_peak(const DestinationFile *destination);

// True once a write, or the memory to gather writes, failed; stays set.
bool destination_error(const DestinationFile *destination);

// True when the failure was memory to gather writes in, not a write.
bool destination_out_of_memory(const DestinationFile *destination);

FileIdentity destination_identity(const DestinationFile *destination);

// True once the file has been emptied or written: the old file is gone.
bool destination_changed(const DestinationFile *destination);

// True when the old file could not be emptied for the run's bytes.
bool destination_claim_failed(const DestinationFile *destination);

// The system's code for the first failure of a write, a length or the emptying; 0 when
// none failed or the system gave none.
int destination_system_error(const DestinationFile *destination);

// Closes and releases the destination without writing what it has gathered or
// recorded, for a run that stops early. A file that has not changed stays as it was
// found, and one that this run created is removed, if the path still names it.
// Accepts nullptr.
void destination_abandon(DestinationFile *destination);

// Finishes the destination if that has not been done, closes and releases it. Returns 0, or -1
// when a write or the close failed now or before. Accepts nullptr (returns 0).
int destination_close(DestinationFile *destination);
