// The destination file over an open file of the system: its opening, the entry points
// that hand byte writes to the log and block copies to their plan, the finish and the
// close. The file's length is set before each round of writes, so that no write has to
// extend it, and what no write touches stays a hole. No mapping of the file is used: a
// full disk or a file size limit shows as a failed write.
#include "files/destination_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/destination_internal.h"
#include "platform/prefetch.h"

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
  destination->nothing_written = true;
  destination->spill = NO_FILE;
  return destination;
}

void destination_write(DestinationFile *destination, int64_t offset, const unsigned char *bytes,
                       int32_t count) {
  // Copies recorded come first, so they go out before this write is taken; their memory
  // goes back for the log.
  if (copies_pending(destination) && !copies_write_out(destination)) {
    fail(destination);
  }
  copies_release(destination);
  destination->end = std::max(destination->end, offset + count);
  log_add(destination, offset, bytes, count);
}

// The per-line path: one store into the table or the list, and the furthest block kept.
// Everything else (the list full, a block past the table, bytes logged, another source)
// takes the slow path.
void destination_copy_block(DestinationFile *destination, int32_t destination_block,
                            SourceFile *source, int32_t source_block) {
  if (source == destination->copy_source && destination->log_count == 0) {
    if (destination->table != nullptr) {
      if (destination_block < destination->table_blocks) {
        destination->table_marks[destination_block / TABLE_MARK_BLOCKS] = 1;
        destination->table[destination_block] = static_cast<uint32_t>(source_block) + 1;
        destination->table_end =
            std::max<int64_t>(destination->table_end, int64_t{destination_block} + 1);
        return;
      }
    } else if (destination->pair_count < destination->pair_room) {
      destination->pairs[destination->pair_count++] = {
          .destination_block = static_cast<uint32_t>(destination_block),
          .source_block = static_cast<uint32_t>(source_block)};
      destination->pairs_end =
          std::max<int64_t>(destination->pairs_end, int64_t{destination_block} + 1);
      return;
    }
  }
  copies_record_slowly(destination, destination_block, source, source_block);
}

bool destination_finish(DestinationFile *destination) {
  if (destination == nullptr) {
    return true;
  }
  destination->finishing = true;
  destination->progress_done = 0;
  destination->progress_total = destination_length(destination);
  bool written =
      copies_write_out(destination) && log_write_out(destination) && length_set(destination);
  if (!written) {
    fail(destination);
  } else {
    destination->progress_done = destination->progress_total;
  }
  copies_release(destination);
  return written;
}

void destination_set_ticker(DestinationFile *destination, void (*tick)()) {
  destination->tick = tick;
}

void destination_prefetch(const DestinationFile *destination, int32_t destination_block) {
  if (destination != nullptr && destination->table != nullptr &&
      destination_block < destination->table_blocks) {
    prefetch_to_write(destination->table + destination_block);
  }
}

int64_t destination_length(const DestinationFile *destination) {
  if (destination == nullptr) {
    return 0;
  }
  return std::max(
      {destination->end, destination->pairs_end * BLOCK_SIZE, destination->table_end * BLOCK_SIZE});
}

void destination_progress(const DestinationFile *destination, int64_t *done, int64_t *total) {
  bool going = destination != nullptr && destination->finishing;
  *done = going ? destination->progress_done : 0;
  *total = going ? destination->progress_total : 0;
}

unsigned destination_plans_taken(const DestinationFile *destination) {
  return destination != nullptr ? destination->plans_taken : 0U;
}

int64_t destination_memory_peak(const DestinationFile *destination) {
  return destination != nullptr ? destination->memory_peak : 0;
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
  log_release(destination);
  std::free(destination->path);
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
