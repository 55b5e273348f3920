// The messages of the picture modes, in the run's voice (remap/messages.h): each is
// written whole, names shown as standard error shows them, and counted as a fault.
// Every one is false, so that a step can end with it.
#pragma once

#include <cstdint>

#include "picture/palette.h"
#include "platform/picture.h"
#include "remap/run_state.h"

// A value of an option that the mode cannot take: "blockremap: WORDS".
enum class PictureOptionFault { format, columns, blocks, palette_name };
bool report_picture_option(RunState *run, PictureOptionFault fault);

// Standard output is a terminal, which neither a picture nor blocks are for.
bool report_output_is_terminal(RunState *run, bool picture);

// A file the mode reads could not be opened or read, with the system's reason.
bool report_file_failure(RunState *run, const char *path, bool opening, int system_error);

// A file that is no regular file nor a disk: its size, which sets the picture's height,
// cannot be told before it is read.
bool report_unsized_file(RunState *run, const char *path);

// "PALETTE:LINE: WHAT", or for a raw file "PALETTE: byte N: WHAT".
bool report_palette_fault(RunState *run, const char *path, const PaletteFault &fault);

// The file holds no block, or FIRST of --blocks lies past its last.
bool report_blocks_past_end(RunState *run, const char *path, int64_t blocks, int64_t first);

// A picture taller than a PNG viewer takes, with the range --blocks could draw at once.
bool report_picture_too_tall(RunState *run, const char *path, int64_t blocks, int64_t columns,
                             int64_t height, int64_t most_rows);

// A PNG that could not be read: not there, no PNG, damaged (the codec's words), or cut off.
bool report_picture_unread(RunState *run, const char *path, const PictureFailure &failure);

// A sheet whose width or height is no multiple of 8.
bool report_sheet_not_of_tiles(RunState *run, const char *path, int32_t width, int32_t height);

// A sheet whose pixels would take more than the memory budget, told before decoding.
bool report_sheet_too_large(RunState *run, const char *path, int32_t width, int32_t height,
                            int64_t need, int64_t budget);

// A pixel that is no index of a tile: an index of 16 or more, or a colour the palette
// does not hold (rgb nullptr for an indexed sheet).
bool report_pixel_fault(RunState *run, const char *path, int64_t x, int64_t y, int64_t tile,
                        int index, const unsigned char *rgb);

// The picture or the blocks could not all be written to standard output.
bool report_picture_output_failure(RunState *run, bool picture, int system_error);
