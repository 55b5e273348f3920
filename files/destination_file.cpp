// The destination file over an open file of the system: its opening, the log of byte
// writes, and the close; block copies are recorded in destination_copies.cpp. Byte
// writes gather as pieces of a log, which goes out sorted by offset, neighbours joined
// into one pwritev, whenever it is full and at the close. The file's length is set before
// each round of writes, so that no write has to extend it, and what no write touches
// stays a hole. No mapping of the file is used: a full disk or a file size limit shows as
// a failed write.
#include "files/destination_file.h"

#include "files/destination_internal.h"
#include "platform/io_vector.h"
#include "platform/signals.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t IOV_BATCH = 1024;  // iovecs handed to one pwritev (at most IOV_MAX)

}  // namespace

bool keep_going(const DestinationFile *destination) {
  if (destination->tick != nullptr) {
    destination->tick();
  }
  return !interrupt_requested();
}

void fail(DestinationFile *destination) {
  if (!destination->error && destination->system_error == 0) {
    destination->system_error = system_error_now();
  }
  destination->error = true;
}

void fail_for_memory(DestinationFile *destination) {
  destination->error = true;
  destination->out_of_memory = true;
}

bool length_set(DestinationFile *destination) {
  if (!claim(destination)) {
    return false;
  }
  if (!destination->regular || destination->end <= destination->length_set) {
    return true;
  }
  if (!set_file_length(destination->file, destination->end)) {
    destination->system_error = system_error_now();
    return false;
  }
  destination->length_set = destination->end;
  return true;
}

