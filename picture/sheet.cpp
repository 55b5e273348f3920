// The checks of a decoded sheet.
#include "picture/sheet.h"

#include <algorithm>

#include "tiles/tiles.h"

// Works out how many cells of a decoded sheet are blocks, then checks the pixels of those cells
// and packs them to one tile index a byte. The count limits sheet_indices, which never looks at
// the cells past it. Colours of a sheet that is not indexed go through a ColourFinder made for
// that one call. The first bad pixel ends the work, with the pixels before it already rewritten.
int64_t sheet_blocks(int32_t width, int32_t height, const char *note) {
  int64_t cells = int64_t{width / TILE_SIDE} * (height / TILE_SIDE);
  int64_t count = 0;
  const char *at = note;
  for (; *at >= '0' && *at <= '9' && count <= cells; ++at) {
    count = count * 10 + (*at - '0');
  }
  return at == note || *at != '\0' || count > cells ? cells : count;
}

namespace {

// The first palette entry of the colour at rgb, or -1; the last colour found is kept,
// as neighbouring pixels are mostly alike.
struct ColourFinder {
  const Palette &palette;
  unsigned last_colour;
  int last_index;

  int find(const unsigned char *rgb) {
    unsigned colour = unsigned{rgb[0]} << 16 | unsigned{rgb[1]} << 8 | rgb[2];
    // last_index is -1 until a colour is found, so the initial last_colour of 0 does not pass for
    // black.
    if (last_index >= 0 && colour == last_colour) {
      return last_index;
    }
    for (int64_t entry = 0; entry < palette.colours; ++entry) {
      const unsigned char *known = palette.rgb + 3 * entry;
      if (known[0] == rgb[0] && known[1] == rgb[1] && known[2] == rgb[2]) {
        last_colour = colour;
        last_index = static_cast<int>(entry);
        return last_index;
      }
    }
    return -1;
  }
};

}  // namespace

bool sheet_indices(const PictureFacts &facts, unsigned char *pixels, int64_t blocks,
                   const Palette &palette, SheetFault *fault) {
  int64_t width = facts.width;
  int64_t columns = width / TILE_SIDE;
  ColourFinder finder = {.palette = palette, .last_colour = 0, .last_index = -1};
  for (int64_t y = 0; y < facts.height; ++y) {
    // With 16 columns and 20 blocks, the second row of tiles starts at cell 16 and has 4 cells, 32
    // pixels, to check.
    int64_t first_tile = y / TILE_SIDE * columns;
    if (first_tile >= blocks) {
      break;
    }
    // The pixels of this row that lie in block cells.
    int64_t used = std::min(width, (blocks - first_tile) * TILE_SIDE);
    // Writing in place is sound as a pixel's index goes to byte y * width + x, never past its
    // colour at three times that offset, so no unread colour is overwritten.
    unsigned char *row = pixels + y * width;
    const unsigned char *colours = pixels + y * width * 3;
    for (int64_t x = 0; x < used; ++x) {
      int index = facts.indexed ? row[x] : finder.find(colours + 3 * x);
      if (index < 0 || index >= TILE_COLOURS) {
        *fault = {.x = x,
                  .y = y,
                  .tile = first_tile + x / TILE_SIDE,
                  .index = index,
                  .colour = index < 0,
                  .rgb = {}};
        if (!facts.indexed) {
          fault->rgb[0] = colours[3 * x];
          fault->rgb[1] = colours[3 * x + 1];
          fault->rgb[2] = colours[3 * x + 2];
        }
        return false;
      }
      row[x] = static_cast<unsigned char>(index);
    }
  }
  return true;
}
