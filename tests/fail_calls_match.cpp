// The matching of the library the tests preload (fail_calls.cpp) to make calls fail:
// which calls, on which file, and when.
//
// A library the tests preload into the tool (LD_PRELOAD) to make the calls on one file
// fail, as strace's fault injection does for a path. strace finds a descriptor's file by
// its name, and a destination being made has none yet, or a random hidden one; this
// library knows those names. Set in the environment:
//   FAIL_CALLS  the calls that fail, by their C names: "pwritev,pwrite64,write"
//   FAIL_ERROR  the errno they fail with, as a number
//   FAIL_WHEN   N: the Nth matching call only; N+: the Nth and every later one; unset: all
//   FAIL_FILE   the absolute path of the file: a call matches when its descriptor is that
//               file, or the new file that is to take its place (no name yet, or a
//               hidden name ".NAME.XXXXXX" beside it); rename and linkat match on their
//               new name ("rename" names renameat and renameat2 too, and a name given
//               in a folder's descriptor is read in that folder)
//               "O_TMPFILE" among FAIL_CALLS: the file's folder refuses unnamed files, as
//               a file system without them does (EOPNOTSUPP, whatever FAIL_ERROR says, and
//               not counted for FAIL_WHEN), so that the new file takes a hidden name
//   FAIL_LOG    a file to which the name of every matching call is added, a line each:
//               with FAIL_WHEN=0, the calls are only counted
// A close that fails closes the descriptor first, as a file system that reports a lost
// write at the close does.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fail_calls.h"

namespace {

// The calls seen so far that matched, counted for FAIL_WHEN.
int matching_calls = 0;

bool call_listed(const char *call) {
  const char *calls = getenv("FAIL_CALLS");
  if (calls == nullptr) {
    return false;
  }
  size_t length = strlen(call);
  for (const char *at = calls; (at = strstr(at, call)) != nullptr; at += length) {
    bool starts = at == calls || at[-1] == ',';
    bool ends = at[length] == '\0' || at[length] == ',';
    if (starts && ends) {
      return true;
    }
  }
  return false;
}

// True when name (a path) is the file, or the new file that takes its place.
bool names_the_file(const char *given) {
  const char *file = getenv("FAIL_FILE");
  if (file == nullptr) {
    return false;
  }
  char absolute[8200];
  const char *name = given;
  if (given[0] != '/') {
    char folder[4096];
    if (getcwd(folder, sizeof folder) == nullptr) {
      return false;
    }
    snprintf(absolute, sizeof absolute, "%s/%s", folder,
             strncmp(given, "./", 2) == 0 ? given + 2 : given);
    name = absolute;
  }
  if (strcmp(name, file) == 0) {
    return true;
  }
  const char *slash = strrchr(file, '/');
  if (slash == nullptr) {
    return false;
  }
  size_t folder = static_cast<size_t>(slash - file) + 1;
  if (strncmp(name, file, folder) != 0) {
    return false;
  }
  const char *base = name + folder;
  if (base[0] == '#' && strchr(base, '/') == nullptr) {
    return true;  // a file made with O_TMPFILE, which has no name yet
  }
  char hidden[4096];
  snprintf(hidden, sizeof hidden, ".%s.", slash + 1);
  return strncmp(base, hidden, strlen(hidden)) == 0;
}

// The name of what a descriptor is open on, its " (deleted)" taken away, into name
// (4096 bytes). False when it cannot be told.
bool name_of_descriptor(int fd, char *name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, name, 4095);
  if (length < 0) {
    return false;
  }
  name[length] = '\0';
  char *deleted = strstr(name, " (deleted)");
  if (deleted != nullptr && deleted[strlen(" (deleted)")] == '\0') {
    *deleted = '\0';
  }
  return true;
}

// The path of name in the folder of a descriptor (AT_FDCWD: as it is), into path (8200
// bytes). False when the folder cannot be told.
bool path_in_folder(int folder, const char *name, char *path) {
  char folder_path[4096];
  if (name[0] == '/' || folder == AT_FDCWD) {
    snprintf(path, 8200, "%s", name);
    return true;
  }
  if (!name_of_descriptor(folder, folder_path)) {
    return false;
  }
  snprintf(path, 8200, "%s/%s", folder_path, name);
  return true;
}

bool descriptor_is_the_file(int fd) {
  char name[4096];
  return name_of_descriptor(fd, name) && names_the_file(name);
}

// True when path names the folder that holds FAIL_FILE.
bool is_the_files_folder(const char *given) {
  const char *file = getenv("FAIL_FILE");
  const char *slash = file != nullptr ? strrchr(file, '/') : nullptr;
  char folder[4096];
  char absolute[8200];
  if (slash == nullptr || getcwd(folder, sizeof folder) == nullptr) {
    return false;
  }
  const char *name = given;
  if (given[0] != '/') {
    snprintf(absolute, sizeof absolute, "%s/%s", folder, given);
    name = absolute;
  }
  size_t length = strlen(name);
  while (length > 1 && (name[length - 1] == '/' ||
                        (length > 2 && name[length - 1] == '.' && name[length - 2] == '/'))) {
    length -= name[length - 1] == '/' ? 1 : 2;  // "dir/", "dir/." name the folder too
  }
  return length == static_cast<size_t>(slash - file) && strncmp(name, file, length) == 0;
}

// Adds the call to the log, by the system call itself: write is ours here.
void log_call(const char *call) {
  const char *log = getenv("FAIL_LOG");
  if (log == nullptr) {
    return;
  }
  int error = errno;
  int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd >= 0) {
    char line[64];
    int length = snprintf(line, sizeof line, "%s\n", call);
    syscall(SYS_write, fd, line, static_cast<size_t>(length));
    syscall(SYS_close, fd);
  }
  errno = error;
}

// Counts a matching call and says whether this one fails, setting errno.
bool fails_now(const char *call) {
  log_call(call);
  ++matching_calls;
  const char *when = getenv("FAIL_WHEN");
  if (when != nullptr && *when != '\0') {
    char *end = nullptr;
    long n = strtol(when, &end, 10);
    bool onwards = end != nullptr && *end == '+';
    if (onwards ? matching_calls < n : matching_calls != n) {
      return false;
    }
  }
  const char *error = getenv("FAIL_ERROR");
  errno = error != nullptr ? atoi(error) : EIO;
  return true;
}

}  // namespace

bool fd_call_fails(const char *call, int fd) {
  return call_listed(call) && descriptor_is_the_file(fd) && fails_now(call);
}

bool path_call_fails(const char *call, const char *path) {
  return call_listed(call) && names_the_file(path) && fails_now(call);
}

bool path_in_folder_fails(const char *call, int folder, const char *name) {
  char path[8200];
  return call_listed(call) && path_in_folder(folder, name, path) && names_the_file(path) &&
         fails_now(call);
}

bool unnamed_file_refused_in(int folder, const char *name, int flags) {
  char path[8200];
  return path_in_folder(folder, name, path) && unnamed_file_refused(path, flags);
}

bool unnamed_file_refused(const char *folder, int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !call_listed("O_TMPFILE") ||
      !is_the_files_folder(folder)) {
    return false;
  }
  errno = EOPNOTSUPP;
  return true;
}

bool open_takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}
