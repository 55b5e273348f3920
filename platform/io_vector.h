// A piece of memory for a gathered write: the system's iovec where it has one, the same
// shape where it has none (Windows), so that the destination gathers writes alike on both.
#pragma once

#ifdef _WIN32
#include <cstddef>

struct iovec {
  void *iov_base;
  size_t iov_len;
};
#else
#include <sys/uio.h>
#endif
