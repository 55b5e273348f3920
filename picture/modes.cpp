// The rows of --picture and --from-picture in the table of modes.
#include "remap/modes.h"
#include "picture/picture.h"

// clang-format off
const Mode PICTURE_MODE = {
    .word = "--picture=FORMAT",
    .what = "draws a picture",
    .given = [](const RunOptions &options) { return options.picture.text != nullptr; },
    .takes = TAKES_COLUMNS | TAKES_BLOCKS | TAKES_PALETTE,
    .brief = "--picture=FORMAT FILE",
    .brief_goes_on = true,
    .synopsis = "--picture=FORMAT [--columns=N] [--blocks=FIRST-LAST]\n"
                "                  [--palette=FILE] FILE > SHEET.png",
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
    .given = [](const RunOptions &options) { return options.from_picture.text != nullptr; },
    .takes = TAKES_PALETTE,
    .brief = "--from-picture=FORMAT SHEET.png",
    .brief_goes_on = false,
    .synopsis = "--from-picture=FORMAT [--palette=FILE] SHEET.png > FILE",
    .lone_usage = "usage: blockremap --from-picture=FORMAT [--palette=FILE] SHEET.png > FILE\n",
    .opens = ModeOpens::nothing,
    .answers_help = false,
    .strict_stops_it = false,
    .every_warning = false,
    .announces = false,
    .quiet_when_interrupted = false,
    .body = read_picture};
// clang-format on
