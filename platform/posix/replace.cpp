// Replacing a file whole, over POSIX. Where the file system allows it the new file is
// made with O_TMPFILE: it has no name until it is complete, so that even kill -9 or a
// power cut leaves nothing behind; it is then linked beside the target under a hidden
// name and renamed over it. Elsewhere it has the hidden name from the start, removed on
// every way out that the process survives. Every step after the destination is opened
// is made in its folder, opened once, by the names the target and the backup have there.
#include "platform/replace.h"
#include "platform/posix/file_kind.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A chain of links longer than the system's own limit (40 on Linux) is a loop.
constexpr int MOST_LINKS = 40;

// Hidden names tried before giving up: each is random, so two runs beside one target
// meet only by a rare chance, and a name left by a run that died is passed over.
constexpr int NAME_TRIES = 100;
constexpr int SUFFIX_DIGITS = 6;  // hexadecimal digits of the random part of a hidden name

// The folder of path, the text before its last '/', into folder; "." when it has none.
bool folder_of(const char *path, char *folder, size_t size) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    return snprintf(folder, size, ".") < static_cast<int>(size);
  }
  if (slash == path) {
    return snprintf(folder, size, "/") < static_cast<int>(size);
  }
  auto length = static_cast<size_t>(slash - path);
  if (length >= size) {
    return false;
  }
  memcpy(folder, path, length);
  folder[length] = '\0';
  return true;
}

const char *base_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// A hidden name beside target, in its folder, that is new each call: ".NAME.XXXXXX".
bool hidden_name(const char *target, char *name, size_t size) {
  static unsigned long long counter = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long mixed = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                             static_cast<unsigned long long>(getpid()) ^
                             (++counter * 0x9E3779B97F4A7C15ULL);
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ULL;
  mixed ^= mixed >> 32;
  // The target's name is cut to leave room for the dots and the suffix within the
  // longest name a folder takes.
  int base_room = NAME_MAX - static_cast<int>(strlen("..") + SUFFIX_DIGITS);
  int length = snprintf(name, size, ".%.*s.%0*llx", base_room, base_of(target), SUFFIX_DIGITS,
                        mixed & 0xFFFFFFU);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// O_TMPFILE files are named at the end through /proc/self/fd, which must be there.
bool unnamed_files_can_be_named() { return access("/proc/self/fd", X_OK) == 0; }

// The magic numbers of the kernel's own file systems, whose files hold no bytes of a disk
// (linux/magic.h): proc, sysfs, cgroup v1 and v2, debugfs, tracefs, securityfs, configfs.
bool is_kernel_file_system(const char *path) {
  struct statfs system {};
  if (statfs(path, &system) != 0) {
    return false;
  }
  switch (static_cast<unsigned long>(system.f_type)) {
    case 0x9fa0UL:      // proc
    case 0x62656572UL:  // sysfs
    case 0x27e0ebUL:    // cgroup
    case 0x63677270UL:  // cgroup2
    case 0x64626720UL:  // debugfs
    case 0x74726163UL:  // tracefs
    case 0x73636673UL:  // securityfs
    case 0x62656570UL:  // configfs
      return true;
    default:
      return false;
  }
}

// The mark of a file written in place that its run has not completed: an attribute of
// the user's space, the one kind a file system takes from any user who may write it.
constexpr char INCOMPLETE_MARK[] = "user.blockremap.incomplete";

// Extended attributes of any kind (ACLs, user attributes, trusted.*, security.* such as a
// file capability): a new file made in place of the old would not carry them. Two are
// not counted: the mark of an incomplete file, which a new file need not have, and the
// SELinux label, which a new file is given by the policy of its folder.
bool has_extra_attributes(const char *path) {
  char names[4096];
  ssize_t length = listxattr(path, names, sizeof names);
  if (length < 0) {
    return errno == ERANGE;  // too many to list: there are some
  }
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    const char *name = names + at;
    if (strcmp(name, INCOMPLETE_MARK) != 0 && strcmp(name, "security.selinux") != 0) {
      return true;
    }
  }
  return false;
}

