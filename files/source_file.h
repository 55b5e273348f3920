// The source file, read by byte offset: a regular source that fits the budget is read
// whole on first use, a larger one through a cache of aligned pages, so that blocks
// copied in any order cost memory operations, not one read each. Bytes at or past the
// end read as 0xFF.
#pragma once

#include <cstdint>

#include "files/file_limits.h"
#include "platform/file_io.h"

struct SourceFile;

// Opens the source at path for reading. nullptr when it cannot be opened: missing, not
// permitted, a directory, a FIFO or a socket (which cannot be read by offsets; the open
// does not wait for a FIFO's other end), or no memory; *failure, when given, then says
// which.
SourceFile *source_open(const char *path, const FileLimits &limits, OpenFailure *failure = nullptr);

// Reads count bytes at offset into bytes; those at or past the file's end as 0xFF. False
// on a read failure (error flag set), and the bytes are then 0xFF too.
bool source_read(SourceFile *source, int64_t offset, unsigned char *bytes, int32_t count);

// Reads count bytes at offset straight from the file into bytes, in one large read that
// leaves the cache of pages alone (from memory when the source is held whole already; it
// is not read whole for this). The source's record is only read, so that several
// threads, the run's among them, may read at once. False on a failed read, with the
// system's reason in *system_error; what was not read reads as past the end (0xFF). The
// run's thread records the failure with source_note_failure.
bool source_read_shared(const SourceFile *source, int64_t offset, unsigned char *bytes,
                        int64_t count, int *system_error);

// Records a failed read of source_read_shared as the source's own, as a failed read of the
// run's thread would have been: the first failure's reason kept.
void source_note_failure(SourceFile *source, int system_error);

// True when the source is held whole in memory, or is to be once a block is read.
bool source_whole_wanted(const SourceFile *source);

// True when the source is held whole in memory, read now if it is to be.
bool source_held_whole(SourceFile *source);

// The source's size at open when it is a regular file or a block device; -1 for anything
// else, and for a file that tells a size of 0 but has bytes.
int64_t source_size(const SourceFile *source);

// True when the source is a regular file that tells a size of 0 but gives bytes when read,
// as the files of /proc and /sys do: its size is unknown, and it is read as it reads.
bool source_size_unreported(const SourceFile *source);

// The source's bytes when it is held whole, and how many there are in *length; nullptr
// (and 0) when it is not held whole.
const unsigned char *source_whole_bytes(const SourceFile *source, int64_t *length);

// True once a read failed for a reason other than the end of the file; stays set.
bool source_error(const SourceFile *source);

// The system's code for the first failed read; 0 when none failed or the system gave none.
int source_system_error(const SourceFile *source);

FileIdentity source_identity(const SourceFile *source);

// Closes and releases the source. Accepts nullptr.
void source_close(SourceFile *source);
