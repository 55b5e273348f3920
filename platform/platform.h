// The operating system's layer alone: its interfaces here, POSIX and Windows beneath.
#pragma once

#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/prefetch.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"
