// The console and the clock over Win32.
#include "platform/terminal.h"

#include <windows.h>

namespace {

HANDLE standard_error() { return GetStdHandle(STD_ERROR_HANDLE); }

}  // namespace

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(standard_error(), &mode) != 0;
}

int32_t standard_error_columns() {
  CONSOLE_SCREEN_BUFFER_INFO information{};
  if (GetConsoleScreenBufferInfo(standard_error(), &information) == 0) {
    return 0;
  }
  return information.srWindow.Right - information.srWindow.Left + 1;
}

// A console understands ESC [ K when it processes virtual terminal sequences, as
// Windows Terminal does; the classic console, which shows them as text, gets spaces.
bool terminal_erases_to_end_of_line() {
  DWORD mode = 0;
  return GetConsoleMode(standard_error(), &mode) != 0 &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int64_t monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }
