// The rows of --picture and --from-picture in the table of modes, and their value words.
#include "remap/modes.h"
#include "picture/picture.h"

// Static tables that describe the two picture modes to the rest of the program: the option words,
// the values that go with each mode, the usage texts and the function that does the work. A Mode
// reaches its own word through asked_by, its further words through values, and its work through
// body. draw_picture later passes these same ValueWord objects to option_value to fetch what was
// typed. The include of picture.h must stay, as its extern declarations give these constants
// external linkage; a const at namespace scope is otherwise private to its file.
const ValueWord PICTURE_WORD = {
    .typed = "--picture=", .word = "--picture=FORMAT", .what = "draws a picture"};
const ValueWord FROM_PICTURE_WORD = {.typed = "--from-picture=",
                                     .word = "--from-picture=FORMAT",
                                     .what = "makes blocks of a picture"};
// draw_picture takes 1 to 4096 here and uses 16 when the option is absent. The help text below
// repeats both numbers as plain words, so a change to the limits in picture.cpp must be made there
// too.
const ValueWord COLUMNS_WORD = {
    .typed = "--columns=", .word = "--columns=N", .what = "shapes a picture"};
// Blocks count from 0 and both ends are drawn: 16-31 draws 16 blocks. A LAST past the end of the
// file is cut back to it, but a FIRST past the end is refused.
const ValueWord BLOCKS_WORD = {
    .typed = "--blocks=", .word = "--blocks=FIRST-LAST", .what = "picks the blocks of a picture"};
const ValueWord PALETTE_WORD = {
    .typed = "--palette=", .word = "--palette=FILE", .what = "colours a picture"};

namespace {

// The value words that go with each mode, in the order a message names them.
const ValueWord *const PICTURE_VALUES[] = {&COLUMNS_WORD, &BLOCKS_WORD, &PALETTE_WORD};
// value_count in the Mode must equal the length of this array, since a bare pointer carries no
// length.
const ValueWord *const FROM_PICTURE_VALUES[] = {&PALETTE_WORD};

}  // namespace

// clang-format off
const Mode PICTURE_MODE = {
    .word = "--picture=FORMAT",
    .what = "draws a picture",
    .given = nullptr,
    .asked_by = &PICTURE_WORD,
    .takes = 0,
    .values = PICTURE_VALUES,
    .value_count = 3,
    .brief = "--picture=FORMAT FILE",
    .brief_goes_on = true,
    .synopsis = "--picture=FORMAT [--columns=N] [--blocks=FIRST-LAST]\n"
                "                  [--palette=FILE] FILE > SHEET.png",
    .help = "  --picture=FORMAT  draw every block of FILE as an 8x8 tile of 4 bits a pixel\n"
            "               in an indexed PNG, 16 tiles a row; FORMAT is snes (also PC\n"
            "               Engine), sms (also Game Gear, WonderSwan Color), gba (also DS)\n"
            "               or md (Mega Drive)\n"
            "  --columns=N  tiles a row of the picture (1 to 4096)\n"
            "  --blocks=FIRST-LAST  draw only blocks FIRST to LAST\n"
            "  --palette=FILE  the picture's colours: a JASC-PAL file, or 16 or 256 RGB\n"
            "               triples; by default 16 greys\n",
    .lone_usage = "usage: blockremap --picture=FORMAT [--columns=N] [--blocks=FIRST-LAST] "
                  "[--palette=FILE] FILE > SHEET.png\n",
    .opens = ModeOpens::nothing,
    .answers_help = false,
    .strict_stops_it = false,
    .every_warning = false,
    .announces = false,
    .quiet_when_interrupted = false,
    .body = draw_picture};

const Mode FROM_PICTURE_MODE = {
    .word = "--from-picture=FORMAT",
    .what = "makes blocks of a picture",
    .given = nullptr,
    .asked_by = &FROM_PICTURE_WORD,
    .takes = 0,
    .values = FROM_PICTURE_VALUES,
    .value_count = 1,
    .brief = "--from-picture=FORMAT SHEET.png",
    .brief_goes_on = false,
    .synopsis = "--from-picture=FORMAT [--palette=FILE] SHEET.png > FILE",
    .help = "  --from-picture=FORMAT  the 8x8 tiles of a PNG back into blocks: an indexed\n"
            "               PNG's indices, a grey or RGB one's colours found in the palette\n",
    .lone_usage = "usage: blockremap --from-picture=FORMAT [--palette=FILE] SHEET.png > FILE\n",
    .opens = ModeOpens::nothing,
    .answers_help = false,
    .strict_stops_it = false,
    .every_warning = false,
    .announces = false,
    .quiet_when_interrupted = false,
    .body = read_picture};
// clang-format on
