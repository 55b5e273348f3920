// The picture modes: the tile formats written out by hand from their layouts, checked
// both ways through the real PNG library; random blocks through --picture and
// --from-picture in every format and by every palette path; and a row per refusal.
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/tool_run.h"
#include "tests/windows_tool.h"
#include "tiles/tiles.h"

namespace {

// ---- PNG files, made and read by libpng itself, apart from the tool ----

// A decoded picture: one byte a pixel for an indexed one (its palette beside), else RGB.
struct Decoded {
  int width = 0;
  int height = 0;
  bool indexed = false;
  int bit_depth = 0;
  std::vector<unsigned char> palette;  // RGB triples
  std::string pixels;
  std::string note;  // the text of the tool's block count, if any
};

struct MemoryInput {
  const std::string *bytes;
  size_t at;
};

void read_memory(png_structp png, png_bytep data, size_t length) {
  auto *input = static_cast<MemoryInput *>(png_get_io_ptr(png));
  if (input->at + length > input->bytes->size()) {
    png_error(png, "past the end");
  }
  memcpy(data, input->bytes->data() + input->at, length);
  input->at += length;
}

// The picture's indices (or colours), as libpng reads them; width 0 when it is no PNG.
Decoded decode(const std::string &png_bytes) {
  Decoded decoded;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryInput input = {&png_bytes, 0};
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Decoded{};
  }
  png_set_read_fn(png, &input, read_memory);
  png_read_info(png, info);
  decoded.width = static_cast<int>(png_get_image_width(png, info));
  decoded.height = static_cast<int>(png_get_image_height(png, info));
  decoded.bit_depth = png_get_bit_depth(png, info);
  decoded.indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
  if (decoded.indexed) {
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    for (int entry = 0; entry < entries; ++entry) {
      decoded.palette.insert(decoded.palette.end(),
                             {palette[entry].red, palette[entry].green, palette[entry].blue});
    }
    png_set_packing(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  png_read_update_info(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  decoded.pixels.resize(row_bytes * static_cast<size_t>(decoded.height));
  for (int y = 0; y < decoded.height; ++y) {
    png_read_row(
        png,
        reinterpret_cast<png_bytep>(decoded.pixels.data() + row_bytes * static_cast<size_t>(y)),
        nullptr);
  }
  png_read_end(png, info);
  png_textp texts = nullptr;
  int count = png_get_text(png, info, &texts, nullptr);
  for (int at = 0; at < count; ++at) {
    if (strcmp(texts[at].key, "blockremap blocks") == 0) {
      decoded.note = texts[at].text;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return decoded;
}

// A PNG of the pixels as an image editor saves it: indexed (palette given, one index a
// byte in pixels), grey (one byte a pixel) or RGB (three bytes a pixel); no text chunk.
enum class Saved { indexed, grey, rgb };
std::string encode(Saved kind, int width, int height, const std::string &pixels,
                   const std::vector<unsigned char> &palette = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = kind == Saved::indexed ? PNG_FORMAT_RGB_COLORMAP
                 : kind == Saved::grey  ? PNG_FORMAT_GRAY
                                        : PNG_FORMAT_RGB;
  image.colormap_entries = static_cast<png_uint_32>(palette.size() / 3);
  png_alloc_size_t size = 0;
  const void *map = kind == Saved::indexed ? palette.data() : nullptr;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, map));
  std::string bytes(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, map));
  bytes.resize(size);
  return bytes;
}

void write_memory(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

void flush_memory(png_structp) {}

// An indexed PNG of 8 bits a pixel, interlaced (Adam7), as some editors save one.
std::string encode_interlaced(int width, int height, const std::string &pixels,
                              const std::vector<unsigned char> &palette) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &bytes, write_memory, flush_memory);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  for (size_t at = 0; at + 2 < palette.size(); at += 3) {
    colours.push_back({palette[at], palette[at + 1], palette[at + 2]});
  }
  png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  rows.reserve(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows.push_back(reinterpret_cast<png_bytep>(const_cast<char *>(pixels.data())) +
                   static_cast<ptrdiff_t>(y) * width);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

std::vector<unsigned char> grey_palette() {
  std::vector<unsigned char> palette;
  for (int entry = 0; entry < 16; ++entry) {
    auto grey = static_cast<unsigned char>(17 * entry);
    palette.insert(palette.end(), {grey, grey, grey});
  }
  return palette;
}

std::string hex_bytes(const char *hex) {
  std::string bytes;
  for (const char *at = hex; *at != '\0';) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    bytes += static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16));
    at += 2;
  }
  return bytes;
}

