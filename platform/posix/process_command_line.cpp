// The command line on POSIX: formed from the argument list.
#include "platform/command_line.h"

void use_process_command_line(int argc, const char *const *argv) { set_command_line(argc, argv); }
