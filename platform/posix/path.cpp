// Paths over POSIX.
#include "platform/path.h"

#include <sys/stat.h>

#include <cerrno>

// lstat, so that a link counts as itself and not as what it points to. Only "no such
// entry" means that nothing is there; any other failure leaves the question open.
bool path_is_taken(const char *path) {
  struct stat status {};
  return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}
