// What is at a path, as far as the run needs to know before it opens anything.
#pragma once

// True when something is at path: a file, a folder, a link (dangling or not), anything;
// also when the file system cannot say that nothing is there.
bool path_is_taken(const char *path);
