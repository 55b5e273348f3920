// A map script written to standard output, for the modes that make one (--invert,
// --derive): its two header lines, then its mappings in plain decimal, gathered into
// large writes, as standard output is written unbuffered and a write a line is slow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct ScriptOutput;

// A script that begins with the two header lines; nullptr when there is no memory.
ScriptOutput *script_output_begin(const char *source_name, const char *destination_name);

// The line "S>D".
void script_output_mapping(ScriptOutput *output, uint32_t source_index, uint32_t destination_index);

// Writes the pieces, lines of a script made elsewhere, after what was put before, in one
// gathered write; the pieces are used up. False once a write has failed: the rest is
// not tried.
bool script_output_pieces(ScriptOutput *output, struct iovec *pieces, int count);

// The lines "S>D" of count destination blocks from first, block first + i made of source
// block sources[i] - 1 (none where sources[i] is 0 or ~0U), into text, which has room for
// 22 bytes a block and SCRIPT_LINES_SLACK more, for stores of whole words past the last
// line; returns their length. It keeps no state: any thread may call it.
inline constexpr int64_t SCRIPT_LINES_SLACK = 8;
size_t script_mapping_lines(const uint32_t *sources, int64_t first, int64_t count, char *text);

// Releases the output without writing what it holds, the header lines among them: for
// a script given up before any of it went out.
void script_output_abandon(ScriptOutput *output);

// Writes out what is left and releases the output. False when a write failed (a full
// disk, a pipe whose reader has gone), with the reason in system_error_now().
bool script_output_end(ScriptOutput *output);