// A new file can be made in the folder and renamed over the old one: the folder can be
// written and searched, and a sticky folder (as /tmp is) lets this user replace it.
bool folder_takes_a_rename(const char *folder, const struct stat *old) {
  if (access(folder, W_OK | X_OK) != 0) {
    return false;
  }
  struct stat status {};
  if (old == nullptr || stat(folder, &status) != 0 || (status.st_mode & S_ISVTX) == 0) {
    return true;
  }
  uid_t user = geteuid();
  return user == 0 || old->st_uid == user || status.st_uid == user;
}

FileIdentity identity_of_status(const struct stat &status) {
  return {.device = status.st_dev, .inode = status.st_ino, .known = true};
}

// A file marked append-only or immutable (chattr +a, +i), which neither a write by offset
// nor a rename over it may change, whatever its mode says. Opened for reading only, a
// regular file, to be asked.
bool is_append_only_or_immutable(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  bool marked =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return marked;
}

bool is_null_device(const struct stat &status) {
  struct stat null {};
  return S_ISCHR(status.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         status.st_rdev == null.st_rdev;
}

// Tries hidden names beside target into name until make(name) succeeds, or fails for
// another reason than a name already taken (errno then says why). name is left empty
// when none was made.
template <typename Make>
bool under_hidden_name(const char *target, char *name, size_t size, Make make) {
  for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
    if (!hidden_name(target, name, size)) {
      break;
    }
    if (make(name)) {
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  name[0] = '\0';
  return false;
}

int folder_of_place(const TargetFolder &where) { return static_cast<int>(where.folder); }

// Links the open file at name in the folder, through /proc/self/fd.
bool link_open_file(int file, int folder, const char *name) {
  char fd_path[64];
  snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", file);
  return linkat(AT_FDCWD, fd_path, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the open file a hidden name beside target.
bool name_unnamed_file(NewFile *made, const TargetFolder &where, const char *target) {
  return under_hidden_name(target, made->name, sizeof made->name, [&](const char *name) {
    return link_open_file(static_cast<int>(made->file), folder_of_place(where), name);
  });
}

// Removes a name of ours in the folder, keeping errno for the caller's message.
void remove_keeping_error(const TargetFolder &where, const char *name) {
  int error = errno;
  unlinkat(folder_of_place(where), name, 0);
  errno = error;
}

// Keeps the file at target as backup where the new file and the old cannot trade names:
// a hard link under a hidden name renamed over the old backup, so that an old backup is
// replaced whole; a copy where links cannot be made.
bool keep_backup(const TargetFolder &where, const char *target, const char *backup) {
  int folder = folder_of_place(where);
  struct stat status {};
  if (fstatat(folder, base_of(target), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;  // nothing to keep
  }
  char name[PLACE_PATH_SIZE];
  if (under_hidden_name(backup, name, sizeof name, [&](const char *hidden) {
        return linkat(folder, base_of(target), folder, hidden, 0) == 0;
      })) {
    if (renameat(folder, name, folder, base_of(backup)) == 0) {
      return true;
    }
    remove_keeping_error(where, name);
    return false;
  }
  if (errno != EPERM && errno != EMLINK && errno != EXDEV && errno != EOPNOTSUPP) {
    return false;
  }
  int old = openat(folder, base_of(target), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) {
    return false;
  }
  NewFile copy{};
  bool copied = copy_beside(where, old, backup, &copy);
  int error = errno;
  close(old);
  errno = error;
  return copied && put_in_place(&copy, where, backup, nullptr, false) == PlaceStep::done;
}

// The new file, named, put at target with the old one kept as backup: the two trade
// names in one step, and the old one, now under the hidden name, is renamed to the
// backup. No moment makes a second link to the old file, so that a run killed between the
// two steps leaves it under the hidden name alone, with its one link, and the target
// whole. Where the file system cannot trade names, a link of the old file is kept first.
PlaceStep trade_names(NewFile *made, const TargetFolder &where, const char *target,
                      const char *backup) {
  int folder = folder_of_place(where);
  if (renameat2(folder, made->name, folder, base_of(target), RENAME_EXCHANGE) == 0) {
    if (renameat(folder, made->name, folder, base_of(backup)) == 0) {
      made->name[0] = '\0';
      return PlaceStep::done;
    }
    // The backup could not take its name: the old file goes back to the target's, and
    // the new one is removed. Should even that fail, the hidden name holds the old file
    // and is left alone.
    int error = errno;
    if (renameat2(folder, made->name, folder, base_of(target), RENAME_EXCHANGE) == 0) {
      unlinkat(folder, made->name, 0);
    }
    made->name[0] = '\0';
    errno = error;
    return PlaceStep::backup;
  }
  PlaceStep step = PlaceStep::renaming;
  if (errno == ENOENT) {
    step = PlaceStep::done;  // no old file to keep
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    step = keep_backup(where, target, backup) ? PlaceStep::done : PlaceStep::backup;
  }
  if (step == PlaceStep::done && renameat(folder, made->name, folder, base_of(target)) != 0) {
    step = PlaceStep::renaming;
  }
  if (step == PlaceStep::done) {
    made->name[0] = '\0';
  } else {
    remove_keeping_error(where, made->name);
  }
  return step;
}

// One piece of the file copied by a read and a write, where copy_file_range is refused.
bool copy_piece(int from, int to, off_t offset, off_t *done) {
  constexpr size_t PIECE = size_t{1} << 20;
  auto *buffer = static_cast<unsigned char *>(malloc(PIECE));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  ssize_t got = pread(from, buffer, PIECE, offset);
  bool copied = got > 0 && pwrite(to, buffer, static_cast<size_t>(got), offset) == got;
  int error = errno;
  free(buffer);
  errno = got == 0 ? EIO : error;  // the file ended before its size: it changed meanwhile
  *done = offset + (copied ? got : 0);
  return copied;
}

}  // namespace

bool follow_links(const char *path, char *target, int *system_error) {
  *system_error = 0;
  if (snprintf(target, PLACE_PATH_SIZE, "%s", path) >= PLACE_PATH_SIZE) {
    *system_error = ENAMETOOLONG;
    return false;
  }
  for (int step = 0; step <= MOST_LINKS; ++step) {
    struct stat status {};
    if (lstat(target, &status) != 0 || !S_ISLNK(status.st_mode)) {
      return true;  // the name written or made; a failure shows when it is used
    }
    char link[PLACE_PATH_SIZE];
    ssize_t length = readlink(target, link, sizeof link - 1);
    if (length < 0) {
      *system_error = errno;
      return false;
    }
    link[length] = '\0';
    if (link[0] == '/') {
      snprintf(target, PLACE_PATH_SIZE, "%s", link);
      continue;
    }
    // A relative link is read from the folder the link lies in.
    char folder[PLACE_PATH_SIZE];
    if (!folder_of(target, folder, sizeof folder) ||
        snprintf(target, PLACE_PATH_SIZE, "%s%s%s", strcmp(folder, ".") == 0 ? "" : folder,
                 strcmp(folder, ".") == 0 || strcmp(folder, "/") == 0 ? "" : "/",
                 link) >= PLACE_PATH_SIZE) {
      *system_error = ENAMETOOLONG;
      return false;
    }
  }
  *system_error = ELOOP;
  return false;
}

void facts_of_path(const char *path, PathFacts *facts) {
  *facts = PathFacts{};
  facts->kind = FileKind::other;
  facts->owner = -1;
  facts->group = -1;
  char folder[PLACE_PATH_SIZE];
  bool folder_known = folder_of(path, folder, sizeof folder);
  struct stat folder_status {};
  if (folder_known && stat(folder, &folder_status) == 0) {
    facts->folder = identity_of_status(folder_status);
  }
  struct stat status {};
  if (stat(path, &status) != 0) {
    facts->system_error = errno;
    facts->folder_writable = folder_known && folder_takes_a_rename(folder, nullptr);
    facts->write_refusal =
        !folder_known ? ENAMETOOLONG : (access(folder, W_OK | X_OK) == 0 ? 0 : errno);
    // A name that ends in '/' names a folder, where no file can be made.
    size_t length = strlen(path);
    if (facts->system_error == ENOENT && length > 0 && path[length - 1] == '/') {
      facts->write_refusal = EISDIR;
    }
    return;
  }
  facts->exists = true;
  facts->kind = kind_of_mode(status.st_mode);
  facts->null_device = is_null_device(status);
  facts->kernel_file = facts->kind == FileKind::regular && is_kernel_file_system(path);
  facts->size = facts->kind == FileKind::regular ? status.st_size : 0;
  constexpr int64_t STAT_BLOCK = 512;  // st_blocks counts in these, whatever the file system
  facts->data = facts->kind == FileKind::regular
                    ? std::min<int64_t>(status.st_size, int64_t{status.st_blocks} * STAT_BLOCK)
                    : 0;
  facts->links = static_cast<int64_t>(status.st_nlink);
  facts->mode = status.st_mode & 07777U;
  facts->owner = status.st_uid;
  facts->group = status.st_gid;
  facts->identity = identity_of_status(status);
  facts->write_refusal = access(path, W_OK) == 0 ? 0 : errno;
  if (facts->kind == FileKind::regular) {
    if (facts->write_refusal == 0 && is_append_only_or_immutable(path)) {
      facts->write_refusal = EPERM;
    }
    facts->extra_attributes = has_extra_attributes(path);
    facts->incomplete = getxattr(path, INCOMPLETE_MARK, nullptr, 0) >= 0;
    facts->folder_writable = folder_known && folder_takes_a_rename(folder, &status);
  }
}

int name_refusal(const char *path) {
  char folder[PLACE_PATH_SIZE];
  if (!folder_of(path, folder, sizeof folder)) {
    return ENAMETOOLONG;
  }
  long longest = pathconf(folder, _PC_NAME_MAX);
  longest = longest > 0 ? longest : NAME_MAX;
  return static_cast<long>(strlen(base_of(path))) > longest ? ENAMETOOLONG : 0;
}

int64_t permission_bits_at(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 ? int64_t{status.st_mode & 07777U} : -1;
}

int64_t group_at(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 ? int64_t{status.st_gid} : -1;
}

bool readers_of_file(NativeFile file, unsigned *mode, int64_t *group) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) {
    return false;
  }
  *mode = status.st_mode & 07777U;
  *group = status.st_gid;
  return true;
}

void set_permission_bits(NativeFile file, unsigned mode) {
  fchmod(static_cast<int>(file), static_cast<mode_t>(mode));
}

bool open_target_folder(const char *target, FileIdentity examined, TargetFolder *where) {
  where->folder = NO_FILE;
  char folder[PLACE_PATH_SIZE];
  if (!folder_of(target, folder, sizeof folder)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Opened as a place in the tree only: a folder that may be searched but not read will do.
  int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 ||
      (examined.known && !same_file(identity_of_status(status), examined))) {
    close(fd);
    errno = ENOENT;  // the folder examined has gone from that path
    return false;
  }
  where->folder = fd;
  return true;
}

void close_target_folder(TargetFolder *where) {
  if (where->folder != NO_FILE) {
    close(static_cast<int>(where->folder));
    where->folder = NO_FILE;
  }
}

bool still_at_its_name(const TargetFolder &where, const char *target, FileIdentity file) {
  struct stat status {};
  if (fstatat(folder_of_place(where), base_of(target), &status, 0) != 0) {
    return false;
  }
  if (!same_file(identity_of_status(status), file)) {
    errno = ENOENT;  // another file stands at the name now
    return false;
  }
  return true;
}

bool new_file_beside(const TargetFolder &where, const char *target, unsigned mode, bool fresh,
                     NewFile *made) {
  made->file = NO_FILE;
  made->name[0] = '\0';
  int folder = folder_of_place(where);
  if (unnamed_files_can_be_named()) {
    int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (!fresh) {
        fchmod(fd, mode);
      }
      made->file = fd;
      return true;
    }
    // Refused by a file system or a kernel without them: the hidden name will do.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return false;
    }
  }
  return under_hidden_name(target, made->name, sizeof made->name, [&](const char *name) {
    int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 && !fresh) {
      fchmod(fd, mode);
    }
    made->file = fd >= 0 ? fd : NO_FILE;
    return fd >= 0;
  });
}

