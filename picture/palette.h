// The colours of a picture: 16 or 256 RGB triples, from a palette file's bytes. Pure code,
// no I/O, so that the tests and the fuzzer reach it as the picture modes do.
#pragma once

#include <cstdint>

inline constexpr int32_t MOST_COLOURS = 256;

struct Palette {
  unsigned char rgb[3 * MOST_COLOURS];
  int32_t colours;  // 16 or 256
};

// What is wrong with a palette file: where, and the words that say it.
struct PaletteFault {
  int64_t line;    // the JASC-PAL line at fault, from 1; 0 for a raw file
  int64_t offset;  // for a raw file, the byte where it goes wrong
  char what[160];
};

// The palette of no --palette: 16 greys, index i as grey 17*i.
Palette grey_palette();

// A JASC-PAL text (JASC-PAL, 0100, a count of 16 or 256, then as many lines "R G B" of
// 0 to 255; lines end in LF or CR LF) or a raw file of 16 or 256 RGB triples (48 or 768
// bytes). False, with *fault, for anything else.
bool palette_from_bytes(const unsigned char *bytes, int64_t length, Palette *palette,
                        PaletteFault *fault);
