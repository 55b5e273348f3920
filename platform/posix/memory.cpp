// The machine's memory and the process's limits, over POSIX, /proc and cgroup v2 or v1.
#include "platform/memory.h"
#include "platform/posix/cgroup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int PATH_ROOM = CGROUP_LINE_ROOM;

// cgroup v1 writes "no limit" as the largest count of pages in bytes, 2^63 less a page
// (9223372036854771712 with pages of 4 KiB). Any figure from 2^62 up is taken for that:
// no machine has 4 EiB of memory to limit a group to.
constexpr int64_t GROUP_LIMIT_NONE_FROM = int64_t{1} << 62;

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

// The figure of the line that starts with label in /proc/self/status ("VmData:  1234 kB"),
// in bytes; 0 when there is no such line.
int64_t status_bytes(const char *label) {
  FILE *file = fopen("/proc/self/status", "re");
  if (file == nullptr) {
    return 0;
  }
  char line[256];
  int64_t bytes = 0;
  size_t length = strlen(label);
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, label, length) == 0) {
      bytes = strtoll(line + length, nullptr, 10) * 1024;
      break;
    }
  }
  fclose(file);
  return bytes;
}

// The folders of the process's groups, from the list at group_list, into unified and
// memory (PATH_ROOM bytes each, empty for none): the cgroup v2 group of the line
// "0::/path" under root, and the cgroup v1 group of the memory controller, of the line
// "N:memory:/path" or "N:cpu,memory:/path", under root/memory.
void group_folders(const char *group_list, const char *root, char *unified, char *memory) {
  unified[0] = memory[0] = '\0';
  for_each_group(group_list,
                 [&](bool is_unified, const char *controllers, size_t length, const char *group) {
                   if (is_unified) {
                     if (snprintf(unified, PATH_ROOM, "%s%s", root, group) >= PATH_ROOM) {
                       unified[0] = '\0';
                     }
                   } else if (names_controller(controllers, length, "memory")) {
                     if (snprintf(memory, PATH_ROOM, "%s/memory%s", root, group) >= PATH_ROOM) {
                       memory[0] = '\0';
                     }
                   }
                 });
}

// The tightest limit of the files named limit_name from the group folder at path up to
// the folder of its first top bytes, and what the group of that limit holds now (its file
// used_name), into facts where it is tighter than what they hold. A folder that is not
// there has no limit: in a container without a namespace of its own the process's group
// is named from the host's root, and only the container's root is mounted.
void tightest_limit(char *path, size_t top, const char *limit_name, const char *used_name,
                    MemoryFacts *facts) {
  for (;;) {
    char file[PATH_ROOM + 32];
    snprintf(file, sizeof file, "%s/%s", path, limit_name);
    int64_t limit = number_in(file);
    if (limit != NO_LIMIT && limit < GROUP_LIMIT_NONE_FROM &&
        (facts->group_limit == NO_LIMIT || limit < facts->group_limit)) {
      facts->group_limit = limit;
      snprintf(file, sizeof file, "%s/%s", path, used_name);
      int64_t used = number_in(file);
      facts->group_used = used != NO_LIMIT ? used : 0;
    }
    char *slash = strrchr(path, '/');
    if (slash == nullptr || static_cast<size_t>(slash - path) < top) {
      break;
    }
    *slash = '\0';
  }
}

}  // namespace

void group_limits_from(const char *group_list, const char *root, MemoryFacts *facts) {
  char unified[PATH_ROOM];
  char memory[PATH_ROOM];
  group_folders(group_list, root, unified, memory);
  if (unified[0] != '\0') {
    tightest_limit(unified, strlen(root), "memory.max", "memory.current", facts);
  }
  if (memory[0] != '\0') {
    tightest_limit(memory, strlen(root) + strlen("/memory"), "memory.limit_in_bytes",
                   "memory.usage_in_bytes", facts);
  }
}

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
  // Since Linux 4.7 the private writable mappings count against RLIMIT_DATA, the heap
  // and every large allocation among them; VmData is the kernel's own tally of them.
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    facts.data = static_cast<int64_t>(limit.rlim_cur);
    facts.data_used = status_bytes("VmData:");
  }
  group_limits_from("/proc/self/cgroup", "/sys/fs/cgroup", &facts);
  return facts;
}
