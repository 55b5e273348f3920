// What the script, source and destination files share: opening with retries, reads and
// whole positioned reads and writes, the length of a file, the identity of an open file,
// its size, and large zero-filled memory blocks. One implementation for each system:
// file_io.cpp over POSIX, windows/file_io.cpp over Win32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum class OpenMode {
  read,        // for reading; the open of a FIFO waits for its writer (the script)
  read_now,    // for reading, never waiting for a FIFO's other end (the source)
  read_write,  // for reading and writing, created when missing but never emptied, never
               // waiting for a FIFO's other end; others may still read it (the destination)
};

// Opens path, retrying when a signal interrupts the open, unless that signal asks the
// run to stop. The file is not inherited by programs the process starts. NO_FILE on
// failure, with the reason in system_error_now(). With created given (read_write only),
// *created says whether this open made the file.
NativeFile open_file(const char *path, OpenMode mode, bool *created = nullptr);

// A new file for reading and writing in the folder of path, named after it, that goes
// again when it is closed (or the process ends): where the run spills what its memory
// cannot hold. With path nullptr, in the system's folder of temporary files. NO_FILE
// when it cannot be made.
NativeFile temporary_file_beside(const char *path);

// Removes the file at path (a link itself, not what it names). False on failure.
bool remove_file(const char *path);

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

// True when both identities are known and name one file (file_open.cpp, for either
// system).
bool same_file(FileIdentity a, FileIdentity b);

enum class FileKind {
  regular,
  directory,
  fifo_or_socket,
  character_device,
  block_device,
  other,
  kernel_file,  // a regular file of a kernel file system (/proc, /sys): its file system tells,
                // not its mode, so kind_of_fd never says it
};

// What the open file is; other when the system cannot tell.
FileKind kind_of_fd(NativeFile file);

// A set of kinds of file, one bit each.
using FileKinds = unsigned;
constexpr FileKinds kind_bit(FileKind kind) { return 1U << static_cast<unsigned>(kind); }

// Why a file could not be opened, for the caller that reports it.
enum class OpenFault {
  none,
  cannot_open,    // the system refused it, or it is not of a kind wanted
  out_of_memory,  // opened, but no memory for the buffers that read or write it
  copy,           // the destination of a patch: the copy of the old file it starts from
                  // could not be written (a full disk, say)
};

struct OpenFailure {
  OpenFault fault;
  int system_error;  // the system's code when the system refused it (errno, or
                     // GetLastError on Windows); 0 otherwise
  FileKind kind;     // what was found when it opened but is not of a kind wanted
  bool created;      // read_write only: the open made the file, which was not there
};

// Opens path as open_file does and checks that it is of one of the allowed kinds. NO_FILE
// when it is not, or when the system refuses it; *failure then says why. On success
// *failure says fault none, and for read_write whether the file was created.
NativeFile open_checked(const char *path, OpenMode mode, FileKinds allowed, OpenFailure *failure);

// The code of the error that the last failed call of this thread set: errno, or
// GetLastError on Windows. Read it at once, before another call can change it.
int system_error_now();

// Sets the code system_error_now() gives, so that a failure's reason outlives the calls
// that clean up after it.
void set_system_error(int code);

// The system's text for an error code, without a line end, into buffer (size >= 1):
// "No such file or directory", "Permission denied", or on Windows the system's own words.
void system_error_text(int code, char *buffer, int32_t size);

// The size of the open file when it is a regular file; -1 for anything else.
int64_t regular_file_size(NativeFile file);

// The bytes of data an open regular file holds on the disk: what the file system has
// given it, at most its size, so that the holes of a sparse file count for nothing. -1
// when the system cannot tell, or for anything but a regular file.
int64_t data_bytes(NativeFile file);

// The bytes that can be read by offset from the open file: a regular file's size, or a
// block device's; -1 for anything else, or when the system cannot tell.
int64_t readable_size(NativeFile file);

// The readable size of the file at path, opened for a moment without waiting; -1 when it
// cannot be opened or has no such size.
int64_t readable_size_at(const char *path);

// A zero-filled block of size bytes, aligned to a page; its pages are backed only once
// touched. nullptr when there is no memory.
unsigned char *big_block_new(size_t size);
void big_block_free(unsigned char *block, size_t size);

// A big block for a table that every thread fills at random, on huge pages where the
// system gives them: faulted in 4 KiB at a time, a table of 384 MiB filled on 15 threads
// took 4.3 s of system time (the faults contend for the process's page tables) against
// 0.9 s on huge pages, and the whole derive of two 1 GiB files 0.59 s against 0.29 s.
// Freed with big_block_free.
unsigned char *huge_block_new(size_t size);

// The size bytes (> 0) of a regular file, mapped for reading: its pages are the system's
// cache of the file, read as they are touched, and take no memory of the process's own
// beside the address space. nullptr when the file cannot be mapped.
const unsigned char *file_map_for_reading(NativeFile file, int64_t size);

// Unmaps what file_map_for_reading mapped; nothing for nullptr.
void file_unmap(const unsigned char *bytes, int64_t size);

// Gives back the pages of a big block past its first `size` bytes (rounded up to a page),
// which are then no longer to be used; the block is freed later with that size.
void big_block_shrink(unsigned char *block, size_t old_size, size_t size);

// A block of size bytes aligned to alignment (a power of two), for buffers that large
// reads fill faster when aligned. nullptr when there is no memory.
unsigned char *aligned_block_new(size_t size, size_t alignment);
void aligned_block_free(unsigned char *block);
