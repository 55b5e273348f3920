// The log of byte writes: each write (at most a block) logged in the order made, gone
// out sorted by offset, neighbours joined into one pwritev, whenever it is full and at
// the close.
#pragma once

#include <cstdint>

#include "files/destination_memory.h"
#include "files/destination_writes.h"

// A byte write of the log.
struct LogWrite {
  int64_t offset;
  int32_t length;
  int32_t order;  // place in the log, which also places its bytes; later ones win
};

// Byte writes in the order made, their bytes at bytes + BLOCK_SIZE × order.
struct ByteLog {
  int32_t count;
  int32_t room;  // writes it has room for; it doubles up to log_room
  LogWrite *writes;
  unsigned char *bytes;
};

// Logs count bytes at offset; a full log that can grow no more goes out first.
void log_add(ByteLog *log, OpenDestination *out, MemoryAccount *memory, int64_t offset,
             const unsigned char *bytes, int32_t count);
// Writes out what the log holds, and empties it. False when a write failed.
bool log_write_out(ByteLog *log, OpenDestination *out);
// The log's memory given back.
void log_release(ByteLog *log, MemoryAccount *memory);
