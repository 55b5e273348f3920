// Our layer over the operating system: the command line as one text, buffered file
// streams, and the terminal and clock of the status line.
#pragma once

#include "platform/command_line.h"
#include "platform/stream.h"
#include "platform/terminal.h"
