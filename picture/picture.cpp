// --picture: a file's blocks drawn as tiles. The file is read a row of tiles at a time,
// each row drawn into eight rows of pixels and handed to the codec, so that the picture
// is never held whole.
#include "picture/picture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "picture/messages.h"
#include "picture/steps.h"
#include "platform/file_io.h"
#include "platform/picture.h"
#include "platform/signals.h"
#include "tiles/tiles.h"

namespace {

constexpr int64_t DEFAULT_COLUMNS = 16;
// Tiles a row at most: a sheet 32,768 pixels wide, far past any a tile editor shows, so
// that a wider --columns is taken for the slip it likely is.
constexpr int64_t MOST_COLUMNS = 4096;
// Pixel rows at most: the tallest picture the common PNG viewers and editors open.
constexpr int64_t MOST_ROWS = 65536;

// What the command tail asks to be drawn, and how.
struct Drawing {
  const TileFormat *format;
  int64_t columns;
  int64_t first;  // the first block drawn
  int64_t count;  // blocks drawn; -1 until the file's size is known, for no --blocks
  Palette palette;
};

// A count of decimal digits alone, below limit; -1 for anything else.
int64_t decimal_below(const char *text, int length, int64_t limit) {
  if (length == 0) {
    return -1;
  }
  int64_t value = 0;
  for (int at = 0; at < length; ++at) {
    if (text[at] < '0' || text[at] > '9') {
      return -1;
    }
    value = value * 10 + (text[at] - '0');
    if (value >= limit) {
      return -1;
    }
  }
  return value;
}

bool take_drawing(RunState *run, Drawing *drawing) {
  const RunOptions &options = run->options;
  drawing->format = take_tile_format(run, option_value(options, PICTURE_WORD));
  if (drawing->format == nullptr) {
    return false;
  }
  drawing->columns = DEFAULT_COLUMNS;
  OptionValue columns = option_value(options, COLUMNS_WORD);
  OptionValue blocks = option_value(options, BLOCKS_WORD);
  if (columns.text != nullptr) {
    drawing->columns = decimal_below(columns.text, columns.length, MOST_COLUMNS + 1);
    if (drawing->columns < 1) {
      return report_picture_option(run, PictureOptionFault::columns);
    }
  }
  drawing->first = 0;
  drawing->count = -1;
  if (blocks.text != nullptr) {
    const char *text = blocks.text;
    const auto *dash =
        static_cast<const char *>(memchr(text, '-', static_cast<size_t>(blocks.length)));
    constexpr int64_t LIMIT = int64_t{1} << 58;  // a block number of any file there is
    int64_t first =
        dash == nullptr ? -1 : decimal_below(text, static_cast<int>(dash - text), LIMIT);
    int64_t last =
        dash == nullptr
            ? -1
            : decimal_below(dash + 1, blocks.length - static_cast<int>(dash + 1 - text), LIMIT);
    if (first < 0 || last < first) {
      return report_picture_option(run, PictureOptionFault::blocks);
    }
    drawing->first = first;
    drawing->count = last - first + 1;
  }
  return take_palette(run, option_value(options, PALETTE_WORD), &drawing->palette);
}

// The rows of tiles the drawing takes, the last perhaps not full.
int64_t tile_rows(const Drawing &drawing) {
  return drawing.columns > 0 ? (drawing.count + drawing.columns - 1) / drawing.columns : 0;
}

// The blocks the file holds, a short last one counted, and the range to draw within them.
bool fit_to_file(RunState *run, const char *path, int64_t size, Drawing *drawing) {
  int64_t blocks = (size + TILE_BYTES - 1) / TILE_BYTES;
  if (drawing->first >= blocks) {
    return report_blocks_past_end(run, path, blocks, drawing->first);
  }
  int64_t left = blocks - drawing->first;
  drawing->count = drawing->count < 0 || drawing->count > left ? left : drawing->count;
  int64_t rows = tile_rows(*drawing);
  if (rows * TILE_SIDE > MOST_ROWS) {
    return report_picture_too_tall(run, path, drawing->count, drawing->columns, rows * TILE_SIDE,
                                   MOST_ROWS);
  }
  return true;
}

// A row of tiles, read from the file and drawn into pixel rows, then handed on.
struct TileRow {
  unsigned char *blocks;  // columns blocks as the file holds them
  unsigned char *pixels;  // TILE_SIDE rows of columns * TILE_SIDE pixels
};

// Draws the blocks from first on, count of them; false at a failed read or write.
bool draw_rows(NativeFile file, const Drawing &drawing, int64_t size, PictureWriter *writer,
               TileRow row, int *read_error) {
  int64_t columns = drawing.columns;
  int64_t width = columns * TILE_SIDE;
  int64_t rows = tile_rows(drawing);
  for (int64_t tile_row = 0; tile_row < rows; ++tile_row) {
    if (interrupt_requested()) {
      return false;
    }
    int64_t first = drawing.first + tile_row * columns;
    int64_t in_row = std::min<int64_t>(columns, drawing.count - tile_row * columns);
    int64_t wanted = std::min<int64_t>(in_row * TILE_BYTES, size - first * TILE_BYTES);
    if (pread_full(file, row.blocks, wanted, first * TILE_BYTES) != wanted) {
      *read_error = system_error_now();
      return false;
    }
    // A short last block reads as a run reads it: its bytes, then 0xFF.
    memset(row.blocks + wanted, 0xFF, static_cast<size_t>(in_row * TILE_BYTES - wanted));
    memset(row.pixels, 0, static_cast<size_t>(width * TILE_SIDE));
    unsigned char tile[TILE_PIXELS];
    for (int64_t column = 0; column < in_row; ++column) {
      drawing.format->to_pixels(row.blocks + column * TILE_BYTES, tile);
      for (int64_t y = 0; y < TILE_SIDE; ++y) {
        memcpy(row.pixels + y * width + column * TILE_SIDE, tile + y * TILE_SIDE, TILE_SIDE);
      }
    }
    for (int y = 0; y < TILE_SIDE; ++y) {
      if (!picture_write_row(writer, row.pixels + y * width)) {
        return false;
      }
    }
  }
  return true;
}

bool write_picture(RunState *run, const char *path, NativeFile file, int64_t size,
                   const Drawing &drawing) {
  if (drawing.columns < 1 || drawing.count < 1) {
    return false;  // take_drawing and fit_to_file leave neither below 1
  }
  int64_t width = drawing.columns * TILE_SIDE;
  int64_t rows = tile_rows(drawing);
  TileRow row = {
      .blocks =
          static_cast<unsigned char *>(malloc(static_cast<size_t>(drawing.columns * TILE_BYTES))),
      .pixels = static_cast<unsigned char *>(malloc(static_cast<size_t>(width * TILE_SIDE)))};
  char note[24];
  snprintf(note, sizeof note, "%lld", static_cast<long long>(drawing.count));
  PictureLayout layout = {.width = static_cast<int32_t>(width),
                          .height = static_cast<int32_t>(rows * TILE_SIDE),
                          .palette = drawing.palette.rgb,
                          .colours = drawing.palette.colours,
                          .note_key = BLOCK_COUNT_KEY,
                          .note_text = note};
  PictureFailure failure{};
  PictureWriter *writer = row.blocks != nullptr && row.pixels != nullptr
                              ? picture_write_begin(layout, &failure)
                              : nullptr;
  if (writer == nullptr) {
    free(row.blocks);
    free(row.pixels);
    return failure.out_of_memory || row.pixels == nullptr || row.blocks == nullptr
               ? report_out_of_memory(&run->messages)
               : report_picture_output_failure(run, true, failure.system_error);
  }
  int read_error = 0;
  bool drawn = draw_rows(file, drawing, size, writer, row, &read_error);
  free(row.blocks);
  free(row.pixels);
  bool written = picture_write_end(writer, &failure);
  if (interrupt_requested()) {
    return false;
  }
  if (!drawn && failure.system_error == 0 && read_error != 0) {
    return report_file_failure(run, path, false, read_error);
  }
  return (drawn && written) || report_picture_output_failure(run, true, failure.system_error);
}

}  // namespace

bool draw_picture(RunState *run, const char *path) {
  Drawing drawing{};
  if (!take_drawing(run, &drawing) || !refuse_terminal_output(run, true)) {
    return false;
  }
  OpenFailure refusal{};
  NativeFile file =
      open_checked(path, OpenMode::read_now,
                   kind_bit(FileKind::regular) | kind_bit(FileKind::block_device), &refusal);
  if (file == NO_FILE) {
    return refusal.system_error != 0 ? report_file_failure(run, path, true, refusal.system_error)
                                     : report_unsized_file(run, path);
  }
  int64_t size = readable_size(file);
  bool drawn =
      fit_to_file(run, path, size, &drawing) && write_picture(run, path, file, size, drawing);
  close_file(file);
  return drawn;
}
