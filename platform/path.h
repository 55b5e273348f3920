// What is at a path, as far as the run needs to know before it opens anything, and what
// a message needs to say where a path leads.
#pragma once

#include <cstdint>

#include "platform/file_io.h"

// True when something is at path: a file, a folder, a link (dangling or not), anything;
// also when the file system cannot say that nothing is there.
bool path_is_taken(const char *path);

// True when '/' alone ends a folder's name in a path (POSIX); false where a backslash
// does too (Windows).
bool path_separator_is_slash_only();

// True when path does not depend on the current folder: it starts with '/' on POSIX,
// with a drive and a slash or with two slashes on Windows.
bool path_is_absolute(const char *path);

// The current folder into buffer (size >= 1); false, with the buffer empty, when the
// system cannot tell or it does not fit.
bool current_folder(char *buffer, int32_t size);

// The whole path that path resolves to, into buffer (size >= 1): from the root, its
// links followed as far as they lead and "." and ".." taken out; for a name that is not
// there yet, its folder so, then the name. False, with path copied as it is, when the
// system cannot tell or it does not fit.
bool whole_path(const char *path, char *buffer, int32_t size);

// What is at path, links followed, for a check that opens nothing. False when nothing is
// there or the system cannot tell; *system_error then holds its code.
bool kind_at_path(const char *path, FileKind *kind, int *system_error);

// Whether this process may write the file at path, or make it there when nothing is at
// path (the folder it would be made in is asked then), without opening anything: 0 when
// it may, the system's code for why not otherwise.
int write_refusal(const char *path);

// True when a system error code says that nothing is at the path or a folder on the way
// is missing: ENOENT on POSIX, ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND on Windows.
bool means_not_found(int system_error);

// The bytes this process may still write on the file system of the folder that holds
// path (or would hold it, when nothing is there yet); -1 when the system cannot tell.
int64_t free_bytes_beside(const char *path);
