// What the tests and fuzzers do with a destination that no run does: open one at a path
// with nothing asked for, close it in one call, and hold it against a model of the bytes
// its block copies must leave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "files/destination_file.h"
#include "files/files.h"

// The destination at path, placed by destination_place with nothing asked for and opened
// with no backup. nullptr when it cannot be placed or opened; *failure, when given, then
// says why.
inline DestinationFile *destination_open(const char *path, const FileLimits &limits,
                                         OpenFailure *failure = nullptr) {
  DestinationPlace place{};
  OpenFailure refusal{};
  if (path == nullptr ||
      !destination_place(path, false, false, UNKNOWN_READERS, &place, &refusal)) {
    if (failure != nullptr) {
      *failure = refusal;
    }
    return nullptr;
  }
  return destination_open_at(place, limits, nullptr, failure);
}

// Commits the destination if that has not been done, and releases it. 0, or -1 when a
// write, the close, the backup or the rename failed, now or before. Accepts nullptr.
inline int destination_close(DestinationFile *destination) {
  if (destination == nullptr) {
    return 0;
  }
  bool written = destination_commit(destination);
  destination_abandon(destination);  // committed: the record goes, the file stays
  return written ? 0 : -1;
}

// The block a copy of source_block writes from a source that holds source_bytes: its 32
// bytes, those at or past the source's end as PAST_THE_END_BYTE.
inline std::string block_of(const std::string &source_bytes, int64_t source_block) {
  std::string block(BLOCK_SIZE, static_cast<char>(PAST_THE_END_BYTE));
  int64_t first = source_block * BLOCK_SIZE;
  auto size = static_cast<int64_t>(source_bytes.size());
  if (first < size) {
    block.replace(0, static_cast<size_t>(std::min<int64_t>(BLOCK_SIZE, size - first)), source_bytes,
                  static_cast<size_t>(first), BLOCK_SIZE);
  }
  return block;
}

// The model of a destination: bytes written at offset of a plain buffer at once, so that
// later ones win, gaps are zero bytes and it is as long as its furthest byte.
inline void model_write(std::string *model, int64_t offset, const std::string &bytes) {
  size_t end = static_cast<size_t>(offset) + bytes.size();
  if (model->size() < end) {
    model->resize(end, '\0');
  }
  model->replace(static_cast<size_t>(offset), bytes.size(), bytes);
}

// A block copy made in the destination and in its model alike; source holds source_bytes.
inline void copy_both(DestinationFile *destination, std::string *model, int32_t destination_block,
                      SourceFile *source, const std::string &source_bytes, int32_t source_block) {
  destination_copy_block(destination, destination_block, source, source_block);
  model_write(model, int64_t{destination_block} * BLOCK_SIZE, block_of(source_bytes, source_block));
}
