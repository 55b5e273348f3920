// tile_sheet: turns a tile sheet drawn as text into the binary form blockremap works
// on, and back, so that the tile example can be read as a picture.
//
//   tile_sheet pack SHEET.txt SHEET.bin    the text picture to tiles
//   tile_sheet show SHEET.bin TILES_ACROSS the tiles as a text picture
//
// A tile is 8x8 pixels of 4 bits: 8 rows of 4 bytes, the left pixel of each pair in
// the high half of its byte, so exactly one 32-byte block. The tiles of a sheet are
// stored row by row of the picture, left to right. In the text, a pixel is a hex
// digit, with "." for 0 and "#" for 15; spaces and empty lines only space the
// picture out and are skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int TILE_SIZE = 8;    // pixels across and down
constexpr int TILE_BYTES = 32;  // 8 rows of 4 bytes
constexpr int MAX_TILES_ACROSS = 64;
constexpr int MAX_TILE_ROWS = 64;
constexpr int MAX_WIDTH = MAX_TILES_ACROSS * TILE_SIZE;
constexpr int MAX_HEIGHT = MAX_TILE_ROWS * TILE_SIZE;
constexpr int LINE_SIZE = 2 * MAX_WIDTH + 2;  // room for a space between all pixels

unsigned char pixels[MAX_HEIGHT][MAX_WIDTH];  // the picture, one pixel a byte
int width;                                    // pixels across, the same on every row
int height;                                   // pixel rows

int fail(const char *what, const char *path) {
  fprintf(stderr, "tile_sheet: %s: %s\n", path, what);
  return 1;
}

// The value of a pixel character, or -1 for a character that is no pixel.
int pixel_value(char c) {
  if (c == '.') {
    return 0;
  }
  if (c == '#') {
    return 15;
  }
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

char pixel_char(int value) {
  return value == 0 ? '.' : value == 15 ? '#' : "0123456789abcdef"[value];
}

// Takes one line of the picture into the next pixel row; false when it is malformed.
bool take_row(const char *line) {
  unsigned char row[MAX_WIDTH];
  int count = 0;
  for (const char *c = line; *c != '\0' && *c != '\n'; c++) {
    if (*c == ' ' || *c == '\r') {
      continue;
    }
    int value = pixel_value(*c);
    if (value < 0 || count == MAX_WIDTH) {
      return false;
    }
    row[count++] = static_cast<unsigned char>(value);
  }
  if (count == 0) {
    return true;  // an empty line
  }
  if (height == 0) {
    width = count;
  }
  if (count != width || height == MAX_HEIGHT) {
    return false;
  }
  memcpy(pixels[height++], row, static_cast<size_t>(count));
  return true;
}

bool read_picture(FILE *file) {
  char line[LINE_SIZE];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (!take_row(line)) {
      return false;
    }
  }
  return width > 0 && width % TILE_SIZE == 0 && height % TILE_SIZE == 0;
}

// Byte i of tile (tile_row, tile_column): pixel row i / 4, pixels 2 * (i % 4) and the next.
unsigned char tile_byte(int tile_row, int tile_column, int i) {
  int y = tile_row * TILE_SIZE + i / 4;
  int x = tile_column * TILE_SIZE + 2 * (i % 4);
  return static_cast<unsigned char>(pixels[y][x] << 4 | pixels[y][x + 1]);
}

int pack(const char *text_path, const char *binary_path) {
  FILE *text = fopen(text_path, "r");
  if (text == nullptr) {
    return fail("cannot open", text_path);
  }
  bool read = read_picture(text);
  fclose(text);
  if (!read) {
    return fail("not a picture of whole 8x8 tiles", text_path);
  }
  FILE *binary = fopen(binary_path, "wb");
  if (binary == nullptr) {
    return fail("cannot create", binary_path);
  }
  for (int tile_row = 0; tile_row < height / TILE_SIZE; tile_row++) {
    for (int tile_column = 0; tile_column < width / TILE_SIZE; tile_column++) {
      for (int i = 0; i < TILE_BYTES; i++) {
        fputc(tile_byte(tile_row, tile_column, i), binary);
      }
    }
  }
  return fclose(binary) == 0 ? 0 : fail("cannot write", binary_path);
}

int pixel_of(const unsigned char *tiles, int tile, int x, int y) {
  unsigned char byte = tiles[tile * TILE_BYTES + y * 4 + x / 2];
  return x % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

// Prints one tile row of the picture: pixel rows with a space between tiles, then an
// empty line. Tiles missing at the end of the file print as spaces.
void print_tile_row(const unsigned char *tiles, int tile_count, int first, int across) {
  for (int y = 0; y < TILE_SIZE; y++) {
    char line[LINE_SIZE];
    int length = 0;
    for (int t = first; t < first + across; t++) {
      if (t > first) {
        line[length++] = ' ';
      }
      for (int x = 0; x < TILE_SIZE; x++) {
        line[length++] = t < tile_count ? pixel_char(pixel_of(tiles, t, x, y)) : ' ';
      }
    }
    while (length > 0 && line[length - 1] == ' ') {
      length--;
    }
    line[length] = '\0';
    puts(line);
  }
}

int show(const char *binary_path, const char *across_text) {
  int across = atoi(across_text);
  if (across < 1 || across > MAX_TILES_ACROSS) {
    return fail("tiles across must be 1 to 64", across_text);
  }
  static unsigned char tiles[MAX_TILES_ACROSS * MAX_TILE_ROWS * TILE_BYTES];
  FILE *binary = fopen(binary_path, "rb");
  if (binary == nullptr) {
    return fail("cannot open", binary_path);
  }
  size_t length = fread(tiles, 1, sizeof tiles, binary);
  fclose(binary);
  int tile_count = static_cast<int>((length + TILE_BYTES - 1) / TILE_BYTES);
  for (int first = 0; first < tile_count; first += across) {
    if (first > 0) {
      puts("");
    }
    print_tile_row(tiles, tile_count, first, across);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "pack") == 0) {
    return pack(argv[2], argv[3]);
  }
  if (argc == 4 && strcmp(argv[1], "show") == 0) {
    return show(argv[2], argv[3]);
  }
  fputs(
      "usage: tile_sheet pack SHEET.txt SHEET.bin\n       tile_sheet show SHEET.bin TILES_ACROSS\n",
      stderr);
  return 2;
}
