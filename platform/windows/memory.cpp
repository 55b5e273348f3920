// The machine's memory over Win32. A job object's limits are not asked for: a run under
// one that runs short of memory still ends with "Out of memory".
#include "platform/memory.h"

#include <windows.h>

MemoryFacts memory_facts_now() {
  MemoryFacts facts;  // nothing known, no limit
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) != 0) {
    facts.physical = static_cast<int64_t>(status.ullTotalPhys);
  }
  return facts;
}
