// picture_yardstick: libpng alone on the pixels of a sheet, what bench/run times the
// picture modes against.
//
//   picture_yardstick pixels SHEET.png > PIXELS   a sheet's indices, one a byte, raw: what
//                                                the other two take and give (not timed)
//   picture_yardstick write PIXELS WIDTH > OUT.png  those pixels as an 8-bit indexed PNG
//   picture_yardstick read IN.png                    an indexed PNG decoded into memory
//
// write takes libpng's defaults for compression and filters, as the tool does, so that
// both are held to the same zlib level; read decodes every row, as the tool does, and
// keeps the pixels in memory.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char *what) {
  fprintf(stderr, "picture_yardstick: %s\n", what);
  return 1;
}

// Decodes an indexed PNG into one index a byte; false on failure.
bool decode(const char *path, std::vector<unsigned char> *pixels, png_uint_32 *width,
            png_uint_32 *height) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  png_set_packing(png);
  png_read_update_info(png, info);
  pixels->resize(static_cast<size_t>(*width) * *height);
  for (png_uint_32 y = 0; y < *height; ++y) {
    png_read_row(png, pixels->data() + static_cast<size_t>(y) * *width, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  return true;
}

int write_png(const char *path, png_uint_32 width) {
  std::vector<unsigned char> pixels;
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    return fail("cannot open the pixels");
  }
  unsigned char piece[1 << 16];
  for (size_t got = 0; (got = fread(piece, 1, sizeof piece, file)) > 0;) {
    pixels.insert(pixels.end(), piece, piece + got);
  }
  fclose(file);
  if (width == 0 || pixels.size() % width != 0) {
    return fail("the pixels are no whole rows of that width");
  }
  auto height = static_cast<png_uint_32>(pixels.size() / width);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    return fail("libpng failed");
  }
  static unsigned char out_buffer[1 << 16];
  setvbuf(stdout, reinterpret_cast<char *>(out_buffer), _IOFBF, sizeof out_buffer);
  png_init_io(png, stdout);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int entry = 0; entry < 256; ++entry) {
    auto grey = static_cast<png_byte>(entry);
    palette[entry] = {grey, grey, grey};
  }
  png_set_PLTE(png, info, palette, 256);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_write_row(png, pixels.data() + static_cast<size_t>(y) * width);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fflush(stdout) == 0 ? 0 : fail("the write failed");
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "write" && argc == 4) {
    return write_png(argv[2], static_cast<png_uint_32>(strtoul(argv[3], nullptr, 10)));
  }
  if ((mode == "read" || mode == "pixels") && argc == 3) {
    std::vector<unsigned char> pixels;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (!decode(argv[2], &pixels, &width, &height)) {
      return fail("cannot decode the picture");
    }
    if (mode == "pixels") {
      return fwrite(pixels.data(), 1, pixels.size(), stdout) == pixels.size()
                 ? 0
                 : fail("write failed");
    }
    // The pixels are looked at, so that the decode cannot be left out.
    unsigned sum = 0;
    for (unsigned char pixel : pixels) {
      sum += pixel;
    }
    return sum == 1 ? 2 : 0;
  }
  fputs("usage: picture_yardstick pixels SHEET.png | write PIXELS WIDTH | read IN.png\n", stderr);
  return 2;
}
