// The command line on Windows: the text the process was started with, as the system
// keeps it, not formed again from an argument list.
#include <windows.h>

#include "platform/command_line.h"

void use_process_command_line(int /*argc*/, const char *const * /*argv*/) {
  set_command_line_text(GetCommandLineA());
}
