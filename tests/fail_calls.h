// The matching of tests/fail_calls.cpp: whether a call on a descriptor, or on a path
// (rename and linkat, by their new name), is one that fails now; errno is set when it is.
#pragma once

bool fd_call_fails(const char *call, int fd);
bool path_call_fails(const char *call, const char *path);
// The same for a name in the folder of a descriptor (AT_FDCWD: the current folder).
bool path_in_folder_fails(const char *call, int folder, const char *name);
// Whether an open of folder with these flags is one for an unnamed file that the folder
// refuses now; errno is set when it is.
bool unnamed_file_refused(const char *folder, int flags);
bool unnamed_file_refused_in(int folder, const char *name, int flags);
// Whether an open with these flags is given a mode, which makes a file.
bool open_takes_mode(int flags);
