// The picture modes, each a run of its own that writes to standard output:
//   --picture=FORMAT FILE draws FILE's 32-byte blocks as 8x8 tiles in an indexed PNG;
//   --from-picture=FORMAT SHEET.png turns the tiles of a PNG back into blocks.
// Neither opens anything for writing; every refusal is told before the first byte goes out.
#pragma once

#include "remap/modes.h"
#include "remap/run_state.h"

// --picture: true when the picture was written; false after a fault, which is reported.
bool draw_picture(RunState *run, const char *path);

// --from-picture: true when the blocks were written; false after a fault, reported.
bool read_picture(RunState *run, const char *path);

// Their rows in the table of modes, and the value words of their own.
extern const Mode PICTURE_MODE;
extern const Mode FROM_PICTURE_MODE;
extern const ValueWord PICTURE_WORD;
extern const ValueWord FROM_PICTURE_WORD;
extern const ValueWord COLUMNS_WORD;
extern const ValueWord BLOCKS_WORD;
extern const ValueWord PALETTE_WORD;
