// The operating system's layer alone: POSIX in posix/ beside Win32 in windows/, one face.
//
// What every part of it hands out and takes: an open file as the system gives it, and a
// piece of memory for a gathered write.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <cstddef>
#else
#include <sys/uio.h>
#endif

// An open file as the system hands it out: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = intptr_t;
inline constexpr NativeFile NO_FILE = -1;

// A piece of memory for a gathered write: the system's iovec where it has one, the same
// shape where it has none (Windows), so that the destination gathers writes alike on both.
#ifdef _WIN32
struct iovec {
  void *iov_base;
  size_t iov_len;
};
#endif
