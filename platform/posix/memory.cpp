// The machine's memory and the process's limits, over POSIX, /proc and cgroup v2.
#include "platform/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int PATH_ROOM = 4096;  // PATH_MAX on Linux

// The number a small file of /proc or /sys holds first; NO_LIMIT for "max" or when the
// file cannot be read.
int64_t number_in(const char *path) {
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    return NO_LIMIT;
  }
  char text[64] = {};
  bool read = fgets(text, sizeof text, file) != nullptr;
  fclose(file);
  if (!read || text[0] < '0' || text[0] > '9') {
    return NO_LIMIT;
  }
  return strtoll(text, nullptr, 10);
}

// The control group this process is in, from the cgroup v2 line "0::/path" of
// /proc/self/cgroup, into path (PATH_ROOM bytes); false when there is none.
bool group_path(char *path) {
  FILE *file = fopen("/proc/self/cgroup", "re");
  if (file == nullptr) {
    return false;
  }
  char line[PATH_ROOM];
  bool found = false;
  while (!found && fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, "0::", 3) == 0) {
      line[strcspn(line, "\n")] = '\0';
      found = snprintf(path, PATH_ROOM, "/sys/fs/cgroup%s", line + 3) < PATH_ROOM;
    }
  }
  fclose(file);
  return found;
}

// The tightest memory.max from the process's group up to the root, and what that group
// holds now.
void group_limits(MemoryFacts *facts) {
  char path[PATH_ROOM];
  if (!group_path(path)) {
    return;
  }
  size_t root = strlen("/sys/fs/cgroup");
  for (;;) {
    char file[PATH_ROOM + 16];
    snprintf(file, sizeof file, "%s/memory.max", path);
    int64_t limit = number_in(file);
    if (limit != NO_LIMIT && (facts->group_limit == NO_LIMIT || limit < facts->group_limit)) {
      facts->group_limit = limit;
      snprintf(file, sizeof file, "%s/memory.current", path);
      int64_t used = number_in(file);
      facts->group_used = used != NO_LIMIT ? used : 0;
    }
    char *slash = strrchr(path, '/');
    if (slash == nullptr || static_cast<size_t>(slash - path) < root) {
      break;
    }
    *slash = '\0';
  }
}

}  // namespace

MemoryFacts memory_facts_now() {
  MemoryFacts facts;  // nothing known, no limit
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    facts.physical = int64_t{pages} * page_size;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    facts.address_space = static_cast<int64_t>(limit.rlim_cur);
  }
  // The first figure of /proc/self/statm is the address space mapped, in pages.
  int64_t mapped = number_in("/proc/self/statm");
  if (mapped != NO_LIMIT && page_size > 0) {
    facts.address_space_used = mapped * page_size;
  }
  group_limits(&facts);
  return facts;
}
