// The steps the picture modes share.
#include "picture/steps.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "picture/messages.h"
#include "platform/file_io.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"

namespace {

// A palette file is at most 256 lines of three numbers and a few lines more: a file
// larger than this is no palette, and is not read whole.
constexpr int64_t LARGEST_PALETTE_FILE = int64_t{64} << 10;

}  // namespace

const TileFormat *take_tile_format(RunState *run, const OptionValue &value) {
  const TileFormat *format = tile_format_named(value.text, static_cast<size_t>(value.length));
  if (format == nullptr) {
    report_picture_option(run, PictureOptionFault::format);
  }
  return format;
}

bool take_palette(RunState *run, const OptionValue &value, Palette *palette) {
  if (value.text == nullptr) {
    *palette = grey_palette();
    return true;
  }
  if (value.length == 0 || value.length >= TEXT_BUFFER_SIZE) {
    return report_picture_option(run, PictureOptionFault::palette_name);
  }
  char *path = run->source_name;  // the palette is the mode's other file
  memcpy(path, value.text, static_cast<size_t>(value.length));
  path[value.length] = '\0';
  NativeFile file = open_file(path, OpenMode::read_now);
  if (file == NO_FILE) {
    return report_file_failure(run, path, true, system_error_now());
  }
  auto *bytes = new (std::nothrow) unsigned char[LARGEST_PALETTE_FILE + 1];
  if (bytes == nullptr) {
    close_file(file);
    return report_out_of_memory(&run->messages);
  }
  int64_t length = 0;
  int64_t got = 0;
  while (length <= LARGEST_PALETTE_FILE &&
         (got = read_next(file, bytes + length, LARGEST_PALETTE_FILE + 1 - length)) > 0) {
    length += got;
  }
  int reason = got < 0 ? system_error_now() : 0;
  close_file(file);
  if (got < 0) {
    delete[] bytes;
    return report_file_failure(run, path, false, reason);
  }
  PaletteFault fault{};
  bool taken = palette_from_bytes(bytes, length, palette, &fault);
  delete[] bytes;
  return taken || report_palette_fault(run, path, fault);
}

bool refuse_terminal_output(RunState *run, bool picture) {
  return !standard_output_is_terminal() || report_output_is_terminal(run, picture);
}
