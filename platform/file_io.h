// What the script, source and destination files share: opening with retries, whole
// positioned reads and writes, the identity of an open file, its size, and large
// zero-filled memory blocks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Why a file could not be opened, for the caller that reports it.
enum class OpenFailure {
  none,
  cannot_open,    // missing, not permitted, or not the kind of file wanted
  out_of_memory,  // opened, but no memory for the buffers that read or write it
};

// Sets *failure when failure is not nullptr.
inline void note_failure(OpenFailure *failure, OpenFailure what) {
  if (failure != nullptr) {
    *failure = what;
  }
}

// Opens path with the open(2) flags, retrying when a signal interrupts it, unless that
// signal asks the run to stop. -1 on failure.
int open_retrying(const char *path, int flags);

// Reads count bytes at offset; fewer only at the end of the file. -1 on failure.
int64_t pread_full(int fd, unsigned char *buffer, int64_t count, int64_t offset);

// Writes every byte of the iovecs, the first at offset; the iovecs are used up. False
// when a write fails or makes no progress.
bool pwritev_full(int fd, struct iovec *iov, int count, int64_t offset);

// Which file an open descriptor is, so that two paths to one file are recognised.
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  bool known;  // false when the system could not tell
};

FileIdentity identity_of_fd(int fd);

// The identity of the file at path, links followed; not known when nothing is there.
FileIdentity identity_of_path(const char *path);

bool same_file(FileIdentity a, FileIdentity b);

enum class FileKind { regular, directory, fifo_or_socket, character_device, block_device, other };

// What the open descriptor is; other when the system cannot tell.
FileKind kind_of_fd(int fd);

// The size of the file open in fd when it is a regular file; -1 for anything else.
int64_t regular_file_size(int fd);

// A zero-filled block of size bytes, aligned and advised for huge pages so that a large
// buffer costs few page faults; its pages are backed only once touched. nullptr when
// there is no memory.
unsigned char *big_block_new(size_t size);
void big_block_free(unsigned char *block, size_t size);
