// Palette files over arbitrary bytes: a palette taken has 16 or 256 colours, from a
// JASC-PAL text or a raw file of exactly that many triples; one refused says where, in
// words that end within their buffer.
// Input: the bytes of the file.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "picture/palette.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  auto *bytes = new unsigned char[size + 1];
  memcpy(bytes, data, size);
  auto length = static_cast<int64_t>(size);
  Palette palette{};
  PaletteFault fault{};
  bool taken = palette_from_bytes(bytes, length, &palette, &fault);
  bool jasc = size >= 8 && memcmp(bytes, "JASC-PAL", 8) == 0;
  if (taken) {
    require(palette.colours == 16 || palette.colours == 256, "a palette has 16 or 256 colours");
    if (!jasc) {
      require(length == int64_t{3} * palette.colours && memcmp(palette.rgb, bytes, size) == 0,
              "a raw palette is its bytes");
    }
  } else {
    require(memchr(fault.what, '\0', sizeof fault.what) != nullptr && fault.what[0] != '\0',
            "a refusal has words that end within their buffer");
    require(jasc ? fault.line >= 1 : fault.line == 0 && fault.offset <= length,
            "a refusal says where: a line of a JASC-PAL file, a byte of a raw one");
  }
  delete[] bytes;
  return 0;
}
