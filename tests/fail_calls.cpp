// A library the tests preload into the tool (LD_PRELOAD) to make the calls on one file
// fail, as strace's fault injection does for a path; fail_calls_match.cpp says which.
// These are the calls themselves, over the C library's: this file includes none of the
// headers that declare them, so that each is defined here on its own terms.
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

#include "tests/fail_calls.h"

// Stands in for the C library's calls that write, resize, close, open, rename and link files, so
// that a chosen one returns -1 with errno set. Apart from the 64 variants, which hand over to
// their plain twins, a function first asks the matcher about its file. The matcher may count the
// call, so it is asked once per call. When it says no, the call goes on to the next definition of
// the same name, looked up on first use and kept in a static.
struct iovec;

namespace {

template <typename Function>
Function real(const char *name) {
  // RTLD_NEXT searches the libraries loaded after this one; a plain lookup could find the function
  // defined here and call it without end. Nothing checks the cast, so Function must match the C
  // signature exactly.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
  if (fd_call_fails("pwritev", fd)) {
    return -1;
  }
  static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
  return next(fd, iov, count, offset);
}

// Must not ask the matcher itself: with FAIL_WHEN=2 the first call would count as 1 here and 2 in
// pwritev, and fail one call early.
ssize_t pwritev64(int fd, const struct iovec *iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset) {
  // Entries of FAIL_CALLS are compared whole, so "pwrite64" covers both functions and "pwrite"
  // matches neither.
  if (fd_call_fails("pwrite64", fd)) {
    return -1;
  }
  static auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  return next(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off_t offset) {
  return pwrite(fd, bytes, count, offset);
}

ssize_t write(int fd, const void *bytes, size_t count) {
  if (fd_call_fails("write", fd)) {
    return -1;
  }
  static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
  return next(fd, bytes, count);
}

ssize_t copy_file_range(int in, off_t *in_at, int out, off_t *out_at, size_t count,
                        unsigned flags) {
  // The file written decides; a copy that reads from the chosen file goes through.
  if (fd_call_fails("copy_file_range", out)) {
    return -1;
  }
  static auto next =
      real<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range");
  return next(in, in_at, out, out_at, count, flags);
}

int ftruncate(int fd, off_t length) {
  if (fd_call_fails("ftruncate", fd)) {
    return -1;
  }
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  return next(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int close(int fd) {
  // Asked before the real close, since the matcher finds the file through /proc/self/fd, where a
  // closed descriptor has no entry.
  bool fails = fd_call_fails("close", fd);
  int error = errno;
  static auto next = real<int (*)(int)>("close");
  int result = next(fd);
  if (fails) {
    // The real close may have set errno, so the value the matcher chose is put back.
    errno = error;
    return -1;
  }
  return result;
}

// An open that makes a file passes its mode as a third argument; other opens need not.
int open(const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  // Reading an argument the caller did not pass is undefined, so the flags decide first; otherwise
  // 0 is handed on, and ignored.
  unsigned mode = open_takes_mode(flags) ? va_arg(rest, unsigned) : 0;
  va_end(rest);
  if (unnamed_file_refused(path, flags)) {
    return -1;
  }
  static auto next = real<int (*)(const char *, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  unsigned mode = open_takes_mode(flags) ? va_arg(rest, unsigned) : 0;
  va_end(rest);
  return open(path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  unsigned mode = open_takes_mode(flags) ? va_arg(rest, unsigned) : 0;
  va_end(rest);
  // A relative path is resolved against folder before it is compared with the chosen file's
  // folder.
  if (unnamed_file_refused_in(folder, path, flags)) {
    return -1;
  }
  static auto next = real<int (*)(int, const char *, int, ...)>("openat");
  return next(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  unsigned mode = open_takes_mode(flags) ? va_arg(rest, unsigned) : 0;
  va_end(rest);
  return openat(folder, path, flags, mode);
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) {
  if (path_in_folder_fails("rename", to_folder, to)) {
    return -1;
  }
  static auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
  return next(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned flags) {
  // Shares the name "rename" and its count with renameat and rename: with FAIL_WHEN=2, one call of
  // each kind makes the second fail.
  if (path_in_folder_fails("rename", to_folder, to)) {
    return -1;
  }
  static auto next = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  return next(from_folder, from, to_folder, to, flags);
}

int rename(const char *from, const char *to) {
  if (path_call_fails("rename", to)) {
    return -1;
  }
  static auto next = real<int (*)(const char *, const char *)>("rename");
  return next(from, to);
}

int linkat(int from_folder, const char *from, int to_folder, const char *to, int flags) {
  // Judged by the new name, as a file made without a name has none of its own to match until this
  // call succeeds.
  if (path_in_folder_fails("linkat", to_folder, to)) {
    return -1;
  }
  static auto next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
  return next(from_folder, from, to_folder, to, flags);
}

}  // extern "C"
