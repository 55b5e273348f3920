// The kind of file a POSIX mode names, for the POSIX side of the platform layer alone.
#pragma once

#include <sys/stat.h>

#include "platform/file_io.h"

// A socket counts with the FIFOs: both are streams whose peer a read or a write wakes.
inline FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileKind::regular;
  }
  if (S_ISDIR(mode)) {
    return FileKind::directory;
  }
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
    return FileKind::fifo_or_socket;
  }
  if (S_ISCHR(mode)) {
    return FileKind::character_device;
  }
  if (S_ISBLK(mode)) {
    return FileKind::block_device;
  }
  return FileKind::other;
}