// ---- The formats, tile by tile ----

// Pixel rows from the top, each from x = 0, one hex digit a pixel.
constexpr const char *TILE_ROWS[8] = {"01234567", "89ABCDEF", "F0000001", "00000000",
                                      "11111111", "22222222", "44448888", "FFFFFFFF"};

struct FormatCase {
  const char *format;
  const char *bytes;  // the tile's 32 bytes, worked out by hand from the layout
};

const FormatCase FORMAT_CASES[] = {
    // bit 0 of (x, y) in bit 7-x of t[2y], bit 1 of t[2y+1], bit 2 of t[16+2y], bit 3 of t[17+2y]
    {"snes",
     "55 33 55 33 81 80 00 00 FF 00 00 FF 00 00 FF FF "
     "0F 00 0F FF 80 80 00 00 00 00 00 00 F0 0F FF FF"},
    // bit k of (x, y) in bit 7-x of t[4y+k]
    {"sms",
     "55 33 0F 00 55 33 0F FF 81 80 80 80 00 00 00 00 "
     "FF 00 00 00 00 FF 00 00 00 00 F0 0F FF FF FF FF"},
    // t[4y + x/2], an even x in the low half
    {"gba",
     "10 32 54 76 98 BA DC FE 0F 00 00 10 00 00 00 00 "
     "11 11 11 11 22 22 22 22 44 44 88 88 FF FF FF FF"},
    // t[4y + x/2], an even x in the high half
    {"md",
     "01 23 45 67 89 AB CD EF F0 00 00 01 00 00 00 00 "
     "11 11 11 11 22 22 22 22 44 44 88 88 FF FF FF FF"},
};

std::string tile_pixels() {
  std::string pixels;
  for (const char *row : TILE_ROWS) {
    for (const char *at = row; *at != '\0'; ++at) {
      pixels += static_cast<char>(std::stoi(std::string(1, *at), nullptr, 16));
    }
  }
  return pixels;
}

void PrintTo(const FormatCase &row, std::ostream *out) { *out << row.format; }

std::string format_name(const ::testing::TestParamInfo<FormatCase> &row) {
  return row.param.format;
}

class FormatTest : public EndToEnd, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, TileIsItsLayoutBothWays) {
  const FormatCase &tile = GetParam();
  std::string block = hex_bytes(tile.bytes);
  std::string pixels = tile_pixels();
  ASSERT_EQ(block.size(), 32U);
  const TileFormat *format = tile_format_named(tile.format, strlen(tile.format));
  ASSERT_NE(format, nullptr);

  unsigned char drawn[64];
  format->to_pixels(reinterpret_cast<const unsigned char *>(block.data()), drawn);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(drawn), 64), pixels);
  unsigned char packed[32];
  format->to_block(reinterpret_cast<const unsigned char *>(pixels.data()), packed);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(packed), 32), block);

  // Through the tool and libpng: the block drawn gives the pixel rows, and a sheet of
  // the pixel rows, saved by another program, gives the block.
  ASSERT_TRUE(write_bytes(in_work("tile.bin"), block));
  std::string mode = std::string("--picture=") + tile.format;
  Outcome picture = run_program(folder_, work_, TOOL, {"blockremap", mode, "tile.bin"});
  ASSERT_EQ(picture.exit_code, 0) << picture.err;
  Decoded decoded = decode(picture.out);
  ASSERT_EQ(decoded.width, 128);
  ASSERT_EQ(decoded.height, 8);
  EXPECT_TRUE(decoded.indexed);
  EXPECT_EQ(decoded.bit_depth, 4);
  EXPECT_EQ(decoded.palette, grey_palette());
  EXPECT_EQ(decoded.note, "1");
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(decoded.pixels.substr(static_cast<size_t>(y) * 128, 8),
              pixels.substr(static_cast<size_t>(y) * 8, 8))
        << "row " << y;
    EXPECT_EQ(decoded.pixels.substr(static_cast<size_t>(y) * 128 + 8, 120), std::string(120, '\0'))
        << "row " << y << " past the block";
  }

  ASSERT_TRUE(
      write_bytes(in_work("tile.png"), encode(Saved::indexed, 8, 8, pixels, grey_palette())));
  Outcome blocks =
      run_program(folder_, work_, TOOL,
                  {"blockremap", std::string("--from-picture=") + tile.format, "tile.png"});
  ASSERT_EQ(blocks.exit_code, 0) << blocks.err;
  EXPECT_EQ(blocks.err, "");
  EXPECT_EQ(byte_difference(block, blocks.out), "");
}

