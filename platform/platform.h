// Our layer over the operating system: the command line as one text, buffered file
// streams, the terminal and clock of the status line, and whether a path is taken.
#pragma once

#include "platform/command_line.h"
#include "platform/path.h"
#include "platform/stream.h"
#include "platform/terminal.h"
