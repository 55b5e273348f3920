// How many processors the process may use: the threads worth starting for work that
// splits. One implementation for each system: posix/processors.cpp, windows/processors.cpp.
#pragma once

// The processors the process may run on (its affinity), fewer where a control group's CPU
// quota allows less (a quota of 1.5 processors counts as 2); at least 1.
int processors_usable();

#ifndef _WIN32
// The processors that a CPU quota allows, rounded up, the tightest from the process's
// groups up to the root: from group_list, the groups as /proc/self/cgroup lists them, and
// root, where their file systems are mounted (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us
// over cpu.cfs_period_us). 0 when no quota applies. A test gives a tree of its own.
int quota_processors(const char *group_list, const char *root);
#endif
