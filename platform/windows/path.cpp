// Paths over Win32.
#include "platform/path.h"

#include <windows.h>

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
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}
