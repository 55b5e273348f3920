// The lines of a process's cgroup list (/proc/self/cgroup), for the POSIX side of the
// platform layer alone: the memory budget and the processor count both read them.
#pragma once

#include <cstdio>
#include <cstring>

inline constexpr int CGROUP_LINE_ROOM = 4096;  // PATH_MAX on Linux

// True when the comma-separated controllers of length bytes, a list such as "cpu" or
// "cpu,cpuacct,memory", name the controller name.
inline bool names_controller(const char *controllers, size_t length, const char *name) {
  size_t name_length = strlen(name);
  const char *end = controllers + length;
  while (controllers < end) {
    const char *comma =
        static_cast<const char *>(memchr(controllers, ',', static_cast<size_t>(end - controllers)));
    const char *item_end = comma != nullptr ? comma : end;
    if (static_cast<size_t>(item_end - controllers) == name_length &&
        strncmp(controllers, name, name_length) == 0) {
      return true;
    }
    controllers = item_end + 1;
  }
  return false;
}

// Hands each line "N:CONTROLLERS:/GROUP" of the list at group_list to
// take(unified, controllers, controllers_length, group): unified for cgroup v2's line
// "0::/GROUP". A list that cannot be read hands nothing.
template <typename Take>
void for_each_group(const char *group_list, Take take) {
  FILE *file = fopen(group_list, "re");
  if (file == nullptr) {
    return;
  }
  char line[CGROUP_LINE_ROOM];
  while (fgets(line, sizeof line, file) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    char *controllers = strchr(line, ':');
    char *group = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
    if (group == nullptr) {
      continue;
    }
    ++controllers;
    ++group;
    take(strncmp(line, "0::", 3) == 0, controllers, static_cast<size_t>(group - 1 - controllers),
         group);
  }
  fclose(file);
}
