// What the machine and the process allow in memory: the facts the run's memory budget is
// decided from. One implementation for each system: posix/memory.cpp, windows/memory.cpp.
#pragma once

#include <cstdint>

inline constexpr int64_t NO_LIMIT = -1;

struct MemoryFacts {
  int64_t physical = 0;              // bytes of physical memory; 0 when the system cannot tell
  int64_t address_space = NO_LIMIT;  // the process's address space limit (RLIMIT_AS)
  int64_t address_space_used = 0;    // bytes of address space mapped now; 0 when unknown
  int64_t group_limit = NO_LIMIT;    // the control group's memory limit (cgroup v2 memory.max,
                                     // the tightest on the way to the root)
  int64_t group_used = 0;            // the memory the control group holds now (memory.current);
                                     // 0 when unknown or without a limit
};

MemoryFacts memory_facts_now();
