// The steps that --picture and --from-picture take alike, each reporting its own failure.
#pragma once

#include <cstdint>

#include "picture/palette.h"
#include "remap/run_state.h"
#include "tiles/tiles.h"

// The text chunk in which a sheet records how many of its cells are blocks.
inline constexpr char BLOCK_COUNT_KEY[] = "blockremap blocks";

// The format the option's value names; nullptr, reported, for none.
const TileFormat *take_tile_format(RunState *run, const OptionValue &value);

// The palette of --palette=FILE, or the greys without it. False, reported, for a file
// that cannot be read or is no palette.
bool take_palette(RunState *run, const OptionValue &value, Palette *palette);

// False, reported, when standard output is a terminal.
bool refuse_terminal_output(RunState *run, bool picture);
