// The standard streams over POSIX.
#include "platform/standard_streams.h"

#include "platform/signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Puts /dev/null on closed descriptors 0 to 2, so that a file opened later cannot land there and
// receive the stream's output.
void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // Descriptors are handed out lowest first, so the open takes the closed one.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      close(opened);
    }
  }
}

bool standard_output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

FileIdentity standard_output_identity() { return identity_of_fd(STDOUT_FILENO); }

// Uses up the caller's array: pieces are changed as they are written, and a false return may
// follow a partial write.
bool write_to_standard_output(struct iovec *pieces, int count) {
  constexpr int MOST_PIECES = 1024;  // IOV_MAX on Linux and the BSDs
  while (count > 0) {
    ssize_t n = writev(STDOUT_FILENO, pieces, std::min(count, MOST_PIECES));
    if (n < 0 && errno == EINTR && !interrupt_requested()) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // With pieces of 10 and 20 bytes and n = 15, the first is passed, leaving n = 5; the second
    // then resumes at byte 5 with 15 left.
    while (count > 0 && static_cast<size_t>(n) >= pieces->iov_len) {
      n -= static_cast<ssize_t>(pieces->iov_len);
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<unsigned char *>(pieces->iov_base) + n;
      pieces->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// A terminal or /dev/null is a character device, so it gives false.
bool standard_input_brings_data() {
  struct stat facts {};
  return fstat(STDIN_FILENO, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISREG(facts.st_mode));
}

// The duplicate is numbered 3 or higher and shares its file offset with descriptor 0.
NativeFile standard_input_file() {
  int file = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  return file >= 0 ? NativeFile{file} : NO_FILE;
}
