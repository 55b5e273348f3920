// What --from-picture checks of a decoded sheet before a byte goes out: its size in
// tiles, the cells that are blocks, and that every pixel of them is an index of a tile.
// Pure code, no I/O, so that the fuzzer reaches it as the mode does.
#pragma once

#include <cstdint>

#include "picture/palette.h"
#include "platform/picture.h"

// A pixel that is no index of a tile, where it is and what it holds.
struct SheetFault {
  int64_t x;
  int64_t y;
  int64_t tile;  // the cell it lies in, row by row
  int index;     // its index, or for a colour the palette's entry that holds it
  bool colour;   // the colour (rgb) is in no palette entry
  unsigned char rgb[3];
};

// The cells of a sheet of width by height pixels (multiples of 8) that are blocks: the
// count that its text chunk recorded (note), where that is a decimal number no larger
// than the cells, else every cell.
int64_t sheet_blocks(int32_t width, int32_t height, const char *note);

// Turns the decoded pixels (picture_row_bytes a row) into one index a byte, width a row,
// in place; each of the first `blocks` cells' pixels must be an index below 16, found
// for a grey or RGB sheet as the first palette entry of its colour. False, with the
// first pixel in the picture's order that is not, into *fault.
bool sheet_indices(const PictureFacts &facts, unsigned char *pixels, int64_t blocks,
                   const Palette &palette, SheetFault *fault);
