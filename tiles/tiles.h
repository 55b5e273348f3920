// The tile formats: a 32-byte block as one 8x8 tile of 4 bits a pixel, and back.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t TILE_SIDE = 8;
inline constexpr int32_t TILE_PIXELS = TILE_SIDE * TILE_SIDE;
inline constexpr int32_t TILE_BYTES = 32;
inline constexpr int32_t TILE_COLOURS = 16;  // 4 bits a pixel

// One format: a block's 32 bytes to its 64 pixel indices, row by row from the top, each
// row from the left (x = 0); and back, from indices below TILE_COLOURS.
struct TileFormat {
  const char *name;
  void (*to_pixels)(const unsigned char *block, unsigned char *pixels);
  void (*to_block)(const unsigned char *pixels, unsigned char *block);
};

// Every format, in the order --help names them.
extern const TileFormat TILE_FORMATS[4];

// The format of that name (length bytes, not NUL-terminated); nullptr for none.
const TileFormat *tile_format_named(const char *name, size_t length);
