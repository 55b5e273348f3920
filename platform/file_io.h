// What the script, source and destination files share: opening with retries, reads and
// whole positioned reads and writes, the length of a file, the identity of an open file,
// its size, and large zero-filled memory blocks. One implementation for each system:
// file_io.cpp over POSIX, windows/file_io.cpp over Win32.
#pragma once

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

#include "platform/io_vector.h"

// An open file as the system hands it out: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = intptr_t;
inline constexpr NativeFile NO_FILE = -1;

enum class OpenMode {
  read,        // for reading; the open of a FIFO waits for its writer (the script)
  read_now,    // for reading, never waiting for a FIFO's other end (the source)
  read_write,  // for reading and writing, created when missing but never emptied, never
               // waiting for a FIFO's other end; others may still read it (the destination)
};

// Opens path, retrying when a signal interrupts the open, unless that signal asks the
// run to stop. The file is not inherited by programs the process starts. NO_FILE on
// failure.
NativeFile open_file(const char *path, OpenMode mode);

// Closes the file. False when the system reports that the close failed.
bool close_file(NativeFile file);

inline constexpr int64_t READ_FAILED = -1;
inline constexpr int64_t READ_CUT_SHORT = -2;  // a stopping signal came while it waited

// One read of at most count bytes from where the file stands, retried when a signal
// interrupts it, unless that signal asks the run to stop (READ_CUT_SHORT). The number
// of bytes read, 0 at the end of the file, READ_FAILED on failure.
int64_t read_next(NativeFile file, unsigned char *buffer, int64_t count);

// How far reading has gone into the file; -1 when it has no position, as a pipe has none.
int64_t file_position(NativeFile file);

// Makes the file length bytes long, retried when a signal interrupts it. False on failure.
bool set_file_length(NativeFile file, int64_t length);

// Asks that the gaps of the file be kept as holes, where the file system must be asked
// (NTFS); elsewhere gaps are holes by themselves. Where it cannot be done, the file is
// written on without holes: no failure.
void mark_sparse(NativeFile file);

// Reads count bytes at offset; fewer only at the end of the file. -1 on failure.
int64_t pread_full(NativeFile file, unsigned char *buffer, int64_t count, int64_t offset);

// Writes every byte of the iovecs, the first at offset; the iovecs are used up. False
// when a write fails or makes no progress.
bool pwritev_full(NativeFile file, struct iovec *iov, int count, int64_t offset);

// Which file an open file is, so that two paths to one file are recognised: the device
// and inode on POSIX, the volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t device;
  uint64_t inode;
  bool known;  // false when the system could not tell
};

FileIdentity identity_of_fd(NativeFile file);

// The identity of the file at path, links followed; not known when nothing is there.
FileIdentity identity_of_path(const char *path);

bool same_file(FileIdentity a, FileIdentity b);

enum class FileKind { regular, directory, fifo_or_socket, character_device, block_device, other };

// What the open file is; other when the system cannot tell.
FileKind kind_of_fd(NativeFile file);

// The size of the open file when it is a regular file; -1 for anything else.
int64_t regular_file_size(NativeFile file);

// A zero-filled block of size bytes, aligned and advised for huge pages so that a large
// buffer costs few page faults; its pages are backed only once touched. nullptr when
// there is no memory.
unsigned char *big_block_new(size_t size);
void big_block_free(unsigned char *block, size_t size);

// A block of size bytes aligned to alignment (a power of two), for buffers that large
// reads fill faster when aligned. nullptr when there is no memory.
unsigned char *aligned_block_new(size_t size, size_t alignment);
void aligned_block_free(unsigned char *block);