bool write_range(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 int64_t count) {
  if (!claim(destination)) {
    return false;
  }
  while (count > 0) {
    int64_t n = count < LARGEST_WRITE ? count : LARGEST_WRITE;
    struct iovec iov = {.iov_base = const_cast<unsigned char *>(bytes),
                        .iov_len = static_cast<size_t>(n)};
    if (!pwritev_full(destination->file, &iov, 1, offset)) {
      destination->system_error = system_error_now();
      return false;
    }
    bytes += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool pages_write(DestinationFile *destination, const unsigned char *bytes, int64_t offset,
                 const unsigned char *touched, int64_t pages) {
  int64_t page = 0;
  while (page < pages) {
    if (touched[page] == 0) {
      ++page;
      continue;
    }
    int64_t first = page;
    while (page < pages && touched[page] != 0) {
      ++page;
    }
    int64_t start = first << PAGE_SHIFT;
    int64_t stop = std::min(page << PAGE_SHIFT, destination->end - offset);
    if (stop > start && !write_range(destination, bytes + start, offset + start, stop - start)) {
      return false;
    }
  }
  return true;
}

namespace {

// ---- The log plan ----

bool by_offset(const LogPiece &a, const LogPiece &b) {
  return a.offset < b.offset || (a.offset == b.offset && a.order < b.order);
}

// Pieces that follow each other in the file, gathered for one pwritev.
struct WriteBatch {
  struct iovec iov[IOV_BATCH];
  int count;
  int64_t start;  // file offset of the first byte
  int64_t end;    // file offset just past the last byte
};

bool batch_write(DestinationFile *destination, WriteBatch *batch) {
  bool written = batch->count == 0 ||
                 (claim(destination) &&
                  pwritev_full(destination->file, batch->iov, batch->count, batch->start));
  if (!written && destination->system_error == 0) {
    destination->system_error = system_error_now();
  }
  batch->count = 0;
  return written;
}

// Adds a piece; a piece that overlaps the batch goes into a batch of its own, written
// after, so that it wins.
bool batch_add(DestinationFile *destination, WriteBatch *batch, const unsigned char *bytes,
               const LogPiece &piece) {
  bool written = true;
  if (batch->count > 0 && (batch->end != piece.offset || batch->count == IOV_BATCH)) {
    written = batch_write(destination, batch);
  }
  if (batch->count == 0) {
    batch->start = piece.offset;
    batch->end = piece.offset;
  }
  struct iovec *last = batch->count > 0 ? &batch->iov[batch->count - 1] : nullptr;
  if (last != nullptr && static_cast<unsigned char *>(last->iov_base) + last->iov_len == bytes) {
    last->iov_len += static_cast<size_t>(piece.length);  // neighbours in memory too
  } else {
    batch->iov[batch->count].iov_base = const_cast<unsigned char *>(bytes);
    batch->iov[batch->count].iov_len = static_cast<size_t>(piece.length);
    batch->count++;
  }
  batch->end += piece.length;
  return written;
}

bool by_order(const LogPiece &a, const LogPiece &b) { return a.order < b.order; }

const unsigned char *bytes_of(const DestinationFile *destination, const LogPiece &piece) {
  return destination->piece_bytes + static_cast<int64_t>(piece.order) * PIECE_ROOM;
}

// Pieces that overlap, in the order they were written: each goes out after the one before,
// so that the later wins. When they all cover the same bytes, as a block mapped twice
// does, only the last is written.
bool cluster_write(DestinationFile *destination, WriteBatch *batch, LogPiece *first,
                   LogPiece *last) {
  bool same_bytes = std::all_of(first, last, [first](const LogPiece &piece) {
    return piece.offset == first->offset && piece.length == first->length;
  });
  if (same_bytes) {
    const LogPiece *latest = std::max_element(first, last, by_order);
    return batch_add(destination, batch, bytes_of(destination, *latest), *latest);
  }
  std::sort(first, last, by_order);
  bool written = true;
  for (LogPiece *piece = first; piece < last; ++piece) {
    written = batch_write(destination, batch) && written;
    written = batch_add(destination, batch, bytes_of(destination, *piece), *piece) && written;
  }
  return batch_write(destination, batch) && written;
}

bool log_write_out(DestinationFile *destination) {
  if (destination->piece_count == 0) {
    return true;
  }
  LogPiece *pieces = destination->pieces;
  LogPiece *pieces_end = pieces + destination->piece_count;
  destination->piece_count = 0;
  if (!length_set(destination)) {
    return false;
  }
  if (!std::is_sorted(pieces, pieces_end, by_offset)) {
    std::sort(pieces, pieces_end, by_offset);
  }
  static WriteBatch batch;  // large; the file layer runs on one thread
  batch.count = 0;
  bool written = true;
  LogPiece *first = pieces;
  while (first < pieces_end && written) {
    int64_t end = first->offset + first->length;
    LogPiece *last = first + 1;
    while (last < pieces_end && last->offset < end) {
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

bool log_begin(DestinationFile *destination) {
  auto room = static_cast<size_t>(destination->limits.log_blocks);
  destination->pieces = static_cast<LogPiece *>(std::malloc(room * sizeof(LogPiece)));
  destination->piece_bytes = big_block_new(room * PIECE_ROOM);
  return destination->pieces != nullptr && destination->piece_bytes != nullptr;
}

void log_add(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
             int32_t count) {
  if (destination->pieces == nullptr && !log_begin(destination)) {
    fail_for_memory(destination);
    return;
  }
  if (destination->piece_count == destination->limits.log_blocks && !log_write_out(destination)) {
    fail(destination);
  }
  int32_t order = destination->piece_count++;
  destination->pieces[order] = {.offset = offset, .length = count, .order = order};
  std::memcpy(destination->piece_bytes + static_cast<int64_t>(order) * PIECE_ROOM, bytes,
              static_cast<size_t>(count));
}

bool bytes_pending(const DestinationFile *destination) { return destination->piece_count > 0; }

// Everything gathered goes out.
bool bytes_write_out(DestinationFile *destination) {
  if (bytes_pending(destination)) {
    destination->nothing_written = false;
  }
  return log_write_out(destination);
}

}  // namespace

DestinationFile *destination_open(const char *path, const FileLimits &limits,
                                  OpenFailure *failure) {
  OpenFailure unwanted{};
  failure = failure != nullptr ? failure : &unwanted;
  // Opened without waiting, so that a FIFO is refused rather than awaited. Only what can
  // be emptied and written by offset will do: a block device would keep its old bytes in
  // the gaps.
  constexpr FileKinds DESTINATION_KINDS =
      kind_bit(FileKind::regular) | kind_bit(FileKind::character_device);
  NativeFile file = open_checked(path, OpenMode::read_write, DESTINATION_KINDS, failure);
  if (file == NO_FILE) {
    return nullptr;
  }
  auto *destination = static_cast<DestinationFile *>(std::calloc(1, sizeof(DestinationFile)));
  char *own_path = destination != nullptr ? strdup(path) : nullptr;
  if (own_path == nullptr) {
    failure->fault = OpenFault::out_of_memory;
    std::free(destination);
    close_file(file);
    if (failure->created) {
      remove_file(path);
    }
    return nullptr;
  }
  destination->file = file;
  destination->path = own_path;
  destination->created = failure->created;
  destination->identity = identity_of_fd(file);
  destination->regular = kind_of_fd(file) == FileKind::regular;
  destination->limits = limits;
  destination->limits.log_blocks = limits.log_blocks > 0 ? limits.log_blocks : 1;
  destination->nothing_written = true;
  return destination;
}

bool claim(DestinationFile *destination) {
  if (destination->claimed) {
    return !destination->claim_failed;
  }
  destination->claimed = true;
  if (!destination->regular) {
    return true;  // a device such as /dev/null has no length
  }
  mark_sparse(destination->file);
  // A file that is empty already, as a new one is, is left alone: emptying it would
  // make the file system write all of it out at the close, as it does for a file
  // replaced by truncation, at a cost of seconds for a large destination.
  destination->length_set = 0;
  if (regular_file_size(destination->file) != 0 && !set_file_length(destination->file, 0)) {
    destination->claim_failed = true;
    destination->system_error = system_error_now();
    destination->error = true;
    return false;
  }
  return true;
}

void destination_write(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
                       int32_t count) {
  // Copies recorded come first, so they go out before this write is taken.
  if (copies_pending(destination) && !copies_write_out(destination)) {
    fail(destination);
  }
  destination->end = std::max(destination->end, offset + count);
  log_add(destination, offset, bytes, count);
}

void destination_copy_block(DestinationFile *destination, int64_t offset, SourceFile *source,
                            int64_t source_offset) {
  bool aligned = offset % PIECE_ROOM == 0 && source_offset % PIECE_ROOM == 0;
  bool recordable = aligned && offset / PIECE_ROOM <= UINT32_MAX - 1 &&
                    source_offset / PIECE_ROOM <= UINT32_MAX - 1;
  if (recordable) {
    // Writes gathered come first, so they go out before copies are recorded.
    if (bytes_pending(destination) && !bytes_write_out(destination)) {
      fail(destination);
    }
    if (copies_record(destination, offset / PIECE_ROOM, source, source_offset / PIECE_ROOM)) {
      destination->end = std::max(destination->end, offset + PIECE_ROOM);
      return;
    }
  }
  unsigned char block[PIECE_ROOM];
  source_read(source, source_offset, block, PIECE_ROOM);
  destination_write(destination, offset, block, PIECE_ROOM);
}

bool destination_finish(DestinationFile *destination) {
  if (destination == nullptr) {
    return true;
  }
  bool written =
      copies_write_out(destination) && bytes_write_out(destination) && length_set(destination);
  if (!written) {
    fail(destination);
  }
  return written;
}

void destination_set_ticker(DestinationFile *destination, void (*tick)()) {
  destination->tick = tick;
}

void destination_prefetch(const DestinationFile *destination, int64_t offset) {
  if (destination == nullptr) {
    return;
  }
  copies_prefetch(destination, offset / PIECE_ROOM);
}

int64_t destination_length(const DestinationFile *destination) {
  return destination != nullptr ? destination->end : 0;
}

void destination_progress(const DestinationFile * /*destination*/, int64_t *done, int64_t *total) {
  *done = 0;
  *total = 0;
}

bool destination_error(const DestinationFile *destination) {
  return destination != nullptr && destination->error;
}

bool destination_out_of_memory(const DestinationFile *destination) {
  return destination != nullptr && destination->out_of_memory;
}

FileIdentity destination_identity(const DestinationFile *destination) {
  return identity_of_fd(destination->file);
}

namespace {

void destination_release(DestinationFile *destination) {
  copies_release(destination);
  std::free(destination->path);
  std::free(destination->pieces);
  big_block_free(destination->piece_bytes,
                 static_cast<size_t>(destination->limits.log_blocks) * PIECE_ROOM);
  std::free(destination);
}

}  // namespace

void destination_abandon(DestinationFile *destination) {
  if (destination == nullptr) {
    return;
  }
  close_file(destination->file);
  // A file this run made and never wrote goes again, but only while the path still
  // names that very file: another one put there meanwhile is not ours to remove.
  if (destination->created && !destination->claimed &&
      same_file(identity_of_path(destination->path), destination->identity)) {
    remove_file(destination->path);
  }
  destination_release(destination);
}

bool destination_changed(const DestinationFile *destination) {
  return destination != nullptr && destination->claimed;
}

bool destination_claim_failed(const DestinationFile *destination) {
  return destination != nullptr && destination->claim_failed;
}

int destination_system_error(const DestinationFile *destination) {
  return destination != nullptr ? destination->system_error : 0;
}

int destination_close(DestinationFile *destination) {
  if (destination == nullptr) {
    return 0;
  }
  bool written = destination_finish(destination);
  if (!close_file(destination->file)) {
    written = false;
  }
  bool closed = written && !destination->error;
  destination_release(destination);
  return closed ? 0 : -1;
}
