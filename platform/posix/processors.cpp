// The processors the process may use, over sched_getaffinity and cgroup v2 or v1.
#include "platform/processors.h"
#include "platform/posix/cgroup.h"

#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr int PATH_ROOM = CGROUP_LINE_ROOM;

// The processors a quota of quota microseconds every period allows, rounded up; 0 for none.
int processors_of(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) {
    return 0;
  }
  int64_t processors = (quota + period - 1) / period;
  return processors > 4096 ? 4096 : static_cast<int>(processors);
}

// The quota of one group folder: cgroup v2's "QUOTA PERIOD" of cpu.max ("max PERIOD" for
// none), or cgroup v1's two files. 0 when there is none or it cannot be read.
int folder_quota(const char *folder, bool unified) {
  char path[PATH_ROOM + 32];
  int64_t quota = 0;
  int64_t period = 0;
  if (unified) {
    snprintf(path, sizeof path, "%s/cpu.max", folder);
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
      return 0;
    }
    int read = fscanf(file, "%" SCNd64 " %" SCNd64, &quota, &period);
    fclose(file);
    return read == 2 ? processors_of(quota, period) : 0;
  }
  snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", folder);
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    return 0;
  }
  bool read = fscanf(file, "%" SCNd64, &quota) == 1;
  fclose(file);
  snprintf(path, sizeof path, "%s/cpu.cfs_period_us", folder);
  file = fopen(path, "re");
  if (file == nullptr) {
    return 0;
  }
  read = read && fscanf(file, "%" SCNd64, &period) == 1;
  fclose(file);
  return read ? processors_of(quota, period) : 0;
}

// The tightest quota from the folder at path up to the folder of its first top bytes.
int tightest_quota(char *path, size_t top, bool unified) {
  int tightest = 0;
  for (;;) {
    int quota = folder_quota(path, unified);
    if (quota > 0 && (tightest == 0 || quota < tightest)) {
      tightest = quota;
    }
    char *slash = strrchr(path, '/');
    if (slash == nullptr || static_cast<size_t>(slash - path) < top) {
      return tightest;
    }
    *slash = '\0';
  }
}

int smaller_quota(int a, int b) { return a == 0 ? b : b == 0 || a < b ? a : b; }

}  // namespace

int quota_processors(const char *group_list, const char *root) {
  int quota = 0;
  for_each_group(group_list, [&](bool unified, const char *controllers, size_t length,
                                 const char *group) {
    char folder[PATH_ROOM];
    if (unified) {
      if (snprintf(folder, sizeof folder, "%s%s", root, group) < PATH_ROOM) {
        quota = smaller_quota(quota, tightest_quota(folder, strlen(root), true));
      }
    } else if (names_controller(controllers, length, "cpu")) {
      // v1 mounts the controller under its list's name ("cpu,cpuacct") and, commonly, a
      // link "cpu" to it.
      if (snprintf(folder, sizeof folder, "%s/cpu%s", root, group) < PATH_ROOM) {
        quota = smaller_quota(quota, tightest_quota(folder, strlen(root) + strlen("/cpu"), false));
      }
    }
  });
  return quota;
}

int processors_usable() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int processors = online > 0 ? static_cast<int>(online) : 1;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    processors = CPU_COUNT(&set);
  }
#endif
  int quota = quota_processors("/proc/self/cgroup", "/sys/fs/cgroup");
  if (quota > 0 && quota < processors) {
    processors = quota;
  }
  return processors > 0 ? processors : 1;
}
