// The destination file over an open file of the system: its opening, the entry point
// that hands block copies to their plan, the finish and the close. The file's length is
// set before each round of writes, so that no write has to extend it, and what no write
// touches stays a hole. No mapping of the file is used: a full disk or a file size limit
// shows as a failed write.
#include "files/destination_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "files/destination_copies.h"
#include "files/destination_memory.h"
#include "files/destination_writes.h"
#include "platform/prefetch.h"

// The destination: the open file and its writes, the memory account of its plans and the
// block copies, each a record of its own file, and the steps of its close.
struct DestinationFile {
  BlockCopies copies;     // destination_copies.cpp, with the list and the table
  OpenDestination out;    // destination_writes.cpp: the file, its fault, its progress
  MemoryAccount memory;   // destination_memory.cpp
  char *path;             // out.path: the target, where the file is written, or the new one goes
  char *backup;           // out.backup: where the old file is kept; nullptr for none
  char *guard;            // out.guard: where it is copied if emptied before it is weighed
  FileIdentity identity;  // the file opened, told apart from another put at path later
  bool created;           // in place: this run's open made the file
  TargetFolder where;     // the target's folder, opened once: every step is made in it
  NewFile made;           // replaced whole: the new file, its hidden name if it has one
  bool finish_tried;      // destination_finish has run, and is not run again
  bool finish_written;    // what it returned
  bool committed;         // destination_commit has run: the file is closed, put in place
  bool commit_written;    // what it returned
};

