// Starts a Windows program with an exact command line, for the end-to-end tests that
// run on Linux: a command line handed through Wine's argument list would be quoted
// again, so it comes in a file, byte for byte. The program inherits the standard
// streams, and its exit code becomes this one's and is written to COMMAND-LINE-FILE.exit.
//
//   launch.exe PROGRAM COMMAND-LINE-FILE
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: launch PROGRAM COMMAND-LINE-FILE\n", stderr);
    return 125;
  }
  FILE *file = fopen(argv[2], "rb");
  if (file == nullptr) {
    fprintf(stderr, "launch: cannot read %s\n", argv[2]);
    return 125;
  }
  std::string line;
  char chunk[4096];
  size_t count = 0;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) {
    line.append(chunk, count);
  }
  fclose(file);

  // The standard streams are handed to the program by name, not left to a console's
  // default inheritance; a closed one is handed over closed.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE *streams[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  DWORD names[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; i++) {
    HANDLE stream = GetStdHandle(names[i]);
    if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
      SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    *streams[i] = stream;
  }
  PROCESS_INFORMATION process{};
  if (CreateProcessA(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process) == 0) {
    fprintf(stderr, "launch: cannot start %s: error %lu\n", argv[1], GetLastError());
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 125;
  GetExitCodeProcess(process.hProcess, &exit_code);
  // Recorded beside the command line too: Wine's own ending of this process can still
  // fail after this (its loader's assertion at exit, exit code 127).
  std::string recorded = std::string(argv[2]) + ".exit";
  if (FILE *code_file = fopen(recorded.c_str(), "wb")) {
    fprintf(code_file, "%lu\n", exit_code);
    fclose(code_file);
  }
  return static_cast<int>(exit_code);
}
