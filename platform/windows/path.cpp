// Paths over Win32.
#include "platform/path.h"

#include <windows.h>

#include <cstdio>

#include "platform/windows/wide_path.h"

// The attributes of a link are its own; it is not followed. Only "no such file" and "no
// such folder" mean that nothing is there.
bool path_is_taken(const char *path) {
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return true;  // a path Windows cannot take; it cannot be opened
  }
  if (GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  // A name that exists but cannot be looked at, as with ERROR_ACCESS_DENIED, counts as taken.
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool path_separator_is_slash_only() { return false; }

bool path_is_absolute(const char *path) {
  auto is_slash = [](char c) { return c == '\\' || c == '/'; };
  // Setting bit 0x20 folds ASCII capitals onto small letters: 'C' (0x43) becomes 'c' (0x63).
  bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
  // "C:\a" and "\\host\a" pass; "C:a" and "\a" do not, since they still depend on a current folder
  // or drive. Each test stops at the first mismatch, so a short path is not read past its zero
  // byte.
  return (drive && is_slash(path[2])) || (is_slash(path[0]) && is_slash(path[1]));
}

bool current_folder(char *buffer, int32_t size) {
  DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(size), buffer);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed, terminator included. So only a length below size means that the text was stored.
  if (length > 0 && length < static_cast<DWORD>(size)) {
    return true;
  }
  buffer[0] = '\0';
  return false;
}

bool whole_path(const char *path, char *buffer, int32_t size) {
  wchar_t wide[WIDE_PATH_SIZE];
  wchar_t whole[WIDE_PATH_SIZE];
  DWORD length = path[0] != '\0' && wide_path(path, wide)
                     ? GetFullPathNameW(wide, WIDE_PATH_SIZE, whole, nullptr)
                     : 0;
  // A result too long for whole is reported as the size needed, hence the upper bound. The
  // conversion returns 0 when buffer is too small, and the path is then copied as given, cut to
  // size if need be.
  if (length > 0 && length < WIDE_PATH_SIZE &&
      WideCharToMultiByte(CP_ACP, 0, whole, -1, buffer, size, nullptr, nullptr) > 0) {
    return true;
  }
  snprintf(buffer, static_cast<size_t>(size), "%s", path);
  return false;
}

bool kind_at_path(const char *path, FileKind *kind, int *system_error) {
  wchar_t wide[WIDE_PATH_SIZE];
  DWORD attributes = wide_path(path, wide) ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *system_error = static_cast<int>(GetLastError());
    return false;
  }
  *system_error = 0;
  *kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::regular;
  return true;
}

// Windows keeps no write permission that can be asked without opening but the read-only
// attribute; a folder that is there is taken to take new files.
int write_refusal(const char *path) {
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  DWORD attributes = GetFileAttributesW(wide);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // On a folder the read-only attribute does not stop files being made in it, so it counts for
    // files only.
    bool read_only =
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return read_only ? ERROR_ACCESS_DENIED : 0;
  }
  DWORD error = GetLastError();
  // ERROR_FILE_NOT_FOUND means that just the last name is missing, so its folder decides. A
  // missing folder gives ERROR_PATH_NOT_FOUND, which is returned as the refusal.
  if (error != ERROR_FILE_NOT_FOUND) {
    return static_cast<int>(error);
  }
  wchar_t *slash = nullptr;
  for (wchar_t *at = wide; *at != L'\0'; ++at) {
    if (*at == L'\\' || *at == L'/') {
      slash = at;
    }
  }
  if (slash == nullptr) {
    return 0;  // the current folder
  }
  // Cuts the path down to its folder: "out\a.bin" becomes "out", while "\a.bin" keeps its slash
  // and becomes "\", not an empty path.
  slash[slash == wide ? 1 : 0] = L'\0';
  attributes = GetFileAttributesW(wide);
  return attributes != INVALID_FILE_ATTRIBUTES ? 0 : static_cast<int>(GetLastError());
}

int64_t free_bytes_beside(const char *path) {
  wchar_t wide[WIDE_PATH_SIZE];
  if (!wide_path(path, wide)) {
    return -1;
  }
  wchar_t *slash = nullptr;
  for (wchar_t *at = wide; *at != L'\0'; ++at) {
    if (*at == L'\\' || *at == L'/') {
      slash = at;
    }
  }
  if (slash == nullptr) {
    wide[0] = L'.';
    wide[1] = L'\0';
  } else {
    slash[slash == wide ? 1 : 0] = L'\0';
  }
  ULARGE_INTEGER available{};
  // Asked of the folder, so the file itself need not exist yet. The first result is what this user
  // may still take, which a quota can make less than the disk's free space.
  if (GetDiskFreeSpaceExW(wide, &available, nullptr, nullptr) == 0) {
    return -1;
  }
  return static_cast<int64_t>(available.QuadPart);
}

bool means_not_found(int system_error) {
  return system_error == ERROR_FILE_NOT_FOUND || system_error == ERROR_PATH_NOT_FOUND;
}
