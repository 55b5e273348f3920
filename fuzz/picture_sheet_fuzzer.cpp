// The checks --from-picture makes of a sheet, over arbitrary files read as PNG: the codec
// fails cleanly or gives a picture, whose cells that are blocks (by its text chunk or
// all of them) are no more than it has, and whose pixels either all become indices of a
// tile, each the pixel's own for an indexed sheet, or the first that cannot is told with
// its place, its cell, and what it holds.
// Input: the bytes of the file.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "picture/palette.h"
#include "picture/sheet.h"
#include "platform/picture.h"

namespace {

// Pixels decoded at most: the fuzzer's stand-in for the memory budget.
constexpr int64_t MOST_BYTES = int64_t{16} << 20;

// The index the pixel at (x, y) of the decoded sheet stands for; -1 for a colour in no
// palette entry.
int index_at(const PictureFacts &facts, const std::vector<unsigned char> &pixels,
             const Palette &palette, int64_t x, int64_t y) {
  if (facts.indexed) {
    return pixels[static_cast<size_t>(y * facts.width + x)];
  }
  const unsigned char *rgb = pixels.data() + 3 * (y * facts.width + x);
  for (int64_t entry = 0; entry < palette.colours; ++entry) {
    if (memcmp(palette.rgb + 3 * entry, rgb, 3) == 0) {
      return static_cast<int>(entry);
    }
  }
  return -1;
}

void check_sheet(const std::string &path) {
  PictureFacts facts{};
  PictureFailure failure{};
  PictureReader *reader = picture_read_begin(path.c_str(), "blockremap blocks", &facts, &failure);
  if (reader == nullptr) {
    require(memchr(failure.reason, '\0', sizeof failure.reason) != nullptr,
            "the codec's words end within their buffer");
    return;
  }
  require(facts.width > 0 && facts.height > 0, "a picture has pixels");
  int64_t need = picture_row_bytes(facts) * facts.height;
  if (facts.width % 8 != 0 || facts.height % 8 != 0 || need > MOST_BYTES) {
    picture_read_end(reader);
    return;
  }
  std::vector<unsigned char> pixels(static_cast<size_t>(need));
  char note[32];
  bool read = picture_read_pixels(reader, pixels.data(), note, sizeof note, &failure);
  picture_read_end(reader);
  if (!read) {
    return;
  }
  require(memchr(note, '\0', sizeof note) != nullptr, "the note ends within its buffer");
  int64_t columns = facts.width / 8;
  int64_t cells = columns * (facts.height / 8);
  int64_t blocks = sheet_blocks(facts.width, facts.height, note);
  require(blocks >= 0 && blocks <= cells, "the blocks are cells of the sheet");
  Palette palette = grey_palette();
  std::vector<unsigned char> decoded = pixels;
  SheetFault fault{};
  bool indices = sheet_indices(facts, pixels.data(), blocks, palette, &fault);
  if (!indices) {
    require(fault.x >= 0 && fault.x < facts.width && fault.y >= 0 && fault.y < facts.height,
            "the pixel at fault is in the sheet");
    require(fault.tile == fault.y / 8 * columns + fault.x / 8 && fault.tile < blocks,
            "the pixel at fault lies in the cell of a block");
    int index = index_at(facts, decoded, palette, fault.x, fault.y);
    require(index == fault.index && (index < 0 || index >= 16),
            "the pixel at fault is no index of a tile");
    require(fault.colour == (index < 0), "a colour is at fault when the palette lacks it");
    return;
  }
  for (int64_t cell = 0; cell < blocks; ++cell) {
    for (int64_t y = cell / columns * 8; y < cell / columns * 8 + 8; ++y) {
      for (int64_t x = cell % columns * 8; x < cell % columns * 8 + 8; ++x) {
        int index = index_at(facts, decoded, palette, x, y);
        require(index >= 0 && index < 16, "every pixel of a block is an index of a tile");
        require(pixels[static_cast<size_t>(y * facts.width + x)] == index,
                "each pixel becomes its own index");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check_sheet(write_script_file(std::string_view(reinterpret_cast<const char *>(data), size)));
  return 0;
}