namespace {

// The record around an open file, with its own copies of the names.
DestinationFile *destination_new(NativeFile file, const TargetFolder &where, const char *path,
                                 const char *backup, const FileLimits &limits) {
  auto *destination = static_cast<DestinationFile *>(std::calloc(1, sizeof(DestinationFile)));
  char *own_path = destination != nullptr ? strdup(path) : nullptr;
  char *own_backup = own_path != nullptr && backup != nullptr ? strdup(backup) : nullptr;
  if (own_path == nullptr || (backup != nullptr && own_backup == nullptr)) {
    std::free(own_path);
    std::free(destination);
    return nullptr;
  }
  destination->path = own_path;
  destination->backup = own_backup;
  destination->identity = identity_of_fd(file);
  destination->where = where;
  destination->made.file = NO_FILE;
  destination->memory.limits = limits;
  destination->copies.list.spill = NO_FILE;
  OpenDestination &out = destination->out;
  out.file = file;
  out.path = own_path;
  out.backup = own_backup;
  out.where = &destination->where;
  out.regular = kind_of_fd(file) == FileKind::regular;
  out.nothing_written = true;
  out.largest_write = limits.largest_write;
  out.narrowed_mode = -1;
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

// The permission bits the open file must have to be no more readable than the source, now
// that its group is known; -1 when its own will do.
int64_t narrowed_mode(NativeFile file, const SourceReaders &source) {
  unsigned mode = 0;
  int64_t group = -1;
  if (!readers_of_file(file, &mode, &group)) {
    return -1;
  }
  unsigned narrowed = no_more_readable(mode, group, source);
  return narrowed != mode ? int64_t{narrowed} : -1;
}

// The file holds size bytes of its own that stay where no write lands: nothing empties
// it, it is as long as they at least, and the spans read back what they do not write.
void take_old_bytes(DestinationFile *destination, int64_t size) {
  size = std::max<int64_t>(size, 0);  // a device has none to keep
  destination->out.keeps_old_bytes = true;
  destination->out.end = size;
  destination->out.length_set = size;
  destination->out.nothing_written = false;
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
  TargetFolder where{};
  if (!open_target_folder(place.target, place.facts.folder, &where)) {
    failure->system_error = system_error_now();
    return nullptr;
  }
  if (place.in_place == InPlaceReason::none) {
    NewFile made{};
    if (!new_file_beside(where, place.target, place.new_mode, !place.facts.exists, &made)) {
      failure->system_error = system_error_now();
      close_target_folder(&where);
      return nullptr;
    }
    take_owner(&made, place.facts, place.new_mode);
    int64_t narrowed = narrowed_mode(made.file, place.source);
    if (narrowed >= 0) {
      set_permission_bits(made.file, static_cast<unsigned>(narrowed));
    }
    if (place.patch && !copy_of_old_file(place, made.file)) {
      failure->system_error = system_error_now();
      failure->fault = OpenFault::copy;
      discard_new_file(&made, where);
      close_target_folder(&where);
      return nullptr;
    }
    // The old file's cached pages are of no more use to the run; where memory not touched
    // lately costs time to hand out (a virtual machine), the new file's pages are far
    // cheaper taken from them (docs/plans.md).
    // A small one's stay, to be read again if it is weighed block by block.
    if (place.facts.exists && !place.patch && place.facts.size > WEIGHED_BY_BLOCKS) {
      release_cached_pages(place.target);
    }
    DestinationFile *destination = destination_new(made.file, where, place.target, backup, limits);
    if (destination == nullptr) {
      discard_new_file(&made, where);
      close_target_folder(&where);
      failure->fault = OpenFault::out_of_memory;
      return nullptr;
    }
    destination->out.replacing = true;
    destination->made = made;
    if (place.patch) {
      take_old_bytes(destination, place.facts.size);
    }
    failure->fault = OpenFault::none;
    return destination;
  }
  // Opened without waiting, so that a FIFO put there since its kind was asked is
  // refused rather than awaited. Only what can be emptied and written by offset will
  // do: a block device would keep its old bytes in the gaps. The file opened must be the
  // one at its name in the folder examined.
  constexpr FileKinds DESTINATION_KINDS =
      kind_bit(FileKind::regular) | kind_bit(FileKind::character_device);
  NativeFile file = open_checked(place.target, OpenMode::read_write, DESTINATION_KINDS, failure);
  if (file != NO_FILE && !place.facts.null_device &&
      !still_at_its_name(where, place.target, identity_of_fd(file))) {
    failure->system_error = system_error_now();
    close_file(file);
    file = NO_FILE;
  }
  if (file == NO_FILE) {
    close_target_folder(&where);
    return nullptr;
  }
  // The null device has nothing to keep a backup of.
  bool device = kind_of_fd(file) != FileKind::regular;
  DestinationFile *destination =
      destination_new(file, where, place.target, device ? nullptr : backup, limits);
  if (destination == nullptr) {
    failure->fault = OpenFault::out_of_memory;
    close_file(file);
    close_target_folder(&where);
    if (failure->created) {
      remove_file(place.target);
    }
    return nullptr;
  }
  destination->created = failure->created;
  if (!device) {
    destination->out.narrowed_mode = narrowed_mode(file, place.source);
  }
  if (place.patch) {
    take_old_bytes(destination, regular_file_size(file));
  }
  return destination;
}

namespace {

// A name of the destination's own in place of *name, kept in *own: nullptr for none.
bool take_name(const char *name, char **own, const char **used) {
  char *copy = name != nullptr ? strdup(name) : nullptr;
  if (name != nullptr && copy == nullptr) {
    return false;
  }
  std::free(*own);
  *own = copy;
  *used = copy;
  return true;
}

}  // namespace

void destination_guard_old(DestinationFile *destination, const char *keep_as) {
  // Without memory for the name the guard is not there, and the run's own weighing, which
  // finds no memory for the name either, stops the run before its first write.
  if (!take_name(keep_as, &destination->guard, &destination->out.guard)) {
    destination->out.guard = nullptr;
  }
}

bool destination_keep_old(DestinationFile *destination, const char *keep_as) {
  if (!take_name(nullptr, &destination->guard, &destination->out.guard)) {
    return false;
  }
  return keep_as == nullptr || take_name(keep_as, &destination->backup, &destination->out.backup);
}

bool destination_guard_taken(const DestinationFile *destination) {
  return destination != nullptr && destination->out.guard_taken;
}

int64_t destination_data(const DestinationFile *destination) {
  return destination != nullptr && destination->out.replacing ? data_bytes(destination->out.file)
                                                              : -1;
}

namespace {

// What destination_bytes_lost reads the new file with.
struct NewFileWeighing {
  NativeFile file;
  int64_t length;
  unsigned char *piece;  // as large as a piece of the old file
};

int64_t lost_in_new_file(const void *context, int64_t first, int64_t count,
                         const unsigned char *old_bytes) {
  const auto *weighing = static_cast<const NewFileWeighing *>(context);
  int64_t offset = first * BLOCK_SIZE;
  int64_t wanted = std::clamp<int64_t>(weighing->length - offset, 0, count * BLOCK_SIZE);
  int64_t got = wanted > 0 ? pread_full(weighing->file, weighing->piece, wanted, offset) : 0;
  if (got < 0) {
    return -1;
  }
  memset(weighing->piece + got, 0, static_cast<size_t>(count * BLOCK_SIZE - got));
  int64_t lost = 0;
  for (int64_t k = 0; k < count; k++) {
    const unsigned char *old_block = old_bytes + k * BLOCK_SIZE;
    if (block_has_data(old_block) && !block_has_data(weighing->piece + k * BLOCK_SIZE)) {
      lost += BLOCK_SIZE;
    }
  }
  return lost;
}

}  // namespace

int64_t destination_bytes_lost(const DestinationFile *destination, const char *path,
                               int64_t old_size) {
  NativeFile old_file = open_file(path, OpenMode::read_now);
  auto *piece =
      static_cast<unsigned char *>(std::malloc(static_cast<size_t>(weighed_piece(old_size))));
  int64_t lost = -1;
  if (old_file != NO_FILE && piece != nullptr) {
    NewFileWeighing weighing = {
        .file = destination->out.file, .length = destination_length(destination), .piece = piece};
    lost = bytes_lost(old_file, old_size, lost_in_new_file, &weighing);
  }
  std::free(piece);
  if (old_file != NO_FILE) {
    close_file(old_file);
  }
  return lost;
}

namespace {

// The slow path of destination_copy_block. Kept out of line, so that the per-line path it
// leaves saves no registers for it.
[[gnu::noinline]] void copy_block_slowly(DestinationFile *destination, int32_t destination_block,
                                         SourceFile *source, int32_t source_block) {
  copies_record(&destination->copies, &destination->out, &destination->memory, destination_block,
                source, source_block);
}

}  // namespace

// The per-line path: one store into the table or the list, and the furthest block kept.
// Everything else (the list full, a block past the table, another source) takes the slow
// path.
void destination_copy_block(DestinationFile *destination, int32_t destination_block,
                            SourceFile *source, int32_t source_block) {
  BlockCopies &copies = destination->copies;
  if (source == copies.source) {
    if (copies.table.entries != nullptr) {
      if (destination_block < copies.table.blocks) {
        table_store(&copies.table, destination_block, source_block);
        return;
      }
    } else if (list_append(&copies.list, destination_block, source_block)) {
      return;
    }
  }
  copy_block_slowly(destination, destination_block, source, source_block);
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
  WriteProgress &progress = destination->out.progress;
  progress.finishing = true;
  progress.done = 0;
  progress.made = 0;
  progress.total = destination_length(destination);
  bool written = copies_write_out(&destination->copies, &destination->out, &destination->memory) &&
                 length_set(&destination->out);
  if (!written) {
    fail(&destination->out.fault);
  } else {
    progress.done = progress.total;
    progress.made = progress.total;
  }
  copies_release(&destination->copies, &destination->memory);
  destination->finish_written = written;
  return written;
}

void destination_set_sync(DestinationFile *destination, bool sync) { destination->out.sync = sync; }

void destination_set_ticker(DestinationFile *destination, void (*tick)(void *context),
                            void *context) {
  destination->out.progress.tick = tick;
  destination->out.progress.tick_context = context;
}

void destination_prefetch(const DestinationFile *destination, int32_t destination_block) {
  if (destination == nullptr) {
    return;
  }
  const CopyTable &table = destination->copies.table;
  if (table.entries != nullptr && destination_block < table.blocks) {
    prefetch_to_write(table.entries + destination_block);
  }
}

int64_t destination_length(const DestinationFile *destination) {
  if (destination == nullptr) {
    return 0;
  }
  return std::max(destination->out.end, copies_end(destination->copies) * BLOCK_SIZE);
}

void destination_progress(const DestinationFile *destination, int64_t *done, int64_t *total) {
  bool going = destination != nullptr && destination->out.progress.finishing;
  *done = going ? destination->out.progress.done : 0;
  *total = going ? destination->out.progress.total : 0;
}

int64_t destination_made(const DestinationFile *destination) {
  bool going = destination != nullptr && destination->out.progress.finishing;
  return going ? destination->out.progress.made : 0;
}

unsigned destination_plans_taken(const DestinationFile *destination) {
  return destination != nullptr ? destination->out.plans_taken : 0U;
}

int64_t destination_memory_peak(const DestinationFile *destination) {
  return destination != nullptr ? destination->memory.peak : 0;
}

bool destination_error(const DestinationFile *destination) {
  return destination != nullptr && destination->out.fault.kind != DestinationFaultKind::none;
}

bool destination_out_of_memory(const DestinationFile *destination) {
  return destination != nullptr &&
         destination->out.fault.kind == DestinationFaultKind::out_of_memory;
}

FileIdentity destination_identity(const DestinationFile *destination) {
  return identity_of_fd(destination->out.file);
}

namespace {

void destination_release(DestinationFile *destination) {
  close_target_folder(&destination->where);
  copies_release(&destination->copies, &destination->memory);
  std::free(destination->path);
  std::free(destination->backup);
  std::free(destination->guard);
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
  if (destination->out.replacing) {
    discard_new_file(&destination->made, destination->where);
    destination_release(destination);
    return;
  }
  close_file(destination->out.file);
  // A file this run made and never wrote goes again, but only while the path still
  // names that very file: another one put there meanwhile is not ours to remove.
  if (destination->created && !destination->out.claimed &&
      same_file(identity_of_path(destination->path), destination->identity)) {
    remove_file(destination->path);
  }
  destination_release(destination);
}

bool destination_changed(const DestinationFile *destination) {
  return destination != nullptr && destination->out.claimed && !destination->out.replacing;
}

bool destination_replaces(const DestinationFile *destination) {
  return destination != nullptr && destination->out.replacing;
}

DestinationFault destination_fault(const DestinationFile *destination) {
  return destination != nullptr
             ? destination->out.fault
             : DestinationFault{.kind = DestinationFaultKind::none, .system_error = 0};
}

bool destination_commit(DestinationFile *destination) {
  if (destination == nullptr) {
    return true;
  }
  if (destination->committed) {
    return destination->commit_written;
  }
  destination->committed = true;
  DestinationFault &fault = destination->out.fault;
  bool written = destination_finish(destination) && fault.kind == DestinationFaultKind::none;
  if (destination->out.replacing) {
    if (!written) {
      discard_new_file(&destination->made, destination->where);
    } else {
      PlaceStep step = put_in_place(&destination->made, destination->where, destination->path,
                                    destination->backup, destination->out.sync);
      if (step != PlaceStep::done) {
        fail_as(&fault, step == PlaceStep::backup ? DestinationFaultKind::backup
                                                  : DestinationFaultKind::place);
        written = false;
      }
    }
  } else {
    // Written in place, the file must still be at its name: a folder removed during the
    // run takes the file with it, which no write or close reports.
    bool named = !destination->out.regular ||
                 still_at_its_name(destination->where, destination->path, destination->identity);
    if (!named) {
      fail_as(&fault, DestinationFaultKind::place);
    }
    if (written && named && destination->out.claimed && destination->out.regular) {
      mark_incomplete(destination->out.file, false);
    }
    if (written && named && destination->out.sync && destination->out.regular &&
        !sync_file(destination->out.file)) {
      fail(&fault);
      written = false;
    }
    if (!close_file(destination->out.file)) {
      fail(&fault);
      written = false;
    }
    written = written && named;
  }
  destination->out.file = NO_FILE;
  destination->commit_written = written;
  return written;
}
