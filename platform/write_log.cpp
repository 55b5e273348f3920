// The write log of a "wb+" stream: bytes written one at a time gather into runs of
// contiguous bytes; when the log is full, read back or closed, the runs go to the file
// in file order, neighbours joined into one write. A destination built block by block
// in any order then costs a few large writes, and the gaps no run covers stay holes.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/stream_internal.h"

namespace {

constexpr int32_t IOV_BATCH = 1024;  // iovecs handed to one pwritev (at most IOV_MAX)

// Writes every byte of the iovecs, the first at offset. False when a write fails or
// makes no progress.
bool pwritev_full(int fd, struct iovec *iov, int count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pwritev(fd, iov, count, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    offset += n;
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char *>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// Runs that follow each other in the file, gathered for one pwritev.
struct WriteBatch {
  struct iovec iov[IOV_BATCH];
  int count;
  int64_t start;  // file offset of the first byte
  int64_t end;    // file offset just past the last byte
};

bool batch_write(Stream *stream, WriteBatch *batch) {
  bool written =
      batch->count == 0 || pwritev_full(stream->fd, batch->iov, batch->count, batch->start);
  batch->count = 0;
  return written;
}

bool batch_add(Stream *stream, WriteBatch *batch, const PendingRun *run) {
  bool written = true;
  if (batch->count == IOV_BATCH || (batch->count > 0 && batch->end != run->offset)) {
    written = batch_write(stream, batch);
  }
  if (batch->count == 0) {
    batch->start = run->offset;
    batch->end = run->offset;
  }
  batch->iov[batch->count].iov_base = run->bytes;
  batch->iov[batch->count].iov_len = static_cast<size_t>(run->length);
  batch->count++;
  batch->end += run->length;
  return written;
}

bool by_offset(const PendingRun &a, const PendingRun &b) {
  return a.offset < b.offset || (a.offset == b.offset && a.order < b.order);
}

bool by_order(const PendingRun &a, const PendingRun &b) { return a.order < b.order; }

// Writes the runs, sorted by offset. Runs that overlap are written one by one in the
// order they were taken, so that a later write wins as it would have unbuffered.
bool runs_write(Stream *stream, PendingRun *runs, int32_t count) {
  static WriteBatch batch;  // large; the stream layer runs on one thread
  batch.count = 0;
  bool written = true;
  int32_t first = 0;
  while (first < count) {
    int64_t end = runs[first].offset + runs[first].length;
    int32_t last = first + 1;
    while (last < count && runs[last].offset < end) {
      end = std::max(end, runs[last].offset + runs[last].length);
      ++last;
    }
    bool overlapping = last - first > 1;
    if (overlapping) {
      std::sort(runs + first, runs + last, by_order);
    }
    for (int32_t i = first; i < last; ++i) {
      if (overlapping && !batch_write(stream, &batch)) {
        written = false;
      }
      if (!batch_add(stream, &batch, &runs[i])) {
        written = false;
      }
    }
    first = last;
  }
  return batch_write(stream, &batch) && written;
}

void run_close(Stream *stream) {
  if (stream->run_length > 0) {
    PendingRun *run = &stream->runs[stream->run_count];
    run->offset = stream->run_start;
    run->bytes = stream->run_bytes;
    run->length = static_cast<int32_t>(stream->run_length);
    run->order = stream->run_count;
    stream->run_count++;
    stream->chunk_used += stream->run_length;
  }
  stream->run_length = 0;
  stream->run_room = 0;
}

// Room for one more run in the runs array; false when no memory.
bool runs_reserve(Stream *stream) {
  if (stream->run_count < stream->run_capacity) {
    return true;
  }
  int32_t capacity = stream->run_capacity == 0 ? 1024 : stream->run_capacity * 2;
  void *grown = std::realloc(stream->runs, static_cast<size_t>(capacity) * sizeof(PendingRun));
  if (grown == nullptr) {
    return false;
  }
  stream->runs = static_cast<PendingRun *>(grown);
  stream->run_capacity = capacity;
  return true;
}

// The chunk that a new run starts in, moving on when the current one is nearly full.
// nullptr when the log has no chunk left or no memory.
unsigned char *chunk_for_run(Stream *stream) {
  if (stream->chunk_used + 64 > LOG_CHUNK_SIZE) {
    stream->chunk_index++;
    stream->chunk_used = 0;
  }
  if (stream->chunk_index >= LOG_CHUNKS) {
    return nullptr;
  }
  unsigned char **chunk = &stream->chunks[stream->chunk_index];
  if (*chunk == nullptr) {
    *chunk = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(LOG_CHUNK_SIZE)));
  }
  return *chunk;
}

// Opens a run at the position, writing the log out first when it is full.
bool run_open(Stream *stream) {
  unsigned char *chunk = nullptr;
  if (stream->run_count < LOG_RUNS_LIMIT && runs_reserve(stream)) {
    chunk = chunk_for_run(stream);
  }
  if (chunk == nullptr) {
    if (!write_log_flush(stream) || !runs_reserve(stream)) {
      return false;
    }
    chunk = chunk_for_run(stream);
    if (chunk == nullptr) {
      return false;
    }
  }
  stream->run_start = stream->position;
  stream->run_bytes = chunk + stream->chunk_used;
  stream->run_room = LOG_CHUNK_SIZE - stream->chunk_used;
  stream->run_length = 0;
  return true;
}

}  // namespace

bool write_log_putc(Stream *stream, unsigned char byte) {
  window_drop(stream);
  run_close(stream);
  if (!run_open(stream)) {
    stream->error = true;  // the byte is lost, as with a failed write
    return false;
  }
  stream->run_bytes[0] = byte;
  stream->run_length = 1;
  stream->position++;
  return true;
}

bool write_log_flush(Stream *stream) {
  run_close(stream);
  if (!std::is_sorted(stream->runs, stream->runs + stream->run_count, by_offset)) {
    std::sort(stream->runs, stream->runs + stream->run_count, by_offset);
  }
  bool written = runs_write(stream, stream->runs, stream->run_count);
  stream->run_count = 0;
  stream->chunk_index = 0;
  stream->chunk_used = 0;
  if (!written) {
    stream->error = true;
  }
  return written;
}

void write_log_release(Stream *stream) {
  for (unsigned char *&chunk : stream->chunks) {
    std::free(chunk);
    chunk = nullptr;
  }
  std::free(stream->runs);
  stream->runs = nullptr;
  stream->run_capacity = 0;
  stream->run_count = 0;
}
