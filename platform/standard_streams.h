// The three standard streams, as the process found them.
#pragma once

#include "platform/file_io.h"

// Called once at start, before any file is opened. A standard stream that the process
// was started without (`>&-`) is opened on /dev/null, so that no file the run opens
// takes its number and gets the Creating line or a message written into it. On Windows
// standard output and error are also put in binary mode, so that lines end in LF alone.
void keep_standard_streams_open();

// True when standard output is a terminal (on Windows a console), where a person reads
// the Creating line.
bool standard_output_is_terminal();

// The file standard output goes to, told apart from others; not known for a terminal, a
// pipe or a stream the system tells nothing of.
FileIdentity standard_output_identity();
