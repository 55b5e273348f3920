// The run's files: the map script, the source, the destination and its plans, their memory.
#pragma once

#include "files/block.h"
#include "files/budget.h"
#include "files/destination_file.h"
#include "files/file_limits.h"
#include "files/script_file.h"
#include "files/source_file.h"
