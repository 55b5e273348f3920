// The matching of tests/fail_calls.cpp: whether a call on a descriptor, or on a path
// (rename and linkat, by their new name), is one that fails now; errno is set when it is.
#pragma once

bool fd_call_fails(const char *call, int fd);
bool path_call_fails(const char *call, const char *path);
