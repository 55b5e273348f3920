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

namespace {

// The record around an open file, with its own copies of the names.
DestinationFile *destination_new(NativeFile file, const char *path, const char *backup,
                                 const FileLimits &limits) {
  auto *destination = static_cast<DestinationFile *>(std::calloc(1, sizeof(DestinationFile)));
  char *own_path = destination != nullptr ? strdup(path) : nullptr;
  char *own_backup = own_path != nullptr && backup != nullptr ? strdup(backup) : nullptr;
  if (own_path == nullptr || (backup != nullptr && own_backup == nullptr)) {
    std::free(own_path);
    std::free(destination);
    return nullptr;
  }
  destination->file = file;
  destination->path = own_path;
  destination->backup = own_backup;
  destination->identity = identity_of_fd(file);
  destination->regular = kind_of_fd(file) == FileKind::regular;
  destination->limits = limits;
  destination->nothing_written = true;
  destination->spill = NO_FILE;
  destination->made.file = NO_FILE;
  return destination;
}

// The old file's bytes copied into the new one, for a patch.
bool copy_of_old_file(const DestinationPlace &place, NativeFile made) {
  NativeFile old = open_file(place.target, OpenMode::read_now);
  if (old == NO_FILE) {
    return false;
  }
  bool copied = copy_contents(old, made, place.facts.size);
  int error = system_error_now();
  close_file(old);
  set_system_error(error);
  return copied;
}

// The file holds size bytes of its own that stay where no write lands: nothing empties
// it, it is as long as they at least, and the spans read back what they do not write.
void take_old_bytes(DestinationFile *destination, int64_t size) {
  size = std::max<int64_t>(size, 0);  // a device has none to keep
  destination->claimed = true;
  destination->end = size;
  destination->length_set = size;
  destination->nothing_written = false;
}

}  // namespace

DestinationFile *destination_open_at(const DestinationPlace &place, const FileLimits &limits,
                                     const char *backup, OpenFailure *failure) {
  OpenFailure unwanted{};
  failure = failure != nullptr ? failure : &unwanted;
  *failure = {.fault = OpenFault::cannot_open,
              .system_error = 0,
              .kind = FileKind::other,
              .created = false};
  if (place.in_place == InPlaceReason::none) {
    NewFile made{};
    if (!new_file_beside(place.target, place.new_mode, !place.facts.exists, &made)) {
      failure->system_error = system_error_now();
      return nullptr;
    }
    take_owner(&made, place.facts);
    if (place.patch && !copy_of_old_file(place, made.file)) {
      failure->system_error = system_error_now();
      discard_new_file(&made);
      return nullptr;
    }
    // The old file's cached pages are of no more use to the run; on a machine where
    // memory not touched lately costs time to hand out (a virtual machine), the new
    // file's pages are far cheaper taken from them: a 1 GiB job over an old destination
    // of that size ran at 1.3 times the time of one without it.
    if (place.facts.exists && !place.patch) {
      release_cached_pages(place.target);
    }
    DestinationFile *destination = destination_new(made.file, place.target, backup, limits);
    if (destination == nullptr) {
      discard_new_file(&made);
      failure->fault = OpenFault::out_of_memory;
      return nullptr;
    }
    destination->replacing = true;
    destination->made = made;
    if (place.patch) {
      take_old_bytes(destination, place.facts.size);
    }
    failure->fault = OpenFault::none;
    return destination;
  }
  // Opened without waiting, so that a FIFO put there since its kind was asked is
  // refused rather than awaited. Only what can be emptied and written by offset will
  // do: a block device would keep its old bytes in the gaps.
  constexpr FileKinds DESTINATION_KINDS =
      kind_bit(FileKind::regular) | kind_bit(FileKind::character_device);
  NativeFile file = open_checked(place.target, OpenMode::read_write, DESTINATION_KINDS, failure);
  if (file == NO_FILE) {
    return nullptr;
  }
  // The null device has nothing to keep a backup of.
  bool device = kind_of_fd(file) != FileKind::regular;
  DestinationFile *destination =
      destination_new(file, place.target, device ? nullptr : backup, limits);
  if (destination == nullptr) {
    failure->fault = OpenFault::out_of_memory;
    close_file(file);
    if (failure->created) {
      remove_file(place.target);
    }
    return nullptr;
  }
  destination->created = failure->created;
  if (place.patch) {
    // Patched in place, the backup is copied now, as no emptying comes to copy it.
    if (destination->backup != nullptr && !copy_whole(place.target, destination->backup)) {
      failure->system_error = system_error_now();
      destination_abandon(destination);
      return nullptr;
    }
    take_old_bytes(destination, regular_file_size(file));
  }
  return destination;
}

