// A map script written to standard output, for the modes that make one (--invert,
// --derive): its two header lines, then its mappings in plain decimal, gathered into
// large writes, as standard output is written unbuffered and a write a line is slow.
#pragma once

#include <cstdint>

struct ScriptOutput;

// A script that begins with the two header lines; nullptr when there is no memory.
ScriptOutput *script_output_begin(const char *source_name, const char *destination_name);

// The line "S>D".
void script_output_mapping(ScriptOutput *output, uint32_t source_index, uint32_t destination_index);

// Writes out what is left and releases the output. False when a write failed (a full
// disk, a pipe whose reader has gone), with the reason in system_error_now().
bool script_output_end(ScriptOutput *output);
