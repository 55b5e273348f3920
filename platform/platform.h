// Our layer over the operating system: the command line as one text, buffered file
// streams, the terminal and clock of the status line, signals and the standard streams.
#pragma once

#include "platform/command_line.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/stream.h"
#include "platform/terminal.h"