DestinationFile *destination_open(const char *path, const FileLimits &limits,
                                  OpenFailure *failure) {
  DestinationPlace place{};
  OpenFailure refusal{};
  if (path == nullptr || !destination_place(path, false, false, -1, &place, &refusal)) {
    if (failure != nullptr) {
      *failure = refusal;
    }
    return nullptr;
  }
  return destination_open_at(place, limits, nullptr, failure);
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
  // Once only: after a failure, a second write-out would write over what the first
  // left, and the failure is reported as it was.
  if (destination->finish_tried) {
    return destination->finish_written;
  }
  destination->finish_tried = true;
  destination->finishing = true;
  destination->progress_done = 0;
  destination->progress_made = 0;
  destination->progress_total = destination_length(destination);
  bool written =
      copies_write_out(destination) && log_write_out(destination) && length_set(destination);
  if (!written) {
    fail(destination);
  } else {
    destination->progress_done = destination->progress_total;
    destination->progress_made = destination->progress_total;
  }
  copies_release(destination);
  destination->finish_written = written;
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

int64_t destination_made(const DestinationFile *destination) {
  bool going = destination != nullptr && destination->finishing;
  return going ? destination->progress_made : 0;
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
  std::free(destination->backup);
  std::free(destination);
}

}  // namespace

void destination_abandon(DestinationFile *destination) {
  if (destination == nullptr) {
    return;
  }
  if (destination->committed) {
    destination_release(destination);  // closed already, in place or not at all
    return;
  }
  if (destination->replacing) {
    discard_new_file(&destination->made);
    destination_release(destination);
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
  return destination != nullptr && destination->claimed && !destination->replacing;
}

bool destination_replaces(const DestinationFile *destination) {
  return destination != nullptr && destination->replacing;
}

bool destination_claim_failed(const DestinationFile *destination) {
  return destination != nullptr && destination->claim_failed;
}

PlaceStep destination_place_failure(const DestinationFile *destination) {
  return destination != nullptr ? destination->place_failed : PlaceStep::done;
}

int destination_system_error(const DestinationFile *destination) {
  return destination != nullptr ? destination->system_error : 0;
}

bool destination_commit(DestinationFile *destination) {
  if (destination == nullptr) {
    return true;
  }
  if (destination->committed) {
    return destination->commit_written;
  }
  destination->committed = true;
  bool written = destination_finish(destination) && !destination->error;
  if (destination->replacing) {
    if (!written) {
      discard_new_file(&destination->made);
    } else {
      PlaceStep step = put_in_place(&destination->made, destination->path, destination->backup);
      if (step != PlaceStep::done) {
        destination->place_failed = step;
        destination->system_error = system_error_now();
        written = false;
      }
    }
  } else if (!close_file(destination->file)) {
    if (written) {
      destination->system_error = system_error_now();
    }
    written = false;
  }
  destination->file = NO_FILE;
  destination->commit_written = written;
  return written;
}

int destination_close(DestinationFile *destination) {
  if (destination == nullptr) {
    return 0;
  }
  bool written = destination_commit(destination);
  destination_release(destination);
  return written ? 0 : -1;
}
