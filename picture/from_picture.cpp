// --from-picture: a sheet's tiles back into blocks. The sheet is decoded whole and every
// pixel checked before the first block goes out, so that a refused sheet writes nothing;
// the blocks then go out in large writes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/budget.h"
#include "picture/messages.h"
#include "picture/picture.h"
#include "picture/sheet.h"
#include "picture/steps.h"
#include "platform/picture.h"
#include "platform/signals.h"
#include "tiles/tiles.h"

namespace {

// Blocks gathered for one write to standard output, which is unbuffered.
constexpr size_t OUTPUT_PIECE = size_t{1} << 18;

// Writes the blocks of the checked sheet's first `blocks` cells, row by row of tiles.
bool write_blocks(RunState *run, const TileFormat &format, const PictureFacts &facts,
                  const unsigned char *indices, int64_t blocks) {
  auto *out = static_cast<unsigned char *>(malloc(OUTPUT_PIECE));
  if (out == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  int64_t width = facts.width;
  int64_t columns = width / TILE_SIDE;
  size_t used = 0;
  bool failed = false;
  unsigned char tile[TILE_PIXELS];
  for (int64_t at = 0; at < blocks && !failed; ++at) {
    const unsigned char *corner =
        indices + at / columns * TILE_SIDE * width + at % columns * TILE_SIDE;
    for (int64_t y = 0; y < TILE_SIDE; ++y) {
      memcpy(tile + y * TILE_SIDE, corner + y * width, TILE_SIDE);
    }
    format.to_block(tile, out + used);
    used += TILE_BYTES;
    if (used == OUTPUT_PIECE || at + 1 == blocks) {
      failed = fwrite(out, 1, used, stdout) != used || interrupt_requested();
      used = 0;
    }
  }
  free(out);
  failed = fflush(stdout) != 0 || failed;
  if (interrupt_requested()) {
    return false;
  }
  return !failed || report_picture_output_failure(run, false, system_error_now());
}

// Decodes the sheet within the budget, checks it and writes its blocks.
bool decode_sheet(RunState *run, const char *path, const TileFormat &format, const Palette &palette,
                  PictureReader *reader, const PictureFacts &facts) {
  if (facts.width % TILE_SIDE != 0 || facts.height % TILE_SIDE != 0) {
    return report_sheet_not_of_tiles(run, path, facts.width, facts.height);
  }
  int64_t need = picture_row_bytes(facts) * facts.height;
  int64_t budget = budget_decide(budget_facts_now(need, 0)).total;
  if (need > budget) {
    return report_sheet_too_large(run, path, facts.width, facts.height, need, budget);
  }
  auto *pixels = static_cast<unsigned char *>(malloc(static_cast<size_t>(need)));
  if (pixels == nullptr) {
    return report_out_of_memory(&run->messages);
  }
  char note[32];
  PictureFailure failure{};
  if (!picture_read_pixels(reader, pixels, note, sizeof note, &failure)) {
    free(pixels);
    return report_picture_unread(run, path, failure);
  }
  int64_t blocks = sheet_blocks(facts.width, facts.height, note);
  SheetFault fault{};
  if (!sheet_indices(facts, pixels, blocks, palette, &fault)) {
    free(pixels);
    return report_pixel_fault(run, path, fault.x, fault.y, fault.tile, fault.index,
                              fault.colour ? fault.rgb : nullptr);
  }
  bool written = write_blocks(run, format, facts, pixels, blocks);
  free(pixels);
  return written;
}

}  // namespace

bool read_picture(RunState *run, const char *path) {
  const TileFormat *format = take_tile_format(run, option_value(run->options, FROM_PICTURE_WORD));
  Palette palette{};
  if (format == nullptr || !take_palette(run, option_value(run->options, PALETTE_WORD), &palette) ||
      !refuse_terminal_output(run, false)) {
    return false;
  }
  PictureFacts facts{};
  PictureFailure failure{};
  PictureReader *reader = picture_read_begin(path, BLOCK_COUNT_KEY, &facts, &failure);
  if (reader == nullptr) {
    return report_picture_unread(run, path, failure);
  }
  bool written = decode_sheet(run, path, *format, palette, reader, facts);
  picture_read_end(reader);
  return written;
}
