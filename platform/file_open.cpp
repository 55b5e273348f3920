// Opening a file and checking what it is, alike for the script, the source and the
// destination, and telling two open files apart, over either system's calls.
#include "platform/file_io.h"

#include "platform/path.h"

NativeFile open_checked(const char *path, OpenMode mode, FileKinds allowed, OpenFailure *failure) {
  *failure = {.fault = OpenFault::cannot_open,
              .system_error = 0,
              .kind = FileKind::other,
              .created = false};
  if (path == nullptr) {
    return NO_FILE;
  }
  // The kind is asked first for the files that are not waited for: opening a FIFO would
  // wake a writer or a reader waiting at its other end, only for the refusal to hurt it
  // (a writer dies of SIGPIPE, a reader meets an empty stream). It is asked again once
  // open, as another file may have been put at the path in between.
  FileKind found = FileKind::other;
  int unused = 0;
  if (mode != OpenMode::read && kind_at_path(path, &found, &unused) &&
      (allowed & kind_bit(found)) == 0) {
    failure->kind = found;
    return NO_FILE;
  }
  bool created = false;
  NativeFile file = open_file(path, mode, &created);
  if (file == NO_FILE) {
    failure->system_error = system_error_now();
    return NO_FILE;
  }
  FileKind kind = kind_of_fd(file);
  if ((allowed & kind_bit(kind)) == 0) {
    failure->kind = kind;
    close_file(file);
    // A file this open made is not left behind for a refusal; it would be regular, and
    // so allowed, but the check costs nothing.
    if (created) {
      remove_file(path);
    }
    return NO_FILE;
  }
  failure->fault = OpenFault::none;
  failure->created = created;
  return file;
}

bool same_file(FileIdentity a, FileIdentity b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

int64_t readable_size_at(const char *path) {
  // Only what has a size is opened: no FIFO's peer is woken to be told nothing.
  FileKind kind = FileKind::other;
  int unused = 0;
  if (path == nullptr || !kind_at_path(path, &kind, &unused) ||
      (kind != FileKind::regular && kind != FileKind::block_device)) {
    return -1;
  }
  NativeFile file = open_file(path, OpenMode::read_now);
  if (file == NO_FILE) {
    return -1;
  }
  int64_t size = readable_size(file);
  close_file(file);
  return size;
}
