// The picture modes' messages.
#include "picture/messages.h"

#include <cinttypes>
#include <cstdio>

#include "platform/file_io.h"

namespace {

// A name as standard error shows it, in a message's own buffer (QUOTED_NAME_SIZE bytes).
const char *shown(RunState *run, const char *name, char *buffer) {
  return shown_on_error(&run->messages, name, buffer);
}

// Clears the status line away and counts the fault, as every message of a fault does.
void begin_fault(RunState *run) {
  // The status line goes before any text is printed, so that the message does not run on from it.
  erase_status_line(run->messages.status_line);
  // Each call counts one fault, so a reporter that calls this and then hands on to another such
  // reporter has to take its own count back.
  run->messages.faults++;
}

}  // namespace

// The false it returns lets a caller report and refuse in one return statement. A value without a
// case here would be counted but print nothing.
bool report_picture_option(RunState *run, PictureOptionFault fault) {
  begin_fault(run);
  switch (fault) {
    case PictureOptionFault::format:
      fputs("blockremap: --picture=FORMAT and --from-picture=FORMAT take snes, sms, gba or md\n",
            stderr);
      break;
    case PictureOptionFault::columns:
      fputs("blockremap: --columns=N takes a count of tiles a row from 1 to 4096\n", stderr);
      break;
    case PictureOptionFault::blocks:
      fputs(
          "blockremap: --blocks=FIRST-LAST takes two block numbers, FIRST no larger than "
          "LAST: --blocks=0-511\n",
          stderr);
      break;
    case PictureOptionFault::palette_name:
      fputs("blockremap: --palette=FILE takes the name of a palette file\n", stderr);
      break;
  }
  return false;
}

// picture tells what standard output would have received: true for a PNG, false for raw blocks. It
// changes only the advice printed.
bool report_output_is_terminal(RunState *run, bool picture) {
  begin_fault(run);
  fputs(picture
            ? "blockremap: standard output is a terminal; send the picture to a file: > sheet.png\n"
            : "blockremap: standard output is a terminal; send the blocks to a file: > tiles.bin\n",
        stderr);
  return false;
}

// The error code comes in as an argument, so nothing begin_fault does on the way can change the
// reason that is printed. opening picks between "open" and "read" in the first line.
bool report_file_failure(RunState *run, const char *path, bool opening, int system_error) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  char reason[512];
  system_error_text(system_error, reason, sizeof reason);
  fprintf(stderr, "Can't %s file %s\n  %s\n", opening ? "open" : "read",
          shown(run, path, path_shown), reason);
  return false;
}

bool report_unsized_file(RunState *run, const char *path) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  fprintf(stderr,
          "Can't open file %s\n  no regular file: a picture's height is set by the file's size, "
          "which only a regular file or a disk tells\n",
          shown(run, path, path_shown));
  return false;
}

bool report_palette_fault(RunState *run, const char *path, const PaletteFault &fault) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  if (fault.line > 0) {
    fprintf(stderr, "%s:%" PRId64 ": %s\n", shown(run, path, path_shown), fault.line, fault.what);
  } else {
    fprintf(stderr, "%s: byte %" PRId64 ": %s\n", shown(run, path, path_shown), fault.offset,
            fault.what);
  }
  return false;
}

bool report_blocks_past_end(RunState *run, const char *path, int64_t blocks, int64_t first) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  // An empty file needs its own wording, since the other branch would name its last block as -1.
  // With 512 blocks and first 600, that branch says "0 to 511" and "at 600".
  if (blocks == 0) {
    fprintf(stderr, "%s: the file is empty: it holds no block to draw\n",
            shown(run, path, path_shown));
  } else {
    fprintf(stderr,
            "%s: holds blocks 0 to %" PRId64 "; --blocks starts past them, at %" PRId64 "\n",
            shown(run, path, path_shown), blocks - 1, first);
  }
  return false;
}

