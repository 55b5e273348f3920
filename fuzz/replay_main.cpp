// Runs every file of the folders named on the command line through the fuzz target once,
// so that a seed corpus runs as a plain test in every test build.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> files_in(const std::string &folder) {
  std::vector<std::string> names;
  DIR *listing = opendir(folder.c_str());
  if (listing == nullptr) {
    return names;
  }
  while (dirent *entry = readdir(listing)) {
    if (entry->d_name[0] != '.') {
      names.push_back(folder + "/" + entry->d_name);
    }
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

bool read_file(const std::string &path, std::string *bytes) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  char chunk[4096];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->append(chunk, count);
  }
  bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read;
}

}  // namespace

int main(int argc, char **argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string &path : files_in(argv[i])) {
      std::string bytes;
      if (!read_file(path, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      // An exact-size copy, so that a read past the input's end is seen.
      auto input = std::make_unique<uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), input.get());
      LLVMFuzzerTestOneInput(input.get(), bytes.size());
      ++inputs;
    }
  }
  std::printf("%d inputs replayed\n", inputs);
  // A corpus that went missing must not pass as an empty one.
  return inputs > 0 ? 0 : 1;
}
