// Checking a script without running it: `blockremap --check SCRIPT` reads the whole
// script, writes every warning and every fault a run would meet to standard error, and a
// summary to standard output. It opens nothing for writing and changes no file.
#pragma once

#include <cstdint>

#include "remap/messages.h"

// Checks the script at path (copied into the run's state first). True when there was
// nothing to say: no warning, no fault; a destination not there yet is no fault.
bool check_script(const char *path);

// The steps a check takes as the run takes them (run.cpp), with the run's messages.
bool run_open_script();
bool run_read_header();
bool run_open_source();
bool run_report_line_fault(const char *what);
bool run_report_open_failure(FileRole role, const OpenFailure &failure, const char *path);
bool run_report_same_file(const char *other_path);
bool run_report_script_read_failure();
// Warns of the odd line in run_state.line that reads as these indices.
bool run_warn_of_odd_line(int32_t source_index, int32_t destination_index);
// The indices of the line in run_state.line, by the fields and read_number; false when the
// memory for the fields ran out (reported).
bool run_read_line_indices(int32_t *source_index, int32_t *destination_index);
