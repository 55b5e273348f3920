// Where the destination goes and how, decided before anything is opened, and what an old
// file holds that the new one would not.
#pragma once

#include <cstdint>

#include "files/files.h"
#include "platform/file_io.h"
#include "platform/replace.h"

// Why a destination is written in place, into the file itself, rather than replaced
// whole by a new file renamed over it.
enum class InPlaceReason {
  none,                 // replaced whole: the path names the old file or the whole new one
  asked,                // --in-place: no room for two copies, say
  device,               // the null device, which has no file to replace
  hard_links,           // a rename would split the file's hard links
  folder_not_writable,  // the file may be written, but its folder takes no new file
  extra_attributes,     // ACLs or extended attributes, which a new file would not have
};

// Who may read the source: its permission bits and its group, -1 each where unknown.
struct SourceReaders {
  int64_t mode;
  int64_t group;
};

// Readers not known: the file's mode is left as it would be.
inline constexpr SourceReaders UNKNOWN_READERS = {.mode = -1, .group = -1};

// The permission bits mode, less what lets anyone read a file of that group (-1: not
// known yet) whom the source does not let read it: read permission that the source
// denies its group or others, and group read where the file's group is another than the
// source's, unless the source lets others read it too.
unsigned no_more_readable(unsigned mode, int64_t group, const SourceReaders &source);

// Where the destination goes and how, decided before anything is opened.
struct DestinationPlace {
  char target[PLACE_PATH_SIZE];  // the path with its links followed: the file written
  bool links_followed;           // the path was a symbolic link, which stays
  PathFacts facts;               // what stands at target now
  InPlaceReason in_place;        // none: a new file, renamed over target at the end
  SourceReaders source;          // who may read the source, whom the file may not pass
  unsigned new_mode;             // the permission bits the file gets: an old file's own,
                                 // narrowed where they would let more read it than the source
  bool patch;                    // the copies are written into the old file's bytes, which
                                 // stay where none lands: a copy of it, or it in place
};

// Decides where the destination at path goes: the file its links lead to, replaced
// whole unless a reason says in place (in_place_asked among them). With patch, the
// file must be there, and its bytes are kept where no copy lands. source says who may read
// the source: the file, old or new, is made no more readable (no_more_readable). False when the
// path cannot be written, nothing opened: *refusal then says why (the system's code, or the kind of
// file found: a folder, a FIFO, a device but the null device, a file of a kernel file system).
bool destination_place(const char *path, bool in_place_asked, bool patch,
                       const SourceReaders &source, DestinationPlace *place, OpenFailure *refusal);

// The reason as a message gives it: "it has more than one hard link, ...". Empty for none.
const char *in_place_text(InPlaceReason reason);

// An old destination weighed against what a run, not a patch, writes in its place.
struct OldFileLoss {
  int64_t old_size;    // the old file's length
  int64_t old_data;    // the bytes of data it holds on the disk (its holes hold none)
  int64_t new_length;  // the new file's length
  int64_t new_data;    // the bytes of data the new file holds, or at most will hold
};

// True when the old file holds more than the new one takes in: it is longer than the
// new one and not empty, or it holds more data on the disk, past a slack for what file
// systems count beside a file's bytes. A run over its own earlier output never is.
bool old_file_holds_more(const OldFileLoss &loss);

// The most data a file of length bytes holds when copies wrote into it: the file system
// gives each of them at most one PAGE, and a page no copy touched stays a hole.
int64_t data_of_copies(int64_t length, int64_t copies);

// The same, counted exactly from the pages the copies touched.
int64_t data_of_pages(int64_t length, int64_t pages);

// The largest old file weighed block by block: read whole, with the new file, from the
// page cache, whose pages of it are kept for that (a larger one's are let go for the new
// file's); larger ones are weighed by their pages alone.
inline constexpr int64_t WEIGHED_BY_BLOCKS = int64_t{32} << 20;

// The bytes of an old file read at a time to weigh it: a MiB, few reads and little
// memory, or a small file whole in a buffer of its own size, which costs no fresh pages.
inline int64_t weighed_piece(int64_t old_size) {
  constexpr int64_t MOST = int64_t{1} << 20;
  return old_size < MOST ? (old_size + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE : MOST;
}

// True when block by block weighing may tell more: the mappings write fewer bytes than
// the old file holds, so that some of its data may be left out, and it is small enough.
bool weigh_by_blocks(const OldFileLoss &loss, int64_t copies);

// True when any byte of the block (BLOCK_SIZE bytes) is not zero.
bool block_has_data(const unsigned char *block);

// The bytes of the old file's blocks of data (any byte not zero) that the new one holds
// as zero bytes or lacks. old_file is read from its start, weighed_piece(old_size)
// bytes at a time; lost(context, first, count,
// old_bytes) gives, for count blocks from block first, the bytes of those it leaves
// without. -1 when a read failed.
int64_t bytes_lost(NativeFile old_file, int64_t old_size,
                   int64_t (*lost)(const void *context, int64_t first, int64_t count,
                                   const unsigned char *old_bytes),
                   const void *context);
