// The three standard streams, as the process found them.
#pragma once

#include "platform/file_io.h"
#include "platform/platform.h"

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

// Writes every byte of the pieces to standard output in as few calls as the system takes
// (a write a piece costs a file system tens of microseconds), past the C library's
// buffer, which must be flushed first. Retried where a signal interrupts it, unless that
// signal asks the run to stop. False when a write fails, with the reason in
// system_error_now(). The pieces are used up.
bool write_to_standard_output(struct iovec *pieces, int count);

// True when standard input is a pipe or a file, which may bring a map script: not a
// terminal, a device (/dev/null, NUL) or a stream the process was started without.
bool standard_input_brings_data();

// A file of its own over standard input, to be read and closed as any file opened by
// name: a copy of the process's descriptor (handle). NO_FILE when none can be had, with
// the reason in system_error_now().
NativeFile standard_input_file();
