// Our layer over the operating system: the command line as one text, and buffered file streams.
#pragma once

#include "platform/command_line.h"
#include "platform/stream.h"
