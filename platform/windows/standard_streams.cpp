// The standard streams over Win32 and the C runtime.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

// Files the run opens are handles, never the runtime's stream numbers, so none can take
// the place of a missing stream. A stream the process was started without is opened on
// NUL, so that what is written to it is dropped rather than refused by the runtime.
// Standard output and error are binary: a line ends in LF alone, byte for byte as on
// POSIX, in a console, a pipe or a file.
void keep_standard_streams_open() {
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  FILE *streams[] = {stdin, stdout, stderr};
  for (int i = 0; i < 3; ++i) {
    HANDLE handle = GetStdHandle(ids[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || _fileno(streams[i]) < 0) {
      FILE *reopened = freopen("NUL", i == 0 ? "rb" : "wb", streams[i]);
      (void)reopened;
    }
  }
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool standard_output_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

FileIdentity standard_output_identity() {
  return identity_of_fd(reinterpret_cast<NativeFile>(GetStdHandle(STD_OUTPUT_HANDLE)));
}

bool write_to_standard_output(struct iovec *pieces, int count) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  for (; count > 0; ++pieces, --count) {
    auto *bytes = static_cast<const unsigned char *>(pieces->iov_base);
    size_t left = pieces->iov_len;
    while (left > 0) {
      constexpr size_t MOST = size_t{1} << 30;  // a DWORD's worth, rounded down
      DWORD put = 0;
      if (WriteFile(output, bytes, static_cast<DWORD>(left < MOST ? left : MOST), &put, nullptr) ==
              0 ||
          put == 0) {
        return false;
      }
      bytes += put;
      left -= put;
    }
    pieces->iov_len = 0;
  }
  return true;
}

bool standard_input_brings_data() {
  DWORD type = GetFileType(GetStdHandle(STD_INPUT_HANDLE));
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
}

NativeFile standard_input_file() {
  HANDLE copy = INVALID_HANDLE_VALUE;
  HANDLE process = GetCurrentProcess();
  if (DuplicateHandle(process, GetStdHandle(STD_INPUT_HANDLE), process, &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS) == 0) {
    return NO_FILE;
  }
  return reinterpret_cast<NativeFile>(copy);
}
