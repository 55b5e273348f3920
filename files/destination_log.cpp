// The log of byte writes, which put_byte_at makes and which is rare: each write (at most a
// block) is logged in the order made; the log goes out sorted by offset, neighbours
// joined into one pwritev, whenever it is full and at the close. It starts small and
// doubles, up to a quarter of the destination's memory, so that it takes only what the
// writes it serves need.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/destination_internal.h"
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

bool batch_write(DestinationFile *destination, WriteBatch *batch) {
  bool written =
      batch->count == 0 || iovecs_write(destination, batch->iov, batch->count, batch->start);
  batch->count = 0;
  return written;
}

// Adds a write; one that overlaps the batch goes into a batch of its own, written after,
// so that it wins.
bool batch_add(DestinationFile *destination, WriteBatch *batch, const unsigned char *bytes,
               const LogWrite &write) {
  bool written = true;
  if (batch->count > 0 && (batch->end != write.offset || batch->count == IOV_BATCH)) {
    written = batch_write(destination, batch);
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

const unsigned char *bytes_of(const DestinationFile *destination, const LogWrite &write) {
  return destination->log_bytes + static_cast<int64_t>(write.order) * BLOCK_SIZE;
}

// Writes that overlap, in the order they were made: each goes out after the one before,
// so that the later wins. When they all cover the same bytes, as a block mapped twice
// does, only the last is written.
bool cluster_write(DestinationFile *destination, WriteBatch *batch, LogWrite *first,
                   LogWrite *last) {
  bool same_bytes = std::all_of(first, last, [first](const LogWrite &write) {
    return write.offset == first->offset && write.length == first->length;
  });
  if (same_bytes) {
    const LogWrite *latest = std::max_element(first, last, by_order);
    return batch_add(destination, batch, bytes_of(destination, *latest), *latest);
  }
  std::sort(first, last, by_order);
  bool written = true;
  for (LogWrite *write = first; write < last && written; ++write) {
    written = batch_write(destination, batch) &&
              batch_add(destination, batch, bytes_of(destination, *write), *write);
  }
  return batch_write(destination, batch) && written;
}

int64_t log_bytes_size(int64_t room) { return room * BLOCK_SIZE; }
int64_t log_entries_size(int64_t room) { return room * int64_t{sizeof(LogWrite)}; }

// Room for more writes: the log doubles, up to log_room. False when it may not or cannot.
bool log_grow(DestinationFile *destination) {
  int64_t room = std::min(log_room(destination->limits),
                          std::max<int64_t>(FIRST_LOG_ROOM, int64_t{destination->log_room} * 2));
  int64_t more = room - destination->log_room;
  if (more <= 0 || !memory_take(destination, more * LOG_WRITE_COST)) {
    return false;
  }
  void *entries = std::realloc(destination->log, static_cast<size_t>(log_entries_size(room)));
  if (entries != nullptr) {
    destination->log = static_cast<LogWrite *>(entries);
  }
  void *bytes = entries != nullptr ? std::realloc(destination->log_bytes,
                                                  static_cast<size_t>(log_bytes_size(room)))
                                   : nullptr;
  if (bytes == nullptr) {
    memory_give_back(destination, more * LOG_WRITE_COST);
    return false;
  }
  destination->log_bytes = static_cast<unsigned char *>(bytes);
  destination->log_room = static_cast<int32_t>(room);
  return true;
}

}  // namespace

bool log_write_out(DestinationFile *destination) {
  if (destination->log_count == 0) {
    return true;
  }
  destination->plans_taken |= PLAN_LOG;
  destination->nothing_written = false;
  LogWrite *writes = destination->log;
  LogWrite *writes_end = writes + destination->log_count;
  destination->log_count = 0;
  if (!length_set(destination)) {
    return false;
  }
  if (!std::is_sorted(writes, writes_end, by_offset)) {
    std::sort(writes, writes_end, by_offset);
  }
  static WriteBatch batch;  // large; the file layer runs on one thread
  batch.count = 0;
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
      written = batch_add(destination, &batch, bytes_of(destination, *first), *first);
    } else {
      written = cluster_write(destination, &batch, first, last);
    }
    first = last;
  }
  return batch_write(destination, &batch) && written;
}

void log_add(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
             int32_t count) {
  if (destination->log_count == destination->log_room && !log_grow(destination)) {
    if (destination->log_room == 0) {
      fail_for_memory(destination);
      return;
    }
    if (!log_write_out(destination)) {
      fail(destination);
    }
  }
  int32_t order = destination->log_count++;
  destination->log[order] = {.offset = offset, .length = count, .order = order};
  std::memcpy(destination->log_bytes + static_cast<int64_t>(order) * BLOCK_SIZE, bytes,
              static_cast<size_t>(count));
}

void log_release(DestinationFile *destination) {
  std::free(destination->log);
  std::free(destination->log_bytes);
  memory_give_back(destination, int64_t{destination->log_room} * LOG_WRITE_COST);
  destination->log = nullptr;
  destination->log_bytes = nullptr;
  destination->log_room = 0;
  destination->log_count = 0;
}
