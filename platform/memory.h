// What the machine and the process allow in memory: the facts the run's memory budget is
// decided from. One implementation for each system: posix/memory.cpp, windows/memory.cpp.
#pragma once

#include <cstdint>

inline constexpr int64_t NO_LIMIT = -1;

struct MemoryFacts {
  int64_t physical = 0;              // bytes of physical memory; 0 when the system cannot tell
  int64_t address_space = NO_LIMIT;  // the process's address space limit (RLIMIT_AS)
  int64_t address_space_used = 0;    // bytes of address space mapped now; 0 when unknown
  int64_t data = NO_LIMIT;           // the limit of the process's private writable memory
                                     // and data segment (RLIMIT_DATA)
  int64_t data_used = 0;             // bytes of that memory mapped now (VmData); 0 when unknown
  int64_t group_limit = NO_LIMIT;    // the control group's memory limit (cgroup v2 memory.max
                                     // or cgroup v1 memory.limit_in_bytes, the tightest on the
                                     // way to the root)
  int64_t group_used = 0;            // the memory that group holds now (memory.current or
                                     // memory.usage_in_bytes); 0 when unknown or without a limit
};

MemoryFacts memory_facts_now();

#ifndef _WIN32
// The control group's limit and what its group holds, into facts where it is tighter than
// what they hold: from group_list, the process's groups as /proc/self/cgroup lists them,
// and root, where the groups' file systems are mounted, as /sys/fs/cgroup. memory_facts_now
// reads them from those two; a test gives a tree of its own.
void group_limits_from(const char *group_list, const char *root, MemoryFacts *facts);
#endif
