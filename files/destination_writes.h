// The destination's open file and the writes every plan makes to it: the emptying of the
// old file, its length, the writes themselves with a look for a stopping signal before
// each, the read back of what an earlier round wrote, the progress of the write-out and
// the fault of the first failure. Nothing here calls a plan.
#pragma once

#include <cstdint>

#include "files/destination_types.h"
#include "platform/file_io.h"
#include "platform/replace.h"

// How far the write-out of the finish has gone, for a status line.
struct WriteProgress {
  void (*tick)(void *context);  // called between the large writes; may be nullptr
  void *tick_context;           // what tick is handed
  bool finishing;               // the finish is writing out
  int64_t done;                 // bytes of the destination written out by the finish
  int64_t total;                // bytes the finish writes out in all
  int64_t made;                 // bytes made ready to go (filled, sorted), never behind done
};

// The file the plans write to.
struct OpenDestination {
  NativeFile file;
  const char *path;           // the target: where the file is written, or the new one goes
  const char *backup;         // where the old file is kept; nullptr for no backup
  const char *guard;          // in place, where the old file is copied if it is emptied before
                              // the run has weighed it; nullptr for none
  bool guard_taken;           // that copy was made
  const TargetFolder *where;  // the folder of path, where the backup is made
  bool regular;               // a regular file: its length is set, its gaps left as holes
  bool replacing;             // a new file, renamed over the old one at the close
  bool keeps_old_bytes;       // a patch: the file's bytes stay where no write lands, never emptied
  bool sync;                  // --sync: bytes and names are on the disk before the end
  int64_t narrowed_mode;      // in place: the permission bits the file takes at its first
                              // write, no more readable than the source; -1 to keep its own
  bool claimed;               // the file has been made ready for the first write (emptied,
                              // unless it keeps its old bytes), which comes next: it has changed
  bool first_write_due;       // in place: made ready (emptied), its first write not yet
                              // made, which no stop comes before
  bool nothing_written;       // no round has gone to the file yet: whole pages may be written
  int64_t end;                // one past the furthest byte written
  int64_t length_set;         // the file's length as last set
  int64_t largest_write;      // bytes of one write at most
  unsigned plans_taken;       // DestinationPlan bits of every plan taken so far
  DestinationFault fault;
  WriteProgress progress;
};

// Between two large writes or reads: the ticker is called, and false comes back when a
// stopping signal asks the run to stop.
bool keep_going(const OpenDestination *out);

// While the finish writes out: the bytes up to offset of the destination are made ready
// in memory (a span filled, the list sorted), ahead of their write, so that the work done
// before a write shows in the write-out's share.
void progress_made_to(OpenDestination *out, int64_t offset);

// Records a failure of this kind with the system's code of now (none for memory), unless
// one is recorded already: the first failure is the one a message tells.
void fail_as(DestinationFault *fault, DestinationFaultKind kind);
// The same for a write, and for the memory to gather writes in.
void fail(DestinationFault *fault);
void fail_for_memory(DestinationFault *fault);

// Makes the file ready for the run's bytes, once, just before the first write to it: in
// place, the backup is copied, then the file emptied (unless it keeps its old bytes);
// until then it stays as the run found it. False when that failed, or when a stopping
// signal came first, which leaves the file unchanged.
bool claim(OpenDestination *out);

// The file's length made what the writes so far give it, before they go out.
bool length_set(OpenDestination *out);

// Writes count bytes at offset, in writes of at most largest_write with a look for a
// stopping signal before each. False on failure.
bool write_range(OpenDestination *out, const unsigned char *bytes, int64_t offset, int64_t count);

// Writes the 4 KiB pages of bytes (which stand at offset of the file) that touched marks,
// neighbours in one write, the last cut at the file's end. False on failure.
bool pages_write(OpenDestination *out, const unsigned char *bytes, int64_t offset,
                 const unsigned char *touched, int64_t pages);

// Reads count bytes of the destination at offset back into bytes: what earlier rounds
// wrote there, zeros past them. False on failure.
bool read_back(OpenDestination *out, unsigned char *bytes, int64_t offset, int64_t count);