#ifdef BLOCKREMAP_WINDOWS_EXE
// The Windows build, through the system's codec, gives the Linux build's very bytes: the
// sheet of random blocks with the greys and with a palette file, and the blocks of it.
TEST_P(FormatTest, WindowsBuildGivesTheLinuxBytes) {
  std::mt19937 random(static_cast<std::mt19937::result_type>(strlen(GetParam().format)));
  std::string source(size_t{300} * 32 + 5, '\0');
  for (char &byte : source) {
    byte = static_cast<char>(random());
  }
  ASSERT_TRUE(write_bytes(in_work("rom.bin"), source));
  std::string palette;
  for (int entry = 0; entry < 256; ++entry) {
    palette +=
        {static_cast<char>(entry), static_cast<char>(255 - entry), static_cast<char>(entry / 2)};
  }
  ASSERT_TRUE(write_bytes(in_work("colours.pal"), palette));
  // The Linux build by another name, which the runs routed to the Windows build leave alone.
  std::string linux_tool = folder_ + "/linux-blockremap";
  ASSERT_EQ(symlink(TOOL, linux_tool.c_str()), 0);
  std::string draw = std::string("--picture=") + GetParam().format;
  std::string undraw = std::string("--from-picture=") + GetParam().format;
  const std::vector<std::string> drawings[] = {
      {draw, "rom.bin"}, {draw, "--columns=7", "--palette=colours.pal", "rom.bin"}};
  for (const std::vector<std::string> &args : drawings) {
    std::vector<std::string> argv = {"blockremap"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome windows = run_program(folder_, work_, TOOL, argv);
    Outcome linux_build = run_program(folder_, work_, linux_tool.c_str(), argv);
    ASSERT_EQ(windows.exit_code, 0) << windows.err;
    ASSERT_EQ(linux_build.exit_code, 0) << linux_build.err;
    EXPECT_TRUE(windows.out == linux_build.out) << args[1] << ": the sheets differ";
    ASSERT_TRUE(write_bytes(in_work("sheet.png"), linux_build.out));
    Outcome blocks = run_program(folder_, work_, TOOL, {"blockremap", undraw, "sheet.png"});
    EXPECT_EQ(blocks.exit_code, 0) << blocks.err;
    EXPECT_EQ(byte_difference(source + std::string(27, '\xFF'), blocks.out), "") << args[1];
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(FORMAT_CASES), format_name);

// ---- Random blocks, both ways, by every palette path ----

class RoundTripTest : public EndToEnd, public ::testing::WithParamInterface<FormatCase> {};

// 300 random blocks and a short one, 5 tiles a row: --picture then --from-picture gives them
// back (the short one with 0xFF after its bytes), from the tool's own sheet, from that sheet
// saved again by another program, indexed, interlaced, grey and RGB, and with a palette file
// of 16 colours.
TEST_P(RoundTripTest, RandomBlocksComeBack) {
  const char *name = GetParam().format;
  std::mt19937 random(static_cast<std::mt19937::result_type>(strlen(name) * 7919U));
  std::string source(300 * 32 + 5, '\0');
  for (char &byte : source) {
    byte = static_cast<char>(random());
  }
  std::string expected = source + std::string(27, '\xFF');
  ASSERT_TRUE(write_bytes(in_work("rom.bin"), source));
  std::string draw = std::string("--picture=") + name;
  std::string undraw = std::string("--from-picture=") + name;

  Outcome picture =
      run_program(folder_, work_, TOOL, {"blockremap", draw, "--columns=5", "rom.bin"});
  ASSERT_EQ(picture.exit_code, 0) << picture.err;
  Decoded decoded = decode(picture.out);
  ASSERT_EQ(decoded.width, 40);
  ASSERT_EQ(decoded.height, 61 * 8);  // 301 blocks in rows of 5
  EXPECT_EQ(decoded.note, "301");
  ASSERT_TRUE(write_bytes(in_work("sheet.png"), picture.out));
  Outcome back = run_program(folder_, work_, TOOL, {"blockremap", undraw, "sheet.png"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(byte_difference(expected, back.out), "");

  // The same sheet as an editor that keeps no text chunk saves it: every cell, the
  // last row's padding too, as blocks.
  const TileFormat *format = tile_format_named(name, strlen(name));
  unsigned char zero_tile[64] = {};
  unsigned char zero_block[32];
  format->to_block(zero_tile, zero_block);
  std::string padded = expected;
  for (int cell = 0; cell < 5 * 61 - 301; ++cell) {
    padded += std::string(reinterpret_cast<char *>(zero_block), 32);
  }
  std::string grey;
  std::string rgb;
  for (char index : decoded.pixels) {
    auto level = static_cast<char>(17 * index);
    grey += level;
    rgb += std::string(3, level);
  }
  struct Path {
    const char *what;
    std::string png;
  };
  const Path paths[] = {
      {"indexed", encode(Saved::indexed, 40, 488, decoded.pixels, grey_palette())},
      {"interlaced", encode_interlaced(40, 488, decoded.pixels, grey_palette())},
      {"grey", encode(Saved::grey, 40, 488, grey)},
      {"rgb", encode(Saved::rgb, 40, 488, rgb)},
  };
  for (const Path &path : paths) {
    ASSERT_TRUE(write_bytes(in_work("saved.png"), path.png));
    Outcome saved = run_program(folder_, work_, TOOL, {"blockremap", undraw, "saved.png"});
    EXPECT_EQ(saved.exit_code, 0) << path.what << ": " << saved.err;
    EXPECT_EQ(byte_difference(padded, saved.out), "") << path.what;
  }

  // A palette of 16 colours: the sheet holds them, and an RGB sheet of them is read
  // back through the same file; its indices stay the blocks'.
  std::string palette_text = "JASC-PAL\r\n0100\r\n16\r\n";
  std::vector<unsigned char> palette;
  for (int entry = 0; entry < 16; ++entry) {
    unsigned char colour[3] = {static_cast<unsigned char>(entry * 16 + 3),
                               static_cast<unsigned char>(255 - entry),
                               static_cast<unsigned char>(entry * 5)};
    palette.insert(palette.end(), colour, colour + 3);
    palette_text += std::to_string(colour[0]) + " " + std::to_string(colour[1]) + " " +
                    std::to_string(colour[2]) + "\r\n";
  }
  ASSERT_TRUE(write_bytes(in_work("colours.pal"), palette_text));
  Outcome coloured =
      run_program(folder_, work_, TOOL,
                  {"blockremap", draw, "--columns=5", "--palette=colours.pal", "rom.bin"});
  ASSERT_EQ(coloured.exit_code, 0) << coloured.err;
  Decoded in_colour = decode(coloured.out);
  EXPECT_EQ(in_colour.palette, palette);
  EXPECT_TRUE(in_colour.pixels == decoded.pixels);
  std::string colour_pixels;
  for (char index : decoded.pixels) {
    colour_pixels.append(reinterpret_cast<const char *>(palette.data()) + ptrdiff_t{3} * index, 3);
  }
  ASSERT_TRUE(write_bytes(in_work("saved.png"), encode(Saved::rgb, 40, 488, colour_pixels)));
  Outcome through = run_program(folder_, work_, TOOL,
                                {"blockremap", undraw, "--palette=colours.pal", "saved.png"});
  EXPECT_EQ(through.exit_code, 0) << through.err;
  EXPECT_EQ(byte_difference(padded, through.out), "");
}

// A sheet of random indices: --from-picture then --picture gives the same pixels.
TEST_P(RoundTripTest, RandomSheetComesBack) {
  const char *name = GetParam().format;
  std::mt19937 random(static_cast<std::mt19937::result_type>(strlen(name) * 104729U));
  std::string pixels(size_t{16} * 8 * 24 * 8, '\0');
  for (char &pixel : pixels) {
    pixel = static_cast<char>(random() % 16);
  }
  ASSERT_TRUE(
      write_bytes(in_work("sheet.png"), encode(Saved::indexed, 128, 192, pixels, grey_palette())));
  Outcome blocks = run_program(folder_, work_, TOOL,
                               {"blockremap", std::string("--from-picture=") + name, "sheet.png"});
  ASSERT_EQ(blocks.exit_code, 0) << blocks.err;
  ASSERT_EQ(blocks.out.size(), 16U * 24 * 32);
  ASSERT_TRUE(write_bytes(in_work("tiles.bin"), blocks.out));
  Outcome picture = run_program(folder_, work_, TOOL,
                                {"blockremap", std::string("--picture=") + name, "tiles.bin"});
  ASSERT_EQ(picture.exit_code, 0) << picture.err;
  EXPECT_EQ(decode(picture.out).pixels == pixels, true);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTripTest, ::testing::ValuesIn(FORMAT_CASES), format_name);

// ---- Refusals: each told before anything goes out ----

struct RefusalCase {
  const char *name;
  std::vector<std::string> args;  // after the program's name
  std::string file;               // written as in.bin, unless empty
  std::string other;              // written as other.bin, unless empty
  std::string err;
  StreamEnd out_to = StreamEnd::captured;
  const char *linux_only = nullptr;  // why the row is not for the Windows build, if it is not
};

std::string sheet_of(int width, int height, int index) {
  return encode(Saved::indexed, width, height,
                std::string(static_cast<size_t>(width * height), static_cast<char>(index)),
                grey_palette());
}

std::string with_pixel(std::string pixels, size_t at, char value) {
  pixels[at] = value;
  return pixels;
}

const std::string &sheet_png() {
  static const std::string png = sheet_of(16, 16, 3);
  return png;
}

constexpr const char *USAGE = TOOL_USAGE;

// A sheet whose head says it is side by side pixels, and whose pixels are far fewer: the
// size alone is refused, before anything is decoded.
std::string sheet_said_to_be(uint32_t side) {
  std::string png = sheet_of(8, 8, 0);
  for (size_t at = 0; at < 4; ++at) {
    png[16 + at] = png[20 + at] = static_cast<char>(side >> (24 - 8 * at));
  }
  uLong check = crc32(0, reinterpret_cast<const Bytef *>(png.data() + 12), 17);
  for (size_t at = 0; at < 4; ++at) {
    png[29 + at] = static_cast<char>(check >> (24 - 8 * at));
  }
  return png;
}

std::vector<RefusalCase> refusal_cases() {
  std::vector<unsigned char> wide = grey_palette();
  wide.resize(size_t{3} * 32, 0x80);  // 32 entries, index 20 a grey the default palette lacks
  std::string full_rgb(size_t{48} * 16 * 3, '\x11');
  full_rgb[size_t{12 * 48 + 37} * 3] = '\xFF';
  full_rgb[size_t{12 * 48 + 37} * 3 + 1] = '\x00';
  full_rgb[size_t{12 * 48 + 37} * 3 + 2] = '\xFF';
  std::string damaged = sheet_png();
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);  // in IHDR or IDAT: a bad check
  return {
      {"UnknownFormat",
       {"--picture=nes", "in.bin"},
       std::string(64, 'a'),
       "",
       "blockremap: --picture=FORMAT and --from-picture=FORMAT take snes, sms, gba or md\n"},
      {"NoColumns",
       {"--picture=md", "--columns=0", "in.bin"},
       std::string(64, 'a'),
       "",
       "blockremap: --columns=N takes a count of tiles a row from 1 to 4096\n"},
      {"TooManyColumns",
       {"--picture=md", "--columns=4097", "in.bin"},
       std::string(64, 'a'),
       "",
       "blockremap: --columns=N takes a count of tiles a row from 1 to 4096\n"},
      {"BlocksBackwards",
       {"--picture=md", "--blocks=5-3", "in.bin"},
       std::string(640, 'a'),
       "",
       "blockremap: --blocks=FIRST-LAST takes two block numbers, FIRST no larger than LAST: "
       "--blocks=0-511\n"},
      {"BlocksPastTheEnd",
       {"--picture=md", "--blocks=20-30", "in.bin"},
       std::string(640, 'a'),
       "",
       "in.bin: holds blocks 0 to 19; --blocks starts past them, at 20\n"},
      {"EmptyFile",
       {"--picture=gba", "empty.bin"},
       "",
       "",
       "empty.bin: the file is empty: it holds no block to draw\n"},
      {"NoSuchFile",
       {"--picture=gba", "missing.bin"},
       "",
       "",
       "Can't open file missing.bin\n  No such file or directory\n",
       StreamEnd::captured,
       "the system's reason in Linux's words"},
      {"Folder",
       {"--picture=gba", "."},
       "",
       "",
       "Can't open file .\n  no regular file: a picture's height is set by the file's size, "
       "which only a regular file or a disk tells\n"},
      {"TallerThanAViewer",
       {"--picture=snes", "in.bin"},
       std::string(size_t{8193} * 16 * 32, 'a'),
       "",
       "in.bin: 131088 blocks at 16 tiles a row make a picture 65544 pixels tall, more than "
       "the 65536 a PNG viewer takes\n"
       "  draw it in pieces of at most 131072 blocks: --blocks=0-131071, or more tiles a row "
       "with --columns=N\n"},
      {"PaletteOfBadLine",
       {"--picture=sms", "--palette=other.bin", "in.bin"},
       std::string(64, 'a'),
       "JASC-PAL\n0100\n16\n0 0 0\n1 2 300\n",
       "other.bin:5: a colour is three numbers R G B of 0 to 255\n"},
      {"PaletteCutShort",
       {"--picture=sms", "--palette=other.bin", "in.bin"},
       std::string(64, 'a'),
       "JASC-PAL\n0100\n16\n0 0 0\n",
       "other.bin:5: the file ends before the colours it counts\n"},
      {"PaletteOfOddCount",
       {"--picture=sms", "--palette=other.bin", "in.bin"},
       std::string(64, 'a'),
       "JASC-PAL\n0100\n17\n",
       "other.bin:3: the count of colours is 16 or 256\n"},
      {"RawPaletteOfOddSize",
       {"--picture=sms", "--palette=other.bin", "in.bin"},
       std::string(64, 'a'),
       std::string(50, 'p'),
       "other.bin: byte 50: no JASC-PAL file, and 50 bytes are not 16 or 256 RGB triples (48 or "
       "768 bytes)\n"},
      {"NoPng",
       {"--from-picture=md", "in.bin"},
       std::string(64, 'a'),
       "",
       "in.bin: no PNG file: it does not start as a PNG does\n"},
      {"CutOffPng",
       {"--from-picture=md", "in.bin"},
       sheet_png().substr(0, 60),
       "",
       std::string("in.bin: a damaged PNG: ") +
           (TESTING_WINDOWS_BUILD ? "" : "the file ends before the picture does\n")},
      {"DamagedPng", {"--from-picture=md", "in.bin"}, damaged, "", "in.bin: a damaged PNG: "},
      {"SevenPixelsWide",
       {"--from-picture=md", "in.bin"},
       sheet_of(7, 8, 1),
       "",
       "in.bin: 7 by 8 pixels, which is no sheet of 8x8 tiles: its width and height are "
       "multiples of 8\n"},
      {"IndexOfSixteen",
       {"--from-picture=gba", "in.bin"},
       encode(Saved::indexed, 48, 16,
              with_pixel(std::string(size_t{48} * 16, '\x02'), 12 * 48 + 37, 20), wide),
       "",
       "in.bin: pixel (37, 12) in tile 10 has index 20; a tile of 4 bits a pixel takes 0 to 15\n"},
      {"ColourOutsideThePalette",
       {"--from-picture=gba", "in.bin"},
       encode(Saved::rgb, 48, 16, full_rgb),
       "",
       "in.bin: pixel (37, 12) in tile 10 has colour #FF00FF, which the palette does not hold\n"},
      {"SheetBeyondTheBudget",
       {"--from-picture=md", "in.bin"},
       sheet_said_to_be(999992),
       "",
       "in.bin: 999992 by 999992 pixels take 953660 MiB to decode, more than the memory budget "
       "of "},
      {"PictureToAFullDevice",
       {"--picture=md", "in.bin"},
       std::string(64, 'a'),
       "",
       "Can't write the picture to standard output\n  standard output: No space left on device\n",
       StreamEnd::full_device,
       NEEDS_DEV_FULL},
      {"BlocksToAFullDevice",
       {"--from-picture=md", "in.bin"},
       sheet_png(),
       "",
       "Can't write the blocks to standard output\n  standard output: No space left on device\n",
       StreamEnd::full_device,
       NEEDS_DEV_FULL},
      {"PictureWithAScriptOption",
       {"--picture=md", "--strict", "in.bin"},
       std::string(64, 'a'),
       "",
       std::string("blockremap: --picture=FORMAT and --strict do not go together: --picture=FORMAT"
                   " draws a picture, --strict makes a warning stop a run\n") +
           USAGE},
      {"ColumnsWithoutAPicture",
       {"--columns=4", "in.bin"},
       std::string(64, 'a'),
       "",
       std::string("blockremap: --columns=N goes with --picture=FORMAT: it shapes a picture\n") +
           USAGE},
  };
}

void PrintTo(const RefusalCase &row, std::ostream *out) { *out << row.name; }

std::string refusal_name(const ::testing::TestParamInfo<RefusalCase> &row) {
  return row.param.name;
}

class RefusalTest : public EndToEnd, public ::testing::WithParamInterface<RefusalCase> {};

// Exit code 1, the message, nothing on standard output, and no file changed.
TEST_P(RefusalTest, SaysWhyAndWritesNothing) {
  const RefusalCase &row = GetParam();
  if (row.linux_only != nullptr) {
    SKIP_FOR_WINDOWS_BUILD(row.linux_only);
  }
  bool empty_named = row.args.back() == "empty.bin";
  if (!row.file.empty() || empty_named) {
    ASSERT_TRUE(write_bytes(in_work(empty_named ? "empty.bin" : "in.bin"), row.file));
  }
  if (!row.other.empty()) {
    ASSERT_TRUE(write_bytes(in_work("other.bin"), row.other));
  }
  auto before = folder_contents(work_);
  std::vector<std::string> argv = {"blockremap"};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  ChildSetup setup;
  setup.out = row.out_to;
  Outcome outcome = run_program(folder_, work_, TOOL, argv, setup);
  EXPECT_EQ(outcome.exit_code, 1);
  if (row.err.ends_with("\n")) {
    EXPECT_EQ(outcome.err, row.err);
  } else {
    EXPECT_TRUE(outcome.err.starts_with(row.err)) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
  }
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(changes_besides(before, folder_contents(work_), ""), "");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(refusal_cases()), refusal_name);

// Standard output on a terminal is refused, in either direction, before anything is read.
TEST_F(EndToEnd, PictureIsNeverWrittenToATerminal) {
  SKIP_FOR_WINDOWS_BUILD("a pseudo-terminal is Linux's");
  ASSERT_TRUE(write_bytes(in_work("in.bin"), std::string(64, 'a')));
  ASSERT_TRUE(write_bytes(in_work("sheet.png"), sheet_png()));
  struct TerminalCase {
    const char *mode;
    const char *file;
    const char *message;
  };
  const TerminalCase cases[] = {
      {"--picture=md", "in.bin",
       "blockremap: standard output is a terminal; send the picture to a file: > sheet.png\r\n"},
      {"--from-picture=md", "sheet.png",
       "blockremap: standard output is a terminal; send the blocks to a file: > tiles.bin\r\n"},
  };
  for (const TerminalCase &row : cases) {
    int exit_code = 0;
    std::string terminal = run_on_terminal(work_, {row.mode, row.file}, &exit_code);
    EXPECT_EQ(exit_code, 1) << row.mode;
    EXPECT_EQ(terminal, row.message);
  }
}

}  // namespace
