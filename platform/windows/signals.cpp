// Signals on Windows: there is no SIGPIPE or SIGXFSZ, so a write to a pipe without a
// reader or past a quota fails as a write does. Ctrl-C and Ctrl-Break at the console ask
// the run to stop, as SIGINT does on POSIX.
#include "platform/signals.h"

#include <windows.h>

std::atomic<int> interrupting_signal = 0;

namespace {

HANDLE main_thread = nullptr;

// Runs on a thread of its own, which the console starts for the event. It notes the
// stop and cancels a read that the main thread waits in (a script through a pipe), so
// that the run sees the stop at once. Closing the console window, logging off and
// shutting down are left to the default, which ends the process.
BOOL WINAPI note_console_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  if (interrupting_signal == 0) {
    interrupting_signal = SIGINT;
  }
  if (main_thread != nullptr) {
    CancelSynchronousIo(main_thread);
  }
  return TRUE;
}

}  // namespace

// A process started with Ctrl-C ignored (CREATE_NEW_PROCESS_GROUP) keeps ignoring it:
// the console then calls no handler for it.
void catch_signals() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(note_console_stop, TRUE);
}

// Ends the process as the console's default handler would have ended it on Ctrl-C, with
// the exit code STATUS_CONTROL_C_EXIT, so that cmd and PowerShell see an interrupted
// program.
void die_of_interrupting_signal() {
  if (interrupting_signal == 0) {
    return;
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}
