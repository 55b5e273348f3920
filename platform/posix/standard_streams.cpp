// The standard streams over POSIX.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
