// The derive yardstick: the smallest program that does the job of `blockremap --derive`,
// written only to show what the machine allows beside the tool.
//
//     derive_yardstick SOURCE TARGET > MAPPINGS
//
// It reads both files whole into memory, puts the source's blocks into one open
// addressed table by a 64-bit hash of their bytes (the lowest of equal blocks kept), and
// looks every whole block of the target up, each candidate compared byte for byte; it
// writes the script's two header lines, the paths as given, then `S>D` for every target
// block found that is not all zero bytes but the last, in increasing order of D. Bytes past the
// source's end read as 0xFF. Exit code 0 when every whole block was found, 1 otherwise, 2 when a
// file cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t BLOCK = 32;

bool read_whole(const char *path, std::vector<unsigned char> *bytes) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    return false;
  }
  bytes->resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t block_hash(const unsigned char *block) {
  uint64_t words[4];
  memcpy(words, block, sizeof words);
  uint64_t hash = words[0] * 0x9E3779B97F4A7C15ULL ^ rotate(words[1] * 0xC2B2AE3D27D4EB4FULL, 31) ^
                  rotate(words[2] * 0x165667B19E3779F9ULL, 17) ^
                  rotate(words[3] * 0x27D4EB2F165667C5ULL, 47);
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ULL;
  hash ^= hash >> 32;
  return hash;
}

// "S>D\n" at out + used, the digits written backwards; the new length.
size_t put_mapping(char *out, size_t used, uint64_t source, uint64_t destination) {
  char line[48];
  char *end = line + sizeof line;
  char *at = end;
  *--at = '\n';
  do {
    *--at = static_cast<char>('0' + destination % 10);
    destination /= 10;
  } while (destination != 0);
  *--at = '>';
  do {
    *--at = static_cast<char>('0' + source % 10);
    source /= 10;
  } while (source != 0);
  memcpy(out + used, at, static_cast<size_t>(end - at));
  return used + static_cast<size_t>(end - at);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<unsigned char> source;
  std::vector<unsigned char> target;
  if (argc != 3 || !read_whole(argv[1], &source) || !read_whole(argv[2], &target)) {
    fputs("usage: derive_yardstick SOURCE TARGET > MAPPINGS\n", stderr);
    return 2;
  }
  size_t source_blocks = (source.size() + BLOCK - 1) / BLOCK;
  source.resize(source_blocks * BLOCK, 0xFF);
  size_t target_blocks = target.size() / BLOCK;
  size_t slots = 2;
  while (slots < 2 * source_blocks) {
    slots *= 2;
  }
  std::vector<uint32_t> table(slots, 0);
  uint64_t mask = slots - 1;
  for (size_t i = 0; i < source_blocks; ++i) {
    const unsigned char *block = source.data() + i * BLOCK;
    for (uint64_t slot = block_hash(block) & mask;; slot = (slot + 1) & mask) {
      uint32_t held = table[slot];
      if (held == 0) {
        table[slot] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (memcmp(source.data() + (held - 1) * BLOCK, block, BLOCK) == 0) {
        break;
      }
    }
  }
  static const unsigned char ZEROS[BLOCK] = {};
  static char out[1 << 16];
  printf("%s\n%s\n", argv[1], argv[2]);
  size_t used = 0;
  bool every = target.size() % BLOCK == 0;
  for (size_t j = 0; j < target_blocks; ++j) {
    const unsigned char *block = target.data() + j * BLOCK;
    if (j + 1 < target_blocks && memcmp(block, ZEROS, BLOCK) == 0) {
      continue;
    }
    uint32_t found = 0;
    for (uint64_t slot = block_hash(block) & mask;; slot = (slot + 1) & mask) {
      uint32_t held = table[slot];
      if (held == 0 || memcmp(source.data() + (held - 1) * BLOCK, block, BLOCK) == 0) {
        found = held;
        break;
      }
    }
    if (found == 0) {
      every = false;
      continue;
    }
    if (used > sizeof out - 32) {
      fwrite(out, 1, used, stdout);
      used = 0;
    }
    used = put_mapping(out, used, found - 1, j);
  }
  fwrite(out, 1, used, stdout);
  return every ? 0 : 1;
}
