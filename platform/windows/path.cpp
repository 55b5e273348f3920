// Paths over Win32.
#include "platform/path.h"

#include <windows.h>

// The attributes of a link are its own; it is not followed. Only "no such file" and "no
// such folder" mean that nothing is there.
bool path_is_taken(const char *path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}
