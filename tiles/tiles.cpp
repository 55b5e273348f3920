// The formats as their hardware lays them out; x = 0 is the left pixel of a row, and t
// the block's 32 bytes.
#include "tiles/tiles.h"

#include <cstring>

namespace {

// Planar: bit k of pixel (x, y) is bit 7-x of the byte of row y's plane k, which
// PLANE_AT says where it is.
template <int (*PLANE_AT)(int y, int plane)>
void planar_to_pixels(const unsigned char *block, unsigned char *pixels) {
  for (int y = 0; y < TILE_SIDE; ++y) {
    for (int x = 0; x < TILE_SIDE; ++x) {
      unsigned value = 0;
      for (int plane = 0; plane < 4; ++plane) {
        value |= ((block[PLANE_AT(y, plane)] >> (7 - x)) & 1U) << plane;
      }
      pixels[y * TILE_SIDE + x] = static_cast<unsigned char>(value);
    }
  }
}

template <int (*PLANE_AT)(int y, int plane)>
void planar_to_block(const unsigned char *pixels, unsigned char *block) {
  memset(block, 0, TILE_BYTES);
  for (int y = 0; y < TILE_SIDE; ++y) {
    for (int x = 0; x < TILE_SIDE; ++x) {
      unsigned value = pixels[y * TILE_SIDE + x];
      for (int plane = 0; plane < 4; ++plane) {
        block[PLANE_AT(y, plane)] |= static_cast<unsigned char>(((value >> plane) & 1U) << (7 - x));
      }
    }
  }
}

// Planes interleaved in pairs (SNES, PC Engine): bit 0 of pixel (x, y) in t[2y], bit 1 in
// t[2y+1], bit 2 in t[16+2y], bit 3 in t[17+2y].
int snes_plane_at(int y, int plane) { return (plane >> 1) * 16 + 2 * y + (plane & 1); }

// A row's four planes together (Master System, Game Gear, WonderSwan Color): bit k in
// t[4y+k].
int sms_plane_at(int y, int plane) { return 4 * y + plane; }

// Packed, two pixels a byte, t[4y + x/2]: the left one in the low half (Game Boy
// Advance, DS) or in the high half (Mega Drive).
template <unsigned LEFT_SHIFT>
void packed_to_pixels(const unsigned char *block, unsigned char *pixels) {
  constexpr unsigned RIGHT_SHIFT = 4 - LEFT_SHIFT;
  for (int64_t at = 0; at < TILE_BYTES; ++at) {
    pixels[2 * at] = static_cast<unsigned char>((block[at] >> LEFT_SHIFT) & 0x0FU);
    pixels[2 * at + 1] = static_cast<unsigned char>((block[at] >> RIGHT_SHIFT) & 0x0FU);
  }
}

template <unsigned LEFT_SHIFT>
void packed_to_block(const unsigned char *pixels, unsigned char *block) {
  constexpr unsigned RIGHT_SHIFT = 4 - LEFT_SHIFT;
  for (int64_t at = 0; at < TILE_BYTES; ++at) {
    block[at] = static_cast<unsigned char>((pixels[2 * at] << LEFT_SHIFT) |
                                           (pixels[2 * at + 1] << RIGHT_SHIFT));
  }
}

}  // namespace

const TileFormat TILE_FORMATS[4] = {
    {"snes", planar_to_pixels<snes_plane_at>, planar_to_block<snes_plane_at>},
    {"sms", planar_to_pixels<sms_plane_at>, planar_to_block<sms_plane_at>},
    {"gba", packed_to_pixels<0>, packed_to_block<0>},
    {"md", packed_to_pixels<4>, packed_to_block<4>},
};

const TileFormat *tile_format_named(const char *name, size_t length) {
  for (const TileFormat &format : TILE_FORMATS) {
    if (strlen(format.name) == length && memcmp(format.name, name, length) == 0) {
      return &format;
    }
  }
  return nullptr;
}
