// Runs of the Windows build for the end-to-end tests.
#include "tests/windows_tool.h"

#include <cstdio>
#include <cstring>

namespace {

// The command line launch.exe reads, in the run's folder; it writes the program's exit
// code beside it, under the same name and ".exit".
constexpr char COMMAND_LINE_FILE[] = "/command-line";

}  // namespace

void route_to_windows_build(const std::string &base, const char **program,
                            std::vector<std::string> *argv, std::string *launcher) {
#ifdef BLOCKREMAP_WINDOWS_EXE
  if (strcmp(*program, BLOCKREMAP_EXE) != 0) {
    return;
  }
  std::string line = "blockremap";
  for (size_t i = 1; i < argv->size(); i++) {
    line += " " + (*argv)[i];
  }
  std::string file = base + COMMAND_LINE_FILE;
  std::remove((file + ".exit").c_str());
  FILE *out = fopen(file.c_str(), "wb");
  bool written = out != nullptr && fwrite(line.data(), 1, line.size(), out) == line.size();
  if (out == nullptr || fclose(out) != 0 || !written) {
    ADD_FAILURE() << "cannot write " << file;
  }
  *launcher = BLOCKREMAP_TOOL_LAUNCHER;
  *program = launcher->c_str();
  *argv = {*launcher, BLOCKREMAP_WINDOWS_LAUNCH, BLOCKREMAP_WINDOWS_EXE, file};
#else
  (void)base;
  (void)program;
  (void)argv;
  (void)launcher;
#endif
}

void settle_wine_ending(const std::string &base, int *exit_code, std::string *err) {
  // Only launch.exe records a code, so a run not routed to the Windows build keeps its own.
  static const std::string LOADER_FAILURE = "Inconsistency detected by ld.so: ";
  size_t line = err->rfind(LOADER_FAILURE);
  if (*exit_code != 127 || line == std::string::npos || (line > 0 && (*err)[line - 1] != '\n') ||
      err->find('\n', line) + 1 < err->size()) {
    return;
  }
  FILE *recorded = fopen((base + COMMAND_LINE_FILE + ".exit").c_str(), "rb");
  if (recorded == nullptr) {
    return;
  }
  int code = 0;
  if (fscanf(recorded, "%d", &code) == 1) {
    *exit_code = code;
    err->erase(line);
  }
  fclose(recorded);
}
