// Replacing a file whole, over Win32: the new file is made beside the target under a
// hidden name and put in its place by MoveFileExW with MOVEFILE_REPLACE_EXISTING. A
// process that dies before the end leaves that name behind; every way out that it
// survives removes it.
#include "platform/replace.h"

#include <windows.h>
#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "platform/path.h"
#include "platform/windows/wide_path.h"

namespace {

constexpr int NAME_TRIES = 100;  // random hidden names tried, as on POSIX

// The position of the last separator of a wide path, or -1.
int last_separator(const wchar_t *path) {
  int at = -1;
  for (int i = 0; path[i] != L'\0'; ++i) {
    if (path[i] == L'\\' || path[i] == L'/') {
      at = i;
    }
  }
  return at;
}

// The device names of Windows, which name no file in any folder: NUL takes any bytes.
bool names_device(const wchar_t *wide, bool *null_device) {
  const wchar_t *base = wide + last_separator(wide) + 1;
  wchar_t name[8] = {};
  int length = 0;
  for (; base[length] != L'\0' && base[length] != L'.' && length < 7; ++length) {
    name[length] = static_cast<wchar_t>(towupper(base[length]));
  }
  if (base[length] != L'\0' && base[length] != L'.') {
    return false;
  }
  *null_device = wcscmp(name, L"NUL") == 0;
  static const wchar_t *const DEVICES[] = {L"NUL",  L"CON",  L"PRN",  L"AUX",  L"COM1", L"COM2",
                                           L"COM3", L"COM4", L"LPT1", L"LPT2", L"LPT3"};
  for (const wchar_t *device : DEVICES) {
    if (wcscmp(name, device) == 0) {
      return true;
    }
  }
  return false;
}

// A hidden name beside target, new each call: ".NAME.XXXXXX".
bool hidden_name(const wchar_t *target, wchar_t (&name)[WIDE_PATH_SIZE]) {
  static unsigned long long counter = 0;
  unsigned long long mixed = GetTickCount64() ^
                             (static_cast<unsigned long long>(GetCurrentProcessId()) << 24) ^
                             (++counter * 0x9E3779B97F4A7C15ULL);
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ULL;
  mixed ^= mixed >> 32;
  int separator = last_separator(target);
  // The target's name is cut to leave room for the dots and the suffix within the
  // longest name a folder takes (255 characters).
  int length = _snwprintf(name, WIDE_PATH_SIZE, L"%.*ls.%.247ls.%06llx", separator + 1, target,
                          target + separator + 1, mixed & 0xFFFFFFU);
  if (length < 0 || length >= WIDE_PATH_SIZE) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

void remove_keeping_error(const wchar_t *name) {
  DWORD error = GetLastError();
  DeleteFileW(name);
  SetLastError(error);
}

// Tries hidden names beside target into name until make(name) succeeds, or fails for
// another reason than a name already taken (GetLastError then says why).
template <typename Make>
bool under_hidden_name(const wchar_t *target, wchar_t (&name)[WIDE_PATH_SIZE], Make make) {
  for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
    if (!hidden_name(target, name)) {
      return false;
    }
    if (make(name)) {
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return false;
}

// Makes a file under a hidden name beside target with make(name), then moves it over
// target, so that target is either as it was or the whole new file.
template <typename Make>
bool made_whole_at(const wchar_t *target, Make make) {
  wchar_t hidden[WIDE_PATH_SIZE];
  if (!under_hidden_name(target, hidden, make)) {
    return false;
  }
  if (MoveFileExW(hidden, target, MOVEFILE_REPLACE_EXISTING) == 0) {
    remove_keeping_error(hidden);
    return false;
  }
  return true;
}

bool keep_backup(const wchar_t *target, const wchar_t *backup) {
  if (GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES) {
    return GetLastError() == ERROR_FILE_NOT_FOUND;  // nothing to keep
  }
  // A file system without hard links (FAT) gets a copy.
  return made_whole_at(
             backup,
             [&](const wchar_t *name) { return CreateHardLinkW(name, target, nullptr) != 0; }) ||
         made_whole_at(backup,
                       [&](const wchar_t *name) { return CopyFileW(target, name, TRUE) != 0; });
}

}  // namespace

bool follow_links(const char *path, char *target, int *system_error) {
  // Links on Windows are rare and need rights to make; MoveFileExW over one replaces the
  // link itself, which is what a link there is taken to be.
  *system_error = 0;
  if (snprintf(target, PLACE_PATH_SIZE, "%s", path) >= PLACE_PATH_SIZE) {
    *system_error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  return true;
}

void facts_of_path(const char *path, PathFacts *facts) {
  *facts = PathFacts{};
  facts->kind = FileKind::other;
  facts->owner = -1;
  facts->group = -1;
  facts->mode = 0666;
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    facts->system_error = ERROR_FILENAME_EXCED_RANGE;
    facts->write_refusal = facts->system_error;
    return;
  }
  bool null_device = false;
  if (wide[0] != L'\0' && names_device(wide, &null_device)) {
    facts->exists = true;
    facts->kind = FileKind::character_device;
    facts->null_device = null_device;
    return;
  }
  // Opened for its attributes only, which neither reads nor writes it.
  HANDLE handle = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    facts->system_error = static_cast<int>(GetLastError());
    facts->write_refusal = write_refusal(path);
    facts->folder_writable = facts->write_refusal == 0;
    return;
  }
  facts->exists = true;
  BY_HANDLE_FILE_INFORMATION information{};
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_CHAR) {
    facts->kind = FileKind::character_device;
  } else if (type == FILE_TYPE_PIPE) {
    facts->kind = FileKind::fifo_or_socket;
  } else if (GetFileInformationByHandle(handle, &information) != 0) {
    bool folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->kind = folder ? FileKind::directory : FileKind::regular;
    facts->size = static_cast<int64_t>((uint64_t{information.nFileSizeHigh} << 32) |
                                       information.nFileSizeLow);
    facts->links = information.nNumberOfLinks;
    FILE_STANDARD_INFO standard{};
    facts->data =
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) != 0
            ? std::min<int64_t>(facts->size, standard.AllocationSize.QuadPart)
            : -1;
    facts->identity = {
        .device = information.dwVolumeSerialNumber,
        .inode = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
        .known = true};
  }
  CloseHandle(handle);
  facts->folder_writable = true;  // Windows tells no folder's write permission unasked
  if (facts->kind != FileKind::regular) {
    facts->write_refusal = write_refusal(path);
    return;
  }
  // Whether it may be written, and replaced, is asked by opening it so, which changes
  // nothing: another program that holds it without sharing the right, or the read-only
  // attribute, refuses the open as it would refuse the run.
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE writer = CreateFileW(wide, GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  facts->write_refusal = writer == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
  if (writer != INVALID_HANDLE_VALUE) {
    CloseHandle(writer);
  }
  HANDLE remover = CreateFileW(wide, DELETE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  facts->replace_refusal = remover == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
  if (remover != INVALID_HANDLE_VALUE) {
    CloseHandle(remover);
  }
}

int name_refusal(const char *path) {
  // NTFS and FAT take names of up to 255 UTF-16 units; bytes count at least as many.
  constexpr int LONGEST_NAME = 255;
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  size_t length = wcslen(wide + last_separator(wide) + 1);
  return length > LONGEST_NAME ? ERROR_FILENAME_EXCED_RANGE : 0;
}

int64_t permission_bits_at(const char * /*path*/) { return -1; }

int64_t group_at(const char * /*path*/) { return -1; }

bool readers_of_file(NativeFile /*file*/, unsigned * /*mode*/, int64_t * /*group*/) {
  return false;
}

// Windows keeps who may read a file in its ACL, which a new file takes from its folder.
void set_permission_bits(NativeFile /*file*/, unsigned /*mode*/) {}

// Windows refuses to rename or remove a folder while a file in it is open, so the run's
// folder stays where it was examined, and the paths are used as they are.
bool open_target_folder(const char * /*target*/, FileIdentity /*examined*/, TargetFolder *where) {
  where->folder = NO_FILE;
  return true;
}

void close_target_folder(TargetFolder *where) { where->folder = NO_FILE; }

bool still_at_its_name(const TargetFolder & /*where*/, const char *target, FileIdentity file) {
  if (!same_file(identity_of_path(target), file)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

bool new_file_beside(const TargetFolder & /*where*/, const char *target, unsigned /*mode*/,
                     bool /*fresh*/, NewFile *made) {
  made->file = NO_FILE;
  made->name[0] = '\0';
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(target, wide)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  wchar_t name[WIDE_PATH_SIZE];
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!under_hidden_name(wide, name, [&](const wchar_t *hidden) {
        handle = CreateFileW(hidden, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle != INVALID_HANDLE_VALUE;
      })) {
    return false;
  }
  if (WideCharToMultiByte(CP_ACP, 0, name, -1, made->name, PLACE_PATH_SIZE, nullptr, nullptr) ==
      0) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    DeleteFileW(name);
    SetLastError(error);
    made->name[0] = '\0';
    return false;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle's bits, as file_io.cpp keeps them.
  made->file = reinterpret_cast<NativeFile>(handle);
  return true;
}

// NTFS would take the mark as a stream of the file, which a backup program copies; a run
// there keeps no mark, and a later run cannot tell.
void mark_incomplete(NativeFile /*file*/, bool /*incomplete*/) {}

// Windows gives no such advice for a file's cached pages.
void release_cached_pages(const char * /*path*/) {}

void take_owner(const NewFile * /*made*/, const PathFacts & /*old*/, unsigned /*mode*/) {}

bool sync_file(NativeFile file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle's bits, as file_io.cpp keeps them.
  return FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != 0;
}

PlaceStep put_in_place(NewFile *made, const TargetFolder &where, const char *target,
                       const char *backup, bool sync) {
  if (sync && !sync_file(made->file)) {
    DWORD error = GetLastError();
    discard_new_file(made, where);
    SetLastError(error);
    return PlaceStep::closing;
  }
  wchar_t hidden[WIDE_PATH_SIZE];
  wchar_t wide_target[WIDE_PATH_SIZE];
  wchar_t wide_backup[WIDE_PATH_SIZE];
  bool converted = wide_path(made->name, hidden) && wide_path(target, wide_target) &&
                   (backup == nullptr || wide_path(backup, wide_backup));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle's bits, as file_io.cpp keeps them.
  bool closed = CloseHandle(reinterpret_cast<HANDLE>(made->file)) != 0;
  made->file = NO_FILE;
  if (!converted) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return PlaceStep::naming;
  }
  if (!closed) {
    remove_keeping_error(hidden);
    return PlaceStep::closing;
  }
  if (backup != nullptr && !keep_backup(wide_target, wide_backup)) {
    remove_keeping_error(hidden);
    return PlaceStep::backup;
  }
  DWORD through = sync ? MOVEFILE_WRITE_THROUGH : 0;
  if (MoveFileExW(hidden, wide_target, MOVEFILE_REPLACE_EXISTING | through) == 0) {
    remove_keeping_error(hidden);
    return PlaceStep::renaming;
  }
  made->name[0] = '\0';
  return PlaceStep::done;
}

void discard_new_file(NewFile *made, const TargetFolder & /*where*/) {
  if (made->file != NO_FILE) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle's bits, as file_io.cpp keeps them.
    CloseHandle(reinterpret_cast<HANDLE>(made->file));
    made->file = NO_FILE;
  }
  wchar_t hidden[WIDE_PATH_SIZE];
  if (made->name[0] != '\0' && wide_path(made->name, hidden)) {
    DeleteFileW(hidden);
  }
  made->name[0] = '\0';
}

bool copy_beside(const TargetFolder &where, NativeFile from, const char *to, NewFile *made) {
  int64_t size = regular_file_size(from);
  if (size < 0 || !new_file_beside(where, to, 0, false, made)) {
    return false;
  }
  if (!copy_contents(from, made->file, size)) {
    DWORD error = GetLastError();
    discard_new_file(made, where);
    SetLastError(error);
    return false;
  }
  return true;
}

// Windows has block cloning only on ReFS, through a control code of its own; the bytes
// are read and written in large pieces.
bool copy_contents(NativeFile from, NativeFile to, int64_t size) {
  constexpr int64_t PIECE = int64_t{1} << 20;
  auto *buffer =
      static_cast<unsigned char *>(VirtualAlloc(nullptr, PIECE, MEM_COMMIT, PAGE_READWRITE));
  if (buffer == nullptr) {
    return false;
  }
  bool copied = true;
  for (int64_t done = 0; done < size && copied;) {
    int64_t got = pread_full(from, buffer, size - done < PIECE ? size - done : PIECE, done);
    struct iovec piece = {.iov_base = buffer, .iov_len = static_cast<size_t>(got > 0 ? got : 0)};
    copied = got > 0 && pwritev_full(to, &piece, 1, done);
    if (got == 0) {
      SetLastError(ERROR_HANDLE_EOF);  // the file ended before its size: it changed meanwhile
    }
    done += got;
  }
  DWORD error = GetLastError();
  VirtualFree(buffer, 0, MEM_RELEASE);
  SetLastError(error);
  return copied;
}

bool means_no_space(int system_error) {
  return system_error == ERROR_DISK_FULL || system_error == ERROR_HANDLE_DISK_FULL;
}
