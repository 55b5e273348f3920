// What the tests and fuzzers do with a destination that no run does: open one at a path
// with nothing asked for, close it in one call, and write a single byte into it.
#pragma once

#include <cstdint>

#include "files/destination_file.h"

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

// Writes the one byte at offset of the destination; a later write there wins over it,
// and it over an earlier one, block copies included.
inline void put_byte_at(unsigned char byte, int64_t offset, DestinationFile *destination) {
  destination_write(destination, offset, &byte, 1);
}
