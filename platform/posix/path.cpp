// Paths over POSIX.
#include "platform/path.h"
#include "platform/posix/file_kind.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// lstat, so that a link counts as itself and not as what it points to. Only "no such
// entry" means that nothing is there; any other failure leaves the question open.
bool path_is_taken(const char *path) {
  struct stat status {};
  return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool path_is_absolute(const char *path) { return path[0] == '/'; }

bool path_separator_is_slash_only() { return true; }

bool current_folder(char *buffer, int32_t size) {
  if (getcwd(buffer, static_cast<size_t>(size)) != nullptr) {
    return true;
  }
  buffer[0] = '\0';
  return false;
}

namespace {

// The path as it stands, cut to what buffer holds: what whole_path gives when the
// system cannot resolve it.
bool path_as_given(const char *path, char *buffer, int32_t size) {
  snprintf(buffer, static_cast<size_t>(size), "%s", path);
  return false;
}

// realpath of text, into buffer; false when it does not resolve or fit.
bool resolved(const char *text, char *buffer, int32_t size) {
  char *whole = realpath(text, nullptr);
  if (whole == nullptr) {
    return false;
  }
  bool fits = snprintf(buffer, static_cast<size_t>(size), "%s", whole) < size;
  free(whole);
  return fits;
}

}  // namespace

bool whole_path(const char *path, char *buffer, int32_t size) {
  if (path[0] == '\0') {
    return path_as_given(path, buffer, size);
  }
  if (resolved(path, buffer, size)) {
    return true;
  }
  // A name not there yet: its folder resolved, then the name.
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return path_as_given(path, buffer, size);
  }
  char folder[PATH_MAX];
  if (slash == nullptr) {
    snprintf(folder, sizeof folder, ".");
  } else if (slash == path) {
    snprintf(folder, sizeof folder, "/");
  } else {
    snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
  }
  if (!resolved(folder, buffer, size)) {
    return path_as_given(path, buffer, size);
  }
  size_t used = strlen(buffer);
  const char *between = used > 0 && buffer[used - 1] == '/' ? "" : "/";
  if (snprintf(buffer + used, static_cast<size_t>(size) - used, "%s%s", between, name) >=
      static_cast<int>(static_cast<size_t>(size) - used)) {
    return path_as_given(path, buffer, size);
  }
  return true;
}

bool kind_at_path(const char *path, FileKind *kind, int *system_error) {
  struct stat status {};
  if (stat(path, &status) != 0) {
    *system_error = errno;
    return false;
  }
  *system_error = 0;
  *kind = kind_of_mode(status.st_mode);
  return true;
}

namespace {

// The folder that holds path, the text before its last '/', into folder; false when it
// does not fit.
bool folder_holding(const char *path, char (&folder)[4096]) {
  const char *slash = strrchr(path, '/');
  size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
  if (length >= sizeof folder) {
    return false;
  }
  if (slash == nullptr) {
    strcpy(folder, ".");
  } else if (length == 0) {
    strcpy(folder, "/");
  } else {
    memcpy(folder, path, length);
    folder[length] = '\0';
  }
  return true;
}

}  // namespace

int write_refusal(const char *path) {
  if (access(path, W_OK) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  // Nothing there: the file would be made in its folder.
  char folder[4096];
  if (!folder_holding(path, folder)) {
    return ENAMETOOLONG;
  }
  return access(folder, W_OK | X_OK) == 0 ? 0 : errno;
}

int64_t free_bytes_beside(const char *path) {
  char folder[4096];
  struct statvfs system {};
  if (!folder_holding(path, folder) || statvfs(folder, &system) != 0) {
    return -1;
  }
  // f_bavail: the blocks an unprivileged process may take; root may take more, but a
  // run should not count on the reserve.
  return static_cast<int64_t>(system.f_bavail) * static_cast<int64_t>(system.f_frsize);
}

bool means_not_found(int system_error) { return system_error == ENOENT; }
