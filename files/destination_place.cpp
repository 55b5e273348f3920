// Where the destination goes and how, decided from what stands at its path before
// anything is opened: the file its links lead to, replaced whole by a new file beside
// it, or written in place where a rename would lose what the file has.
#include "files/destination_place.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/files.h"
#include "platform/path.h"

namespace {

constexpr unsigned GROUP_READ = 0040;
constexpr unsigned OTHERS_READ = 0004;

}  // namespace

unsigned no_more_readable(unsigned mode, int64_t group, const SourceReaders &source) {
  if (source.mode < 0) {
    return mode;
  }
  auto source_mode = static_cast<unsigned>(source.mode);
  unsigned denied = (GROUP_READ | OTHERS_READ) & ~source_mode;
  bool others_read_the_source = (source_mode & OTHERS_READ) != 0;
  if (group >= 0 && source.group >= 0 && group != source.group && !others_read_the_source) {
    denied |= GROUP_READ;
  }
  return mode & ~denied;
}

namespace {

InPlaceReason in_place_reason(const PathFacts &facts, bool in_place_asked) {
  if (facts.exists && facts.kind != FileKind::regular) {
    return InPlaceReason::device;
  }
  if (in_place_asked) {
    return InPlaceReason::asked;
  }
  if (!facts.exists) {
    return InPlaceReason::none;
  }
  if (facts.links > 1) {
    return InPlaceReason::hard_links;
  }
  if (!facts.folder_writable) {
    return InPlaceReason::folder_not_writable;
  }
  if (facts.extra_attributes) {
    return InPlaceReason::extra_attributes;
  }
  return InPlaceReason::none;
}

}  // namespace

bool destination_place(const char *path, bool in_place_asked, bool patch,
                       const SourceReaders &source, DestinationPlace *place, OpenFailure *refusal) {
  *refusal = {.fault = OpenFault::cannot_open,
              .system_error = 0,
              .kind = FileKind::other,
              .created = false};
  int system_error = 0;
  if (!follow_links(path, place->target, &system_error)) {
    refusal->system_error = system_error;
    return false;
  }
  place->links_followed = strcmp(place->target, path) != 0;
  place->patch = patch;
  facts_of_path(place->target, &place->facts);
  const PathFacts &facts = place->facts;
  if (patch && !facts.exists) {
    refusal->system_error = facts.system_error;  // a patch needs a file to write into
    return false;
  }
  if (path[0] == '\0' || (!facts.exists && !means_not_found(facts.system_error))) {
    refusal->system_error = facts.system_error;
    return false;
  }
  if (facts.exists) {
    // A file rewritten by offset: a regular file, or the null device, which takes any
    // bytes. What else a path can name (a FIFO, a device, a file of /proc) has no
    // offsets to write at, and a folder is no file; none is opened, so that no FIFO's
    // peer is woken by the refusal.
    bool writable_kind =
        (facts.kind == FileKind::regular && !facts.kernel_file) || facts.null_device;
    if (!writable_kind) {
      refusal->kind = facts.kernel_file ? FileKind::kernel_file : facts.kind;
      return false;
    }
  }
  if (facts.write_refusal != 0) {
    refusal->system_error = facts.write_refusal;
    return false;
  }
  place->in_place = in_place_reason(facts, in_place_asked);
  if (place->in_place == InPlaceReason::none && facts.replace_refusal != 0) {
    refusal->system_error = facts.replace_refusal;
    return false;
  }
  // A new file is made no more readable than its source, as a copy of the source would
  // be, its group not known until it is made; the process's mask then applies as to any
  // new file. An old file's mode is narrowed as far.
  constexpr unsigned NEW_FILE_MODE = 0666;
  place->source = source;
  place->new_mode = facts.exists ? no_more_readable(facts.mode, facts.group, source)
                                 : no_more_readable(NEW_FILE_MODE, -1, source);
  refusal->fault = OpenFault::none;
  return true;
}

const char *in_place_text(InPlaceReason reason) {
  switch (reason) {
    case InPlaceReason::none:
      break;
    case InPlaceReason::asked:
      return "--in-place asks for it";
    case InPlaceReason::device:
      return "it is a device, not a file";
    case InPlaceReason::hard_links:
      return "it has more than one hard link, which a rename would split";
    case InPlaceReason::folder_not_writable:
      return "its folder does not take a new file beside it";
    case InPlaceReason::extra_attributes:
      return "it carries ACLs or extended attributes, which a new file would not have";
  }
  return "";
}

bool old_file_holds_more(const OldFileLoss &loss) {
  if (loss.old_data <= 0) {
    return false;  // holes only, or nothing: no byte of it is lost
  }
  if (loss.new_length < loss.old_size) {
    return true;
  }
  // A file system counts a file's index blocks beside its data (an extent tree takes a
  // page for some 340 pieces of a sparse file) and rounds to its own blocks: a page and a
  // sixty-fourth of the old data cover both.
  int64_t slack = PAGE + loss.old_data / 64;
  return loss.old_data > loss.new_data + slack;
}

int64_t data_of_copies(int64_t length, int64_t copies) { return std::min(length, copies * PAGE); }

int64_t data_of_pages(int64_t length, int64_t pages) { return std::min(length, pages * PAGE); }

bool weigh_by_blocks(const OldFileLoss &loss, int64_t copies) {
  return loss.old_size <= WEIGHED_BY_BLOCKS && copies * BLOCK_SIZE < loss.old_data;
}

bool block_has_data(const unsigned char *block) {
  for (int32_t i = 0; i < BLOCK_SIZE; i++) {
    if (block[i] != 0) {
      return true;
    }
  }
  return false;
}

int64_t bytes_lost(NativeFile old_file, int64_t old_size,
                   int64_t (*lost)(const void *context, int64_t first, int64_t count,
                                   const unsigned char *old_bytes),
                   const void *context) {
  int64_t piece_size = weighed_piece(old_size);
  auto *piece = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(piece_size)));
  if (piece == nullptr) {
    return -1;
  }
  int64_t total = 0;
  for (int64_t offset = 0; offset < old_size && total >= 0; offset += piece_size) {
    int64_t got = pread_full(old_file, piece, std::min(piece_size, old_size - offset), offset);
    if (got < 0) {
      total = -1;
      break;
    }
    // A last block shorter than a block is weighed as the zeros a run would pad it with.
    int64_t blocks = (got + BLOCK_SIZE - 1) / BLOCK_SIZE;
    memset(piece + got, 0, static_cast<size_t>(blocks * BLOCK_SIZE - got));
    int64_t piece_lost = lost(context, offset / BLOCK_SIZE, blocks, piece);
    total = piece_lost < 0 ? -1 : total + piece_lost;
  }
  std::free(piece);
  return total;
}
