// The file calls the three files share, over POSIX.
#include "platform/file_io.h"
#include "platform/posix/file_kind.h"

#include "platform/signals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace {

int open_retrying(const char *path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR && !interrupt_requested());
  return fd;
}

}  // namespace

// The source and the destination are opened without waiting, so that a FIFO is refused
// rather than awaited, and then read and written as any file is, waiting. The
// destination is first made only where nothing is, so that the run knows whether the file
// is its own: a file it made and never wrote is removed again when the run ends early.
NativeFile open_file(const char *path, OpenMode mode, bool *created) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (mode == OpenMode::read_now) {
    flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  }
  int fd = -1;
  bool made = false;
  if (mode == OpenMode::read_write) {
    flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    // Made new, or else opened as it is; a file removed in between is made after all.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      fd = open_retrying(path, flags | O_CREAT | O_EXCL);
      made = fd >= 0;
      if (fd < 0 && errno == EEXIST) {
        fd = open_retrying(path, flags);
      }
      if (fd >= 0 || errno != ENOENT) {
        break;
      }
    }
    // A link that names nothing yet: the file it names is made, as a plain create
    // would; it is not this run's to remove later, as the link stays.
    if (fd < 0 && errno == ENOENT) {
      fd = open_retrying(path, flags | O_CREAT);
    }
  } else {
    fd = open_retrying(path, flags);
  }
  if (fd < 0) {
    return NO_FILE;
  }
  if ((flags & O_NONBLOCK) != 0) {
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return NO_FILE;
    }
  }
  if (created != nullptr) {
    *created = made;
  }
  return fd;
}

// Made with no name where the file system allows (O_TMPFILE), so that nothing is left
// of it even if the process is killed; else with a unique name, removed at once: it
// lives on only as the open file.
NativeFile temporary_file_beside(const char *path) {
  const char *folder_of_temporaries = getenv("TMPDIR");
  bool in_temporaries = path == nullptr;
  if (in_temporaries) {
    path = folder_of_temporaries != nullptr && *folder_of_temporaries != '\0'
               ? folder_of_temporaries
               : "/tmp";
    int fd = open(path, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return fd;
    }
  } else {
    char folder[4096];
    const char *slash = strrchr(path, '/');
    size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    if (length < sizeof folder) {
      memcpy(folder, path, length);
      folder[length] = '\0';
      int fd = open(slash == nullptr ? "."
                    : length == 0    ? "/"
                                     : folder,
                    O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) {
        return fd;
      }
    }
  }
  char name[4096];
  if (snprintf(name, sizeof name, "%s%s.XXXXXX", path, in_temporaries ? "/blockremap-spill" : "") >=
      static_cast<int>(sizeof name)) {
    return NO_FILE;
  }
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    return NO_FILE;
  }
  unlink(name);
  return fd;
}

int system_error_now() { return errno; }

void set_system_error(int code) { errno = code; }

void system_error_text(int code, char *buffer, int32_t size) {
  // strerror_r comes in two forms; this one works with either.
  const char *text = strerror(code);
  snprintf(buffer, static_cast<size_t>(size), "%s", text != nullptr ? text : "unknown error");
}

bool remove_file(const char *path) { return unlink(path) == 0; }

bool close_file(NativeFile file) { return close(static_cast<int>(file)) == 0; }

int64_t read_next(NativeFile file, unsigned char *buffer, int64_t count) {
  ssize_t n;
  do {
    n = read(static_cast<int>(file), buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR && !interrupt_requested());
  if (n < 0) {
    return errno == EINTR ? READ_CUT_SHORT : READ_FAILED;
  }
  return n;
}

int64_t file_position(NativeFile file) {
  off_t position = lseek(static_cast<int>(file), 0, SEEK_CUR);
  return position < 0 ? -1 : position;
}

bool set_file_length(NativeFile file, int64_t length) {
  int result;
  do {
    result = ftruncate(static_cast<int>(file), length);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void mark_sparse(NativeFile /*file*/) {}

int64_t pread_full(NativeFile file, unsigned char *buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(static_cast<int>(file), buffer + done, static_cast<size_t>(count - done),
                      offset + done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += n;
  }
  return done;
}

bool pwritev_full(NativeFile file, struct iovec *iov, int count, int64_t offset) {
  while (count > 0) {
    ssize_t n = pwritev(static_cast<int>(file), iov, count, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    offset += n;
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char *>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

namespace {

FileIdentity identity_of(const struct stat &status) {
  return {.device = status.st_dev, .inode = status.st_ino, .known = true};
}

}  // namespace

FileIdentity identity_of_fd(NativeFile file) {
  struct stat status;
  return fstat(static_cast<int>(file), &status) == 0 ? identity_of(status) : FileIdentity{};
}

FileIdentity identity_of_path(const char *path) {
  struct stat status;
  return path != nullptr && stat(path, &status) == 0 ? identity_of(status) : FileIdentity{};
}

FileKind kind_of_fd(NativeFile file) {
  struct stat status;
  return fstat(static_cast<int>(file), &status) == 0 ? kind_of_mode(status.st_mode)
                                                     : FileKind::other;
}

int64_t regular_file_size(NativeFile file) {
  struct stat status;
  return fstat(static_cast<int>(file), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size
                                                                                : -1;
}

int64_t data_bytes(NativeFile file) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    return -1;
  }
  constexpr int64_t STAT_BLOCK = 512;  // st_blocks counts in these, whatever the file system
  return std::min<int64_t>(status.st_size, int64_t{status.st_blocks} * STAT_BLOCK);
}

int64_t readable_size(NativeFile file) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) {
    return -1;
  }
  if (S_ISREG(status.st_mode)) {
    return status.st_size;
  }
  if (!S_ISBLK(status.st_mode)) {
    return -1;
  }
  // A device's size is where its end lies; reads go by offset, so where the file stands
  // after this does not matter.
  off_t end = lseek(static_cast<int>(file), 0, SEEK_END);
  return end > 0 ? end : -1;
}

// No advice for huge pages: where the system must compact memory to make them (as it
// does for advised memory when its defragmentation is "madvise"), the faults stall for
// seconds a GiB, against a steady 0.4 s a GiB for plain pages; what huge pages save in
// address translations is far less.
unsigned char *big_block_new(size_t size) {
  if (size == 0) {
    size = 1;
  }
  void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<unsigned char *>(block);
}

unsigned char *huge_block_new(size_t size) {
  unsigned char *block = big_block_new(size);
  if (block != nullptr) {
    madvise(block, size, MADV_HUGEPAGE);  // advice: where it is not taken, plain pages serve
  }
  return block;
}

const unsigned char *file_map_for_reading(NativeFile file, int64_t size) {
  if (size <= 0) {
    return nullptr;
  }
  void *bytes =
      mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, static_cast<int>(file), 0);
  return bytes == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(bytes);
}

void file_unmap(const unsigned char *bytes, int64_t size) {
  if (bytes != nullptr) {
    munmap(const_cast<unsigned char *>(bytes), static_cast<size_t>(size));
  }
}

void big_block_shrink(unsigned char *block, size_t old_size, size_t size) {
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t kept = (size + page - 1) / page * page;
  if (block != nullptr && kept < old_size) {
    munmap(block + kept, old_size - kept);
  }
}

void big_block_free(unsigned char *block, size_t size) {
  if (block != nullptr) {
    munmap(block, size == 0 ? 1 : size);
  }
}

unsigned char *aligned_block_new(size_t size, size_t alignment) {
  void *block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? static_cast<unsigned char *>(block)
                                                      : nullptr;
}

void aligned_block_free(unsigned char *block) { std::free(block); }
