// The destination file, written by block copies. Nothing goes to the file at once; the
// plan follows the shape of the job, within the memory its limits give it. Block copies
// are listed, and once they cover their destination densely, recorded in a table, one
// source block for each destination block, made span by span when the destination goes
// out; a dense list past the table's reach is made span by span too, and a sparse list
// goes out sorted.
// Whatever the plan, the file ends up as if every write had gone out at once, in the
// order made: later writes win, gaps read as zero bytes and stay holes where the file
// system has them, and the file is as long as the furthest byte written.
#pragma once

#include <cstdint>

#include "files/destination_place.h"
#include "files/destination_types.h"
#include "files/file_limits.h"
#include "files/files.h"
#include "files/source_file.h"
#include "platform/file_io.h"
#include "platform/replace.h"

struct DestinationFile;

// bytes_lost of the old file at path against a destination replaced whole, once its
// new file is written: a block of the new file that reads as zeros is one it lacks.
int64_t destination_bytes_lost(const DestinationFile *destination, const char *path,
                               int64_t old_size);

// Opens the destination as place says: for a replace, a new empty file beside the
// target (for a patch, a copy of the old one, made the fastest way the file system
// allows); in place, the target itself, created when missing but not emptied, so that
// an existing file keeps its bytes until the first write goes to it. backup (may be
// nullptr): where the old file is kept, as a hard link made before the rename, or, in
// place, as a copy made before the first write. nullptr when it cannot be opened, or
// there is no memory; *failure, when given, then says which.
DestinationFile *destination_open_at(const DestinationPlace &place, const FileLimits &limits,
                                     const char *backup, OpenFailure *failure = nullptr);

// A hint that destination_block is copied to soon: the memory its copy is recorded in is
// fetched. Changes nothing.
void destination_prefetch(const DestinationFile *destination, int32_t destination_block);

// Where the old file of a destination written in place is copied if it has to be
// emptied before the run has weighed it (old_file_holds_more): a round that goes out
// before the script's end. nullptr for none.
void destination_guard_old(DestinationFile *destination, const char *keep_as);

// Keeps the old file at keep_as as a backup asked for at the open keeps it (a hard link
// made before the rename, or in place a copy made before the first write), or with
// nullptr drops the guard. Before destination_finish for a file written in place. False
// when there is no memory for the name.
bool destination_keep_old(DestinationFile *destination, const char *keep_as);

// True when the guard's copy was made: the old file went before it was weighed.
bool destination_guard_taken(const DestinationFile *destination);

// The bytes of data the new file of a destination replaced whole holds on the disk,
// once finished; -1 when the system cannot tell, or for a file written in place.
int64_t destination_data(const DestinationFile *destination);

// Copies block source_block of the source to block destination_block (both counted in
// blocks of BLOCK_SIZE bytes, both non-negative). Copies are recorded and made only when
// the destination goes out, so the source must stay open until destination_finish; its
// read failures then show on its own error flag.
void destination_copy_block(DestinationFile *destination, int32_t destination_block,
                            SourceFile *source, int32_t source_block);

// With sync, the commit has the file's bytes put on the disk before it renames it (or
// closes it, in place), and the folder's names after the rename: a power cut after the
// run then leaves the whole new file, or in place the whole of the run's bytes.
void destination_set_sync(DestinationFile *destination, bool sync);

// Calls tick(context) between the large writes of destination_finish, which may take a
// while: a place to redraw a status line. tick may be nullptr.
void destination_set_ticker(DestinationFile *destination, void (*tick)(void *context),
                            void *context);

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

// The bytes of the destination the write-out has made ready to go, written or not: a
// span filled, the list sorted, counted before their writes. At least the bytes done;
// 0 until the write-out begins.
int64_t destination_made(const DestinationFile *destination);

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

// True once the file has been emptied or written: the old file is gone. Never for a
// destination that is replaced whole, until its close puts the new file in place.
bool destination_changed(const DestinationFile *destination);

// True when the destination is a new file that takes the old one's place at the close:
// until then the path names the old file (or nothing, where there was none).
bool destination_replaces(const DestinationFile *destination);

// The destination's first failure, as its record holds it; kind none when nothing failed.
DestinationFault destination_fault(const DestinationFile *destination);

// Closes and releases the destination without writing what it has gathered or
// recorded, for a run that stops early. A new file made to replace the old one goes;
// written in place, a file that has not changed stays as it was found, and one that
// this run created is removed, if the path still names it. Accepts nullptr.
void destination_abandon(DestinationFile *destination);

// Finishes the destination if that has not been tried, then puts it in place, once:
// a new file is renamed over the old (which is kept as the backup first, if one was
// asked for); a file written in place is closed. True when every step went through;
// otherwise a new file is gone and the old one stays, and the record says why until
// it is released by destination_abandon.
bool destination_commit(DestinationFile *destination);
