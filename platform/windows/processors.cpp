// The processors the process may use, over the process's affinity mask.
#include "platform/processors.h"

#include <windows.h>

#include <bit>

int processors_usable() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) {
    return 1;
  }
  int processors = std::popcount(static_cast<unsigned long long>(process_mask));
  return processors > 0 ? processors : 1;
}
