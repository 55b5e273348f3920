// The inside of a stream, shared by the files that implement it: the text reader, the
// read cache of a binary stream and the write log of a "wb+" stream.
#pragma once

#include <cstdint>

#include "platform/stream.h"

inline constexpr int32_t TEXT_CHUNK_SIZE = 65536;  // one read() of a text stream

// The source is read in aligned pages kept in memory up to a budget, so that blocks
// copied in any order cost one read per page, not one per block.
inline constexpr int64_t PAGE_SIZE = 16384;
inline constexpr int32_t READ_CACHE_PAGES = 6144;     // 96 MiB
inline constexpr int64_t PAGE_TABLE_LIMIT = 1 << 22;  // pages past 64 GiB are not cached

// Writes are kept as runs of contiguous bytes in a log and written out in file order,
// so that blocks written in any order reach the file as a few large writes.
inline constexpr int64_t LOG_CHUNK_SIZE = 1 << 20;
inline constexpr int32_t LOG_CHUNKS = 64;           // 64 MiB of pending bytes
inline constexpr int32_t LOG_RUNS_LIMIT = 1 << 21;  // pending runs before a flush

enum class StreamMode { text_read, binary_read, binary_update };

struct PendingRun {
  int64_t offset;        // file offset of bytes[0]
  unsigned char *bytes;  // in one of the log's chunks
  int32_t length;
  int32_t order;  // place in the log, so that later writes win
};

struct Stream {
  int fd;
  StreamMode mode;
  bool error;       // a read, write or flush failed; stays set
  int pushed_back;  // the character stream_ungetc gave back, or STREAM_EOF

  // Text reading: input[text_begin, text_end) is read but not yet taken.
  int32_t text_begin;
  int32_t text_end;
  bool text_ended;  // the end of the file, a read error or the byte 0x1A was met

  // Binary access: one position for reading and writing.
  int64_t position;

  // The page that reads come from: bytes [window_start, window_end) of the file are
  // window[0 ...]; window_start is aligned to PAGE_SIZE, and a page shorter than
  // PAGE_SIZE ended at the file's end. An empty range means no window.
  const unsigned char *window;
  int64_t window_start;
  int64_t window_end;

  // Read cache of a "rb" stream: page p of the file, once read, is in cache slot
  // page_slots[p] - 1 (0: not cached); the slots are taken in turn, the oldest page
  // given up when all are used.
  int64_t page_count;  // entries of page_slots: the file's pages at open, capped
  int32_t *page_slots;
  int32_t slot_count;  // slots the cache has room for
  int32_t slots_used;
  int32_t next_slot;          // the slot the next page read goes into once all are used
  int64_t *slot_page;         // the page each slot holds
  int64_t *slot_length;       // its bytes of the file; short at the file's end, -1 unread
  unsigned char *slot_bytes;  // slot_count pages, one after the other

  // Write log of a "wb+" stream. The open run takes bytes at run_start + [0, run_room).
  int64_t run_start;
  unsigned char *run_bytes;
  int64_t run_length;
  int64_t run_room;  // 0 when no run is open
  PendingRun *runs;  // closed runs, in the order they were written
  int32_t run_count;
  int32_t run_capacity;
  unsigned char *chunks[LOG_CHUNKS];
  int32_t chunk_index;  // the chunk that new runs go into
  int64_t chunk_used;

  unsigned char input[TEXT_CHUNK_SIZE];  // text chunk, or the page of an uncached read
};

static_assert(PAGE_SIZE <= TEXT_CHUNK_SIZE, "an uncached page lives in the text chunk");

// Reads up to count bytes at offset; fewer only at the end of the file. -1 on failure.
int64_t pread_full(int fd, unsigned char *buffer, int64_t count, int64_t offset);

// Sets up the read cache of a "rb" stream for a file of the given size.
void read_cache_open(Stream *stream, int64_t file_size);
// Makes the window hold the stream's position: from the cache, or read for the purpose.
// False on a read failure (error flag set).
bool window_load(Stream *stream);
void read_cache_release(Stream *stream);
// Forgets the window, as after a write that it may no longer match.
void window_drop(Stream *stream);

// Takes one byte at the position when the open run cannot: starts a new run. False
// when the byte could not be taken (error flag set).
bool write_log_putc(Stream *stream, unsigned char byte);
// Writes every pending byte out. False on failure (error flag set).
bool write_log_flush(Stream *stream);
void write_log_release(Stream *stream);
