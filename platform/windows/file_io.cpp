// The file calls the three files share, over Win32. Paths are 8-bit texts in the
// system's code page, converted as the A functions convert them (wide_path.h). Every
// read and write at an offset names its offset in an OVERLAPPED record, so that no file
// pointer is shared between them.
#include "platform/file_io.h"

#include <malloc.h>
#include <windows.h>
#include <winioctl.h>
#include <cstdio>
#include <cstring>

#include "platform/signals.h"
#include "platform/windows/wide_path.h"

namespace {

// The most one ReadFile or WriteFile is asked for: its count is 32 bits wide.
constexpr int64_t LARGEST_CALL = int64_t{1} << 30;

// A NativeFile holds a HANDLE's bits, as Win32 hands handles out as pointers.
// NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is never dereferenced.
HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFU);
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return overlapped;
}

DWORD call_size(int64_t count) {
  return static_cast<DWORD>(count < LARGEST_CALL ? count : LARGEST_CALL);
}

bool information_of(NativeFile file, BY_HANDLE_FILE_INFORMATION *information) {
  return GetFileInformationByHandle(handle_of(file), information) != 0;
}

}  // namespace

// The files read may be read, written and renamed by others meanwhile, as on POSIX; the
// destination only read. A pipe never waits for its other end on Windows, so the modes
// that read differ in nothing.
NativeFile open_file(const char *path, OpenMode mode, bool *created) {
  DWORD access = GENERIC_READ;
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD disposition = OPEN_EXISTING;
  if (mode == OpenMode::read_write) {
    access = GENERIC_READ | GENERIC_WRITE;
    sharing = FILE_SHARE_READ;
    disposition = OPEN_ALWAYS;  // created, or opened as it is: it is emptied once checked
  }
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return NO_FILE;
  }
  HANDLE handle =
      CreateFileW(wide, access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return NO_FILE;
  }
  // OPEN_ALWAYS says ERROR_ALREADY_EXISTS when the file was there before.
  if (created != nullptr) {
    *created = mode == OpenMode::read_write && GetLastError() != ERROR_ALREADY_EXISTS;
  }
  return reinterpret_cast<NativeFile>(handle);
}

int system_error_now() { return static_cast<int>(GetLastError()); }

void set_system_error(int code) { SetLastError(static_cast<DWORD>(code)); }

void system_error_text(int code, char *buffer, int32_t size) {
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, buffer, static_cast<DWORD>(size), nullptr);
  if (length == 0) {
    snprintf(buffer, static_cast<size_t>(size), "error %d", code);
    return;
  }
  // The system's text ends in a full stop and CR LF, which a message line does not want.
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                        buffer[length - 1] == ' ' || buffer[length - 1] == '.')) {
    buffer[--length] = '\0';
  }
}

bool remove_file(const char *path) {
  wchar_t wide[WIDE_PATH_SIZE];
  return wide_path(path, wide) && DeleteFileW(wide) != 0;
}

bool close_file(NativeFile file) { return CloseHandle(handle_of(file)) != 0; }

// The writer of a pipe that has gone, or the end of a file, ends the input. A read that
// the console's Ctrl-C handler cancelled is cut short.
int64_t read_next(NativeFile file, unsigned char *buffer, int64_t count) {
  DWORD got = 0;
  if (ReadFile(handle_of(file), buffer, call_size(count), &got, nullptr) != 0) {
    return got;
  }
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
    return 0;
  }
  if (error == ERROR_OPERATION_ABORTED && interrupt_requested()) {
    return READ_CUT_SHORT;
  }
  return READ_FAILED;
}

int64_t file_position(NativeFile file) {
  if (GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
    return -1;
  }
  LARGE_INTEGER position{};
  LARGE_INTEGER none{};
  return SetFilePointerEx(handle_of(file), none, &position, FILE_CURRENT) != 0 ? position.QuadPart
                                                                               : -1;
}

