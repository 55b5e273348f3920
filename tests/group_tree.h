// A cgroup tree laid out in a test's folder: the files a process's groups hold, for the
// tests that read limits from them (the memory budget, the processor count).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct GroupFile {
  const char *path;  // under the root of the groups
  const char *text;
};

// Writes each file under root, its folders made first.
inline void lay_out_groups(const std::string &root, const std::vector<GroupFile> &files) {
  std::filesystem::create_directories(root);
  for (const GroupFile &file : files) {
    std::filesystem::path at = std::filesystem::path(root) / file.path;
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at) << file.text;
  }
}