void mark_incomplete(NativeFile file, bool incomplete) {
  int fd = static_cast<int>(file);
  if (incomplete) {
    fsetxattr(fd, INCOMPLETE_MARK, "", 0, 0);
  } else {
    fremovexattr(fd, INCOMPLETE_MARK);
  }
}

void release_cached_pages(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  close(fd);
}

void take_owner(const NewFile *made, const PathFacts &old, unsigned mode) {
  if (!old.exists || old.owner < 0) {
    return;
  }
  struct stat status {};
  if (fstat(static_cast<int>(made->file), &status) != 0 ||
      (status.st_uid == static_cast<uid_t>(old.owner) &&
       status.st_gid == static_cast<gid_t>(old.group))) {
    return;
  }
  // The user can be set as root only; the group also by an owner who is in that group.
  // A change of owner clears the set-ID bits, so the mode is set again after it.
  if (fchown(static_cast<int>(made->file), static_cast<uid_t>(old.owner),
             static_cast<gid_t>(old.group)) != 0 &&
      fchown(static_cast<int>(made->file), static_cast<uid_t>(-1), static_cast<gid_t>(old.group)) !=
          0) {
    return;
  }
  fchmod(static_cast<int>(made->file), mode);
}

namespace {

// put_in_place without the syncs.
PlaceStep put_named(NewFile *made, const TargetFolder &where, const char *target,
                    const char *backup) {
  int folder = folder_of_place(where);
  // Where nothing is at the target (and no backup is to be kept), the unnamed file is
  // linked there at once: that is the whole step, and no moment leaves a name behind.
  if (made->name[0] == '\0' && backup == nullptr) {
    if (link_open_file(static_cast<int>(made->file), folder, base_of(target))) {
      int closed = close(static_cast<int>(made->file));
      made->file = NO_FILE;
      if (closed != 0) {
        remove_keeping_error(where, base_of(target));
        return PlaceStep::closing;
      }
      return PlaceStep::done;
    }
    if (errno != EEXIST) {
      int error = errno;
      close(static_cast<int>(made->file));
      made->file = NO_FILE;
      errno = error;
      return PlaceStep::naming;
    }
  }
  if (made->name[0] == '\0') {
    // A rename over an old file has ext4 start the new file's writeback first, so that a
    // crash cannot leave the name on a file not yet written: 0.18 s for 256 MiB here.
    // Started while the file has no name yet, it leaves nothing behind when a kill comes
    // in that time, and the hidden name lives for an instant.
    sync_file_range(static_cast<int>(made->file), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (made->name[0] == '\0' && !name_unnamed_file(made, where, target)) {
    int error = errno;
    close(static_cast<int>(made->file));
    made->file = NO_FILE;
    errno = error;
    return PlaceStep::naming;
  }
  int closed = close(static_cast<int>(made->file));
  made->file = NO_FILE;
  if (closed != 0) {
    remove_keeping_error(where, made->name);
    made->name[0] = '\0';
    return PlaceStep::closing;
  }
  if (backup != nullptr) {
    return trade_names(made, where, target, backup);
  }
  // The old file held open through the rename: its blocks are then freed at the close
  // after it, once the new file has its name, not inside the rename while the hidden name
  // stands (0.12 s for 256 MiB here).
  int old_file = openat(folder, base_of(target), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool renamed = renameat(folder, made->name, folder, base_of(target)) == 0;
  if (!renamed) {
    remove_keeping_error(where, made->name);
  }
  made->name[0] = '\0';
  if (old_file >= 0) {
    int error = errno;
    close(old_file);
    errno = error;
  }
  return renamed ? PlaceStep::done : PlaceStep::renaming;
}

// The folder's names on the disk: a folder is synced through a descriptor that reads it,
// which the one the run holds (a place in the tree only) is not. A failure is not told:
// the file has its name by then, and the names reach the disk in the system's own time.
void sync_folder(const TargetFolder &where) {
  int fd = openat(folder_of_place(where), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

bool sync_file(NativeFile file) {
  int synced = 0;
  do {
    synced = fdatasync(static_cast<int>(file));
  } while (synced != 0 && errno == EINTR);
  return synced == 0;
}

PlaceStep put_in_place(NewFile *made, const TargetFolder &where, const char *target,
                       const char *backup, bool sync) {
  if (sync && !sync_file(made->file)) {
    int error = errno;
    discard_new_file(made, where);
    errno = error;
    return PlaceStep::closing;
  }
  PlaceStep step = put_named(made, where, target, backup);
  if (sync && step == PlaceStep::done) {
    sync_folder(where);
  }
  return step;
}

void discard_new_file(NewFile *made, const TargetFolder &where) {
  if (made->file != NO_FILE) {
    close(static_cast<int>(made->file));
    made->file = NO_FILE;
  }
  if (made->name[0] != '\0') {
    unlinkat(folder_of_place(where), made->name, 0);
    made->name[0] = '\0';
  }
}

bool copy_beside(const TargetFolder &where, NativeFile from, const char *to, NewFile *made) {
  struct stat status {};
  if (fstat(static_cast<int>(from), &status) != 0 ||
      !new_file_beside(where, to, status.st_mode & 07777U, false, made)) {
    return false;
  }
  if (!copy_contents(from, made->file, status.st_size)) {
    int error = errno;
    discard_new_file(made, where);
    errno = error;
    return false;
  }
  return true;
}

namespace {

// Copies the bytes from start up to stop of in into out at the same offsets: in the
// kernel while it takes the copy (*in_kernel), by reads and writes once it refuses.
bool copy_stretch(int in, int out, off_t start, off_t stop, bool *in_kernel) {
  off_t done = start;
  while (done < stop) {
    if (*in_kernel) {
      off_t read_at = done;
      off_t write_at = done;
      ssize_t n =
          copy_file_range(in, &read_at, out, &write_at, static_cast<size_t>(stop - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) {
        errno = EIO;  // the file ended before its size: it changed meanwhile
        return false;
      }
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
      }
      *in_kernel = false;
    }
    if (!copy_piece(in, out, done, &done)) {
      return false;
    }
    done = std::min(done, stop);
  }
  return true;
}

}  // namespace

bool copy_contents(NativeFile from, NativeFile to, int64_t size) {
  int in = static_cast<int>(from);
  int out = static_cast<int>(to);
  // A clone shares the extents where the file system can (Btrfs, XFS): no byte is copied.
  if (ioctl(out, FICLONE, in) == 0) {
    return true;
  }
  // copy_file_range copies in the kernel, and shares extents where a clone was refused
  // for a reason of its own; plain reads and writes where it is refused too. Only the
  // stretches of data are copied, found by SEEK_DATA and SEEK_HOLE, so that the holes of
  // a sparse file stay holes in the copy; its length is set at the end, past a last hole.
  bool in_kernel = true;
  off_t at = 0;
  while (at < size) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      break;  // nothing but a hole from here on
    }
    off_t hole = data >= 0 ? lseek(in, data, SEEK_HOLE) : -1;
    if (data < 0 || hole < 0) {
      data = at;  // a file system that cannot tell: all of it is data
      hole = size;
    }
    if (data >= size) {
      break;
    }
    hole = std::min<off_t>(hole, size);
    if (!copy_stretch(in, out, data, hole, &in_kernel)) {
      return false;
    }
    at = hole;
  }
  int set = 0;
  do {
    set = ftruncate(out, size);
  } while (set != 0 && errno == EINTR);
  return set == 0;
}

bool means_no_space(int system_error) { return system_error == ENOSPC || system_error == EDQUOT; }