bool set_file_length(NativeFile file, int64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

// FAT32 and others refuse: the file is then written with its gaps as zero bytes.
void mark_sparse(NativeFile file) {
  DWORD returned = 0;
  DeviceIoControl(handle_of(file), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

int64_t pread_full(NativeFile file, unsigned char *buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED overlapped = at_offset(offset + done);
    DWORD got = 0;
    if (ReadFile(handle_of(file), buffer + done, call_size(count - done), &got, &overlapped) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

bool pwritev_full(NativeFile file, struct iovec *iov, int count, int64_t offset) {
  for (; count > 0; ++iov, --count) {
    auto *bytes = static_cast<const unsigned char *>(iov->iov_base);
    auto left = static_cast<int64_t>(iov->iov_len);
    while (left > 0) {
      OVERLAPPED overlapped = at_offset(offset);
      DWORD put = 0;
      if (WriteFile(handle_of(file), bytes, call_size(left), &put, &overlapped) == 0 || put == 0) {
        return false;
      }
      bytes += put;
      left -= put;
      offset += put;
    }
    iov->iov_len = 0;
  }
  return true;
}

FileIdentity identity_of_fd(NativeFile file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!information_of(file, &information)) {
    return {};
  }
  return {.device = information.dwVolumeSerialNumber,
          .inode = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
          .known = true};
}

// Opened for no access at all, which no other opener's sharing refuses; folders open
// too, and links are followed.
FileIdentity identity_of_path(const char *path) {
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return {};
  }
  HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {};
  }
  FileIdentity identity = identity_of_fd(reinterpret_cast<NativeFile>(handle));
  CloseHandle(handle);
  return identity;
}

FileKind kind_of_fd(NativeFile file) {
  switch (GetFileType(handle_of(file))) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION information{};
      if (!information_of(file, &information)) {
        return FileKind::other;
      }
      return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                            : FileKind::regular;
    }
    case FILE_TYPE_CHAR:
      return FileKind::character_device;
    case FILE_TYPE_PIPE:
      return FileKind::fifo_or_socket;
    default:
      return FileKind::other;
  }
}

int64_t regular_file_size(NativeFile file) {
  LARGE_INTEGER size{};
  if (kind_of_fd(file) != FileKind::regular || GetFileSizeEx(handle_of(file), &size) == 0) {
    return -1;
  }
  return size.QuadPart;
}

// Windows cannot remove an open file, so the system removes it at its close.
NativeFile temporary_file_beside(const char *path) {
  char temporaries[MAX_PATH + 16];
  if (path == nullptr) {
    DWORD length = GetTempPathA(MAX_PATH, temporaries);
    if (length == 0 || length > MAX_PATH) {
      return NO_FILE;
    }
    strcat(temporaries, "blockremap");
    path = temporaries;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[WIDE_PATH_SIZE];
    snprintf(name, sizeof name, "%s.%lu-%d.spill", path, GetCurrentProcessId(), attempt);
    wchar_t wide[WIDE_PATH_SIZE];
    if (!wide_path(name, wide)) {
      return NO_FILE;
    }
    HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return reinterpret_cast<NativeFile>(handle);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      return NO_FILE;
    }
  }
  return NO_FILE;
}

// Windows has no block devices that a path opens as files here: a regular file's size
// is all there is.
int64_t data_bytes(NativeFile file) {
  FILE_STANDARD_INFO information{};
  if (kind_of_fd(file) != FileKind::regular ||
      GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &information,
                                   sizeof information) == 0) {
    return -1;
  }
  int64_t size = information.EndOfFile.QuadPart;
  int64_t allocated = information.AllocationSize.QuadPart;
  return allocated < size ? allocated : size;
}

int64_t readable_size(NativeFile file) { return regular_file_size(file); }

// Committed pages read as zero bytes and take memory only once touched.
unsigned char *big_block_new(size_t size) {
  if (size == 0) {
    size = 1;
  }
  return static_cast<unsigned char *>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// Large pages need a privilege that a user's process seldom has: plain pages serve.
unsigned char *huge_block_new(size_t size) { return big_block_new(size); }

// The view keeps the file's mapping object open: its handle goes at once.
const unsigned char *file_map_for_reading(NativeFile file, int64_t size) {
  if (size <= 0) {
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    return nullptr;
  }
  void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);
  return static_cast<const unsigned char *>(view);
}

void file_unmap(const unsigned char *bytes, int64_t /*size*/) {
  if (bytes != nullptr) {
    UnmapViewOfFile(bytes);
  }
}

// The pages past size are decommitted: their memory goes back, their addresses stay
// reserved until the block is freed.
void big_block_shrink(unsigned char *block, size_t old_size, size_t size) {
  constexpr size_t PAGE_BYTES = 4096;
  size_t kept = (size + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
  if (block != nullptr && kept < old_size) {
    VirtualFree(block + kept, old_size - kept, MEM_DECOMMIT);
  }
}

void big_block_free(unsigned char *block, size_t /*size*/) {
  if (block != nullptr) {
    VirtualFree(block, 0, MEM_RELEASE);
  }
}

unsigned char *aligned_block_new(size_t size, size_t alignment) {
  return static_cast<unsigned char *>(_aligned_malloc(size, alignment));
}

void aligned_block_free(unsigned char *block) { _aligned_free(block); }