bool report_picture_too_tall(RunState *run, const char *path, int64_t blocks, int64_t columns,
                             int64_t height, int64_t most_rows) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  // Dividing first drops rows that do not fill a whole tile. With most_rows 1001 and 16 columns
  // this gives 125 * 16 = 2000 blocks, shown as 0-1999; multiplying first would give 2002, which
  // does not fit.
  int64_t most_blocks = most_rows / 8 * columns;
  fprintf(stderr,
          "%s: %" PRId64 " blocks at %" PRId64 " tiles a row make a picture %" PRId64
          " pixels tall, more than the %" PRId64
          " a PNG viewer takes\n"
          "  draw it in pieces of at most %" PRId64 " blocks: --blocks=0-%" PRId64
          ", or more tiles a row with --columns=N\n",
          shown(run, path, path_shown), blocks, columns, height, most_rows, most_blocks,
          most_blocks - 1);
  return false;
}

// The causes are tested in a fixed order and the first that holds decides the message: memory, not
// a PNG, a system error, then damage inside the PNG.
bool report_picture_unread(RunState *run, const char *path, const PictureFailure &failure) {
  char path_shown[QUOTED_NAME_SIZE];
  if (failure.out_of_memory) {
    run->messages.faults++;
    return report_out_of_memory(&run->messages);
  }
  begin_fault(run);
  if (failure.not_png) {
    fprintf(stderr, "%s: no PNG file: it does not start as a PNG does\n",
            shown(run, path, path_shown));
  } else if (failure.system_error != 0) {
    // report_file_failure calls begin_fault again, so without this step one fault would count as
    // two: from 0 the count goes 1, 0, 1.
    run->messages.faults--;  // counted by the message it hands on to
    // An empty reason is taken as a failure to open, any other as a failure to read. The reason's
    // own text is not printed here, only the system's.
    return report_file_failure(run, path, failure.reason[0] == '\0', failure.system_error);
  } else {
    fprintf(stderr, "%s: a damaged PNG: %s\n", shown(run, path, path_shown), failure.reason);
  }
  return false;
}

bool report_sheet_not_of_tiles(RunState *run, const char *path, int32_t width, int32_t height) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  fprintf(stderr,
          "%s: %" PRId32 " by %" PRId32
          " pixels, which is no sheet of 8x8 tiles: its width and "
          "height are multiples of 8\n",
          shown(run, path, path_shown), width, height);
  return false;
}

bool report_sheet_too_large(RunState *run, const char *path, int32_t width, int32_t height,
                            int64_t need, int64_t budget) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  // The need is rounded up to whole MiB and the budget down, so a need above the budget also
  // prints as the larger number. One byte over 100 MiB shows as 101 against 100.
  fprintf(stderr,
          "%s: %" PRId32 " by %" PRId32 " pixels take %" PRId64
          " MiB to decode, more than the memory budget of %" PRId64 " MiB\n",
          shown(run, path, path_shown), width, height, (need + (1 << 20) - 1) >> 20, budget >> 20);
  return false;
}

bool report_pixel_fault(RunState *run, const char *path, int64_t x, int64_t y, int64_t tile,
                        int index, const unsigned char *rgb) {
  char path_shown[QUOTED_NAME_SIZE];
  begin_fault(run);
  // A null rgb selects the index message, and index is used only there. Otherwise rgb must point
  // to three bytes, red first: 255, 128, 0 prints as #FF8000.
  if (rgb != nullptr) {
    fprintf(stderr,
            "%s: pixel (%" PRId64 ", %" PRId64 ") in tile %" PRId64
            " has colour #%02X%02X%02X, which the palette does not hold\n",
            shown(run, path, path_shown), x, y, tile, rgb[0], rgb[1], rgb[2]);
  } else {
    fprintf(stderr,
            "%s: pixel (%" PRId64 ", %" PRId64 ") in tile %" PRId64
            " has index %d; a tile of 4 bits a pixel takes 0 to 15\n",
            shown(run, path, path_shown), x, y, tile, index);
  }
  return false;
}

// There is no path to quote, as the output is always standard output; picture only chooses the
// noun. write_blocks passes false for its blocks.
bool report_picture_output_failure(RunState *run, bool picture, int system_error) {
  begin_fault(run);
  char reason[512];
  system_error_text(system_error, reason, sizeof reason);
  fprintf(stderr, "Can't write the %s to standard output\n  standard output: %s\n",
          picture ? "picture" : "blocks", reason);
  return false;
}
