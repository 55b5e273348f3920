// A path of the tool, an 8-bit text in the system's code page, as the UTF-16 text that
// Win32's W functions take: the conversion the A functions make themselves, without
// their limit of 260 characters where the system keeps that for them (Wine does).
#pragma once

#include <windows.h>

// Room for the longest path the tool takes (2047 bytes give at most 2047 characters).
inline constexpr int WIDE_PATH_SIZE = 2048;

// False when the path is longer or the code page does not convert it.
inline bool wide_path(const char *path, wchar_t (&wide)[WIDE_PATH_SIZE]) {
  if (path == nullptr) {
    return false;
  }
  if (*path == '\0') {
    wide[0] = L'\0';
    return true;
  }
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, WIDE_PATH_SIZE) > 0;
}
