// The log of byte writes, which no run makes (the tests' put_byte_at does): each write
// (at most a block) is logged in the order made; the log goes out sorted by offset,
// neighbours joined into one pwritev, whenever it is full and at the close. It starts small and
// doubles, up to a quarter of the destination's memory, so that it takes only what the
// writes it serves need.
#include "files/destination_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/block.h"
#include "files/destination_types.h"
#include "files/plans.h"
#include "platform/io_vector.h"

namespace {

constexpr int32_t IOV_BATCH = 1024;  // iovecs handed to one pwritev (at most IOV_MAX)

bool by_offset(const LogWrite &a, const LogWrite &b) {
  return a.offset < b.offset || (a.offset == b.offset && a.order < b.order);
}

// Writes that follow each other in the file, gathered for one pwritev.
struct WriteBatch {
  struct iovec iov[IOV_BATCH];
  int count;
  int64_t start;  // file offset of the first byte
  int64_t end;    // file offset just past the last byte
};

bool batch_write(OpenDestination *out, WriteBatch *batch) {
  bool written = batch->count == 0 || iovecs_write(out, batch->iov, batch->count, batch->start);
  batch->count = 0;
  return written;
}

// Adds a write; one that overlaps the batch goes into a batch of its own, written after,
// so that it wins.
bool batch_add(OpenDestination *out, WriteBatch *batch, const unsigned char *bytes,
               const LogWrite &write) {
  bool written = true;
  if (batch->count > 0 && (batch->end != write.offset || batch->count == IOV_BATCH)) {
    written = batch_write(out, batch);
  }
  if (batch->count == 0) {
    batch->start = write.offset;
    batch->end = write.offset;
  }
  struct iovec *last = batch->count > 0 ? &batch->iov[batch->count - 1] : nullptr;
  if (last != nullptr && static_cast<unsigned char *>(last->iov_base) + last->iov_len == bytes) {
    last->iov_len += static_cast<size_t>(write.length);  // neighbours in memory too
  } else {
    batch->iov[batch->count].iov_base = const_cast<unsigned char *>(bytes);
    batch->iov[batch->count].iov_len = static_cast<size_t>(write.length);
    batch->count++;
  }
  batch->end += write.length;
  return written;
}

bool by_order(const LogWrite &a, const LogWrite &b) { return a.order < b.order; }

const unsigned char *bytes_of(const ByteLog *log, const LogWrite &write) {
  return log->bytes + static_cast<int64_t>(write.order) * BLOCK_SIZE;
}

// Writes that overlap, in the order they were made: each goes out after the one before,
// so that the later wins. When they all cover the same bytes, as a block mapped twice
// does, only the last is written.
bool cluster_write(const ByteLog *log, OpenDestination *out, WriteBatch *batch, LogWrite *first,
                   LogWrite *last) {
  bool same_bytes = std::all_of(first, last, [first](const LogWrite &write) {
    return write.offset == first->offset && write.length == first->length;
  });
  if (same_bytes) {
    const LogWrite *latest = std::max_element(first, last, by_order);
    return batch_add(out, batch, bytes_of(log, *latest), *latest);
  }
  std::sort(first, last, by_order);
  bool written = true;
  for (LogWrite *write = first; write < last && written; ++write) {
    written = batch_write(out, batch) && batch_add(out, batch, bytes_of(log, *write), *write);
  }
  return batch_write(out, batch) && written;
}

int64_t log_bytes_size(int64_t room) { return room * BLOCK_SIZE; }
int64_t log_entries_size(int64_t room) { return room * int64_t{sizeof(LogWrite)}; }

// Room for more writes: the log doubles, up to log_room. False when it may not or cannot.
bool log_grow(ByteLog *log, MemoryAccount *memory) {
  int64_t room =
      std::min(log_room(memory->limits), std::max<int64_t>(FIRST_LOG_ROOM, int64_t{log->room} * 2));
  int64_t more = room - log->room;
  if (more <= 0 || !memory_take(memory, more * LOG_WRITE_COST)) {
    return false;
  }
  void *entries = std::realloc(log->writes, static_cast<size_t>(log_entries_size(room)));
  if (entries != nullptr) {
    log->writes = static_cast<LogWrite *>(entries);
  }
  void *bytes = entries != nullptr
                    ? std::realloc(log->bytes, static_cast<size_t>(log_bytes_size(room)))
                    : nullptr;
  if (bytes == nullptr) {
    memory_give_back(memory, more * LOG_WRITE_COST);
    return false;
  }
  log->bytes = static_cast<unsigned char *>(bytes);
  log->room = static_cast<int32_t>(room);
  return true;
}

}  // namespace

bool log_write_out(ByteLog *log, OpenDestination *out) {
  if (log->count == 0) {
    return true;
  }
  out->plans_taken |= PLAN_LOG;
  out->nothing_written = false;
  LogWrite *writes = log->writes;
  LogWrite *writes_end = writes + log->count;
  log->count = 0;
  if (!length_set(out)) {
    return false;
  }
  if (!std::is_sorted(writes, writes_end, by_offset)) {
    std::sort(writes, writes_end, by_offset);
  }
  WriteBatch batch{};  // 16 KiB of iovecs, on the stack of the thread that writes the log
  bool written = true;
  LogWrite *first = writes;
  while (first < writes_end && written) {
    int64_t end = first->offset + first->length;
    LogWrite *last = first + 1;
    while (last < writes_end && last->offset < end) {
      end = std::max(end, last->offset + last->length);
      ++last;
    }
    if (last - first == 1) {
      written = batch_add(out, &batch, bytes_of(log, *first), *first);
    } else {
      written = cluster_write(log, out, &batch, first, last);
    }
    first = last;
  }
  return batch_write(out, &batch) && written;
}

void log_add(ByteLog *log, OpenDestination *out, MemoryAccount *memory, int64_t offset,
             const unsigned char *bytes, int32_t count) {
  if (log->count == log->room && !log_grow(log, memory)) {
    if (log->room == 0) {
      fail_for_memory(&out->fault);
      return;
    }
    if (!log_write_out(log, out)) {
      fail(&out->fault);
    }
  }
  int32_t order = log->count++;
  log->writes[order] = {.offset = offset, .length = count, .order = order};
  std::memcpy(log->bytes + static_cast<int64_t>(order) * BLOCK_SIZE, bytes,
              static_cast<size_t>(count));
}

void log_release(ByteLog *log, MemoryAccount *memory) {
  std::free(log->writes);
  std::free(log->bytes);
  memory_give_back(memory, int64_t{log->room} * LOG_WRITE_COST);
  log->writes = nullptr;
  log->bytes = nullptr;
  log->room = 0;
  log->count = 0;
}
