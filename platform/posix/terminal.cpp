// The terminal and the clock over POSIX.
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

int32_t standard_error_columns() {
  struct winsize size {};
  // Fails when standard error is a file or a pipe; 0 then means that no width is known.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

bool terminal_erases_to_end_of_line() {
  const char *term = getenv("TERM");
  return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

int64_t monotonic_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before multiplying, and part milliseconds are dropped: 2 s and 345678901
  // ns give 2345.
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}
