// Palette files as the tile editors write them.
#include "picture/palette.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the bytes of a palette file into a Palette, or into a PaletteFault that says where and why
// it failed. palette_from_bytes clears both results, then picks the reader: bytes that begin with
// this signature go to from_jasc, the rest must be raw triples of an exact size. from_jasc draws
// lines one after another from a shared Lines cursor, whose running number also places the faults,
// and parses them with read_numbers.
constexpr char JASC_SIGNATURE[] = "JASC-PAL";

// A JASC-PAL text read a line at a time.
struct Lines {
  const unsigned char *at;
  const unsigned char *end;
  int64_t number;  // the line last taken, from 1
};

// The next line without its end (LF, or CR LF); false past the last.
bool next_line(Lines *lines, const unsigned char **start, int64_t *length) {
  if (lines->at >= lines->end) {
    return false;
  }
  *start = lines->at;
  const auto *stop = static_cast<const unsigned char *>(
      memchr(lines->at, '\n', static_cast<size_t>(lines->end - lines->at)));
  // The last line may lack its LF and then ends with the bytes. A final LF leaves at equal to end,
  // so it adds no empty line after it.
  const unsigned char *line_end = stop != nullptr ? stop : lines->end;
  lines->at = stop != nullptr ? stop + 1 : lines->end;
  // One CR before the end is dropped; the length check keeps line_end[-1] from reaching back
  // before an empty line.
  if (line_end > *start && line_end[-1] == '\r') {
    --line_end;
  }
  *length = line_end - *start;
  lines->number++;
  return true;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t'; }

// The numbers of a line, each 0 to most, separated by spaces or tabs: up to `room` of
// them into values; their count, or -1 for a line that holds something else.
int read_numbers(const unsigned char *text, int64_t length, int most, int *values, int room) {
  int count = 0;
  int64_t at = 0;
  while (true) {
    while (at < length && is_space(text[at])) {
      ++at;
    }
    if (at == length) {
      return count;
    }
    int value = 0;
    int64_t digits = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      // Once past most the value stops growing, so a long run of digits cannot overflow: with most
      // 255, 99999 goes 9, 99, 999 and stays there to be refused below.
      value = value > most ? value : value * 10 + (text[at] - '0');
    }
    // A number must have a digit, be in range, end at a space or the line's end, and still find
    // room; a fourth number on a colour line fails here.
    if (digits == 0 || value > most || (at < length && !is_space(text[at])) || count == room) {
      return -1;
    }
    values[count++] = value;
  }
}

// Returns false so that a caller can end with it. The line is 1 or more, which tells this fault
// from a raw file's.
bool fault_at_line(PaletteFault *fault, int64_t line, const char *what) {
  fault->line = line;
  fault->offset = 0;
  snprintf(fault->what, sizeof fault->what, "%s", what);
  return false;
}

bool from_jasc(const unsigned char *bytes, int64_t length, Palette *palette, PaletteFault *fault) {
  Lines lines = {.at = bytes, .end = bytes + length, .number = 0};
  const unsigned char *text = nullptr;
  int64_t size = 0;
  next_line(&lines, &text, &size);  // JASC-PAL, checked by the caller
  // The caller compared just the first eight bytes, so a longer first line such as JASC-PAL2 is
  // caught here.
  if (size != static_cast<int64_t>(sizeof JASC_SIGNATURE - 1)) {
    return fault_at_line(fault, 1, "a JASC-PAL file starts with the line JASC-PAL alone");
  }
  if (!next_line(&lines, &text, &size) || size != 4 || memcmp(text, "0100", 4) != 0) {
    return fault_at_line(fault, 2, "a JASC-PAL file's second line is its version, 0100");
  }
  int count = 0;
  if (!next_line(&lines, &text, &size) || read_numbers(text, size, 999, &count, 1) != 1 ||
      (count != 16 && count != 256)) {
    return fault_at_line(fault, 3, "the count of colours is 16 or 256");
  }
  for (int entry = 0; entry < count; ++entry) {
    int rgb[3];
    if (!next_line(&lines, &text, &size)) {
      return fault_at_line(fault, lines.number + 1, "the file ends before the colours it counts");
    }
    if (read_numbers(text, size, 255, rgb, 3) != 3) {
      return fault_at_line(fault, lines.number, "a colour is three numbers R G B of 0 to 255");
    }
    for (int part = 0; part < 3; ++part) {
      palette->rgb[3 * entry + part] = static_cast<unsigned char>(rgb[part]);
    }
  }
  while (next_line(&lines, &text, &size)) {
    int none[1];
    // With no room, any number gives -1 and a blank line gives 0, so blank lines may follow the
    // colours.
    if (read_numbers(text, size, 0, none, 0) != 0) {
      return fault_at_line(fault, lines.number, "more colours than line 3 counts");
    }
  }
  // Set last: after a fault colours is still 0, though rgb may hold the entries read so far.
  palette->colours = count;
  return true;
}

}  // namespace

Palette grey_palette() {
  Palette palette{};
  palette.colours = 16;
  for (int64_t entry = 0; entry < 16; ++entry) {
    // 17 * 15 is 255, so the 16 steps run evenly from black to full white.
    auto grey = static_cast<unsigned char>(17 * entry);
    palette.rgb[3 * entry] = palette.rgb[3 * entry + 1] = palette.rgb[3 * entry + 2] = grey;
  }
  return palette;
}

bool palette_from_bytes(const unsigned char *bytes, int64_t length, Palette *palette,
                        PaletteFault *fault) {
  *palette = Palette{};
  *fault = PaletteFault{};
  constexpr auto SIGNATURE_LENGTH = static_cast<int64_t>(sizeof JASC_SIGNATURE - 1);
  if (length >= SIGNATURE_LENGTH && memcmp(bytes, JASC_SIGNATURE, SIGNATURE_LENGTH) == 0) {
    return from_jasc(bytes, length, palette, fault);
  }
  constexpr int64_t SMALL = int64_t{3} * 16;
  constexpr int64_t LARGE = int64_t{3} * MOST_COLOURS;
  if (length != SMALL && length != LARGE) {
    // A file that is too short goes wrong at its end, a longer one at the first byte past 768: 100
    // bytes give 100, 1000 give 768.
    fault->offset = length < LARGE ? length : LARGE;
    snprintf(fault->what, sizeof fault->what,
             "no JASC-PAL file, and %lld bytes are not 16 or 256 RGB triples (48 or 768 bytes)",
             static_cast<long long>(length));
    return false;
  }
  memcpy(palette->rgb, bytes, static_cast<size_t>(length));
  palette->colours = static_cast<int32_t>(length / 3);
  return true;
}
