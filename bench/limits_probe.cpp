// Two costs no implementation of the job can avoid on a machine, measured without
// the tool: reading one byte at a random place of a 64 MiB buffer when the next
// place is known only after that read (as when each script line is taken in
// turn), and writing 100,000 blocks of 32 bytes into holes of a sparse 1 GiB file
// with one system call each.
//
// `limits_probe sorted-writes MAP DEST` is the kernel's own cost of a sparse job
// instead: it takes the destination block of every mapping line of MAP, and writes
// 32 bytes at each distinct one, in file order, with one pwrite each, into a fresh
// DEST. bench/run times it beside the tool as W2's floor.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds a read of one byte at a random place, each place depending on the
// byte read before it, so that the reads cannot overlap.
double random_read_ns() {
  constexpr size_t SIZE = size_t{64} << 20;
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  constexpr int READS = 2097152;
  auto *bytes = static_cast<unsigned char *>(std::aligned_alloc(HUGE_PAGE, SIZE));
  if (bytes == nullptr) {
    return -1;
  }
  madvise(bytes, SIZE, MADV_HUGEPAGE);
  memset(bytes, 1, SIZE);
  std::mt19937 random(1);
  std::vector<uint32_t> places(READS);
  for (uint32_t &place : places) {
    place = static_cast<uint32_t>(random() % (SIZE / 32)) * 32;
  }
  auto start = std::chrono::steady_clock::now();
  uint32_t sum = 0;
  for (uint32_t place : places) {
    sum += bytes[place + (sum & 1)];
  }
  double elapsed = seconds_since(start);
  std::free(bytes);
  return sum == 0 ? -1 : elapsed / READS * 1e9;
}

// Seconds for 100,000 pwrite calls of 32 bytes at random block offsets of a new
// sparse file, in file order.
double sparse_writes_s(const char *path) {
  constexpr int WRITES = 100000;
  std::mt19937_64 random(1);
  std::vector<int64_t> offsets(WRITES);
  for (int64_t &offset : offsets) {
    offset = static_cast<int64_t>(random() % 33554432) * 32;
  }
  std::sort(offsets.begin(), offsets.end());
  unlink(path);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  unsigned char block[32] = {1};
  auto start = std::chrono::steady_clock::now();
  bool written = true;
  for (int64_t offset : offsets) {
    written = written && pwrite(fd, block, sizeof block, offset) == sizeof block;
  }
  written = close(fd) == 0 && written;
  double elapsed = seconds_since(start);
  unlink(path);
  return written ? elapsed : -1;
}

// The destination byte offsets of the mapping lines of a script: every line after
// the two naming the files, empty lines skipped. Only the plain form `S>D` is
// expected; the destination is the decimal number after the first '>' (0 where
// there is none, as a line without '>' maps 0 to 0).
bool destination_offsets(const char *map_path, std::vector<int64_t> &offsets) {
  std::FILE *map = std::fopen(map_path, "rb");
  if (map == nullptr) {
    return false;
  }
  char *line = nullptr;
  size_t capacity = 0;
  int64_t number = 0;
  for (ssize_t length; (length = getline(&line, &capacity, map)) >= 0; ++number) {
    std::string_view text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (number < 2 || text.empty()) {
      continue;
    }
    size_t at = text.find('>');
    int64_t block = 0;
    if (at != std::string_view::npos) {
      for (++at; at < text.size() && (text[at] == ' ' || text[at] == '\t'); ++at) {
      }
      for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        block = block * 10 + (text[at] - '0');
      }
    }
    offsets.push_back(block * 32);
  }
  bool read = std::ferror(map) == 0;
  std::free(line);
  return std::fclose(map) == 0 && read;
}

// Writes 32 bytes at each distinct destination offset of MAP, sorted, one pwrite
// each, into a new DEST; 0 when every call succeeded.
int sorted_writes(const char *map_path, const char *dest_path) {
  std::vector<int64_t> offsets;
  if (!destination_offsets(map_path, offsets)) {
    std::perror(map_path);
    return 1;
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  unlink(dest_path);
  int fd = open(dest_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(dest_path);
    return 1;
  }
  unsigned char block[32];
  memset(block, 0xA5, sizeof block);  // not zeros, though a write allocates either way
  bool written = true;
  for (int64_t offset : offsets) {
    written = written && pwrite(fd, block, sizeof block, offset) == sizeof block;
  }
  written = close(fd) == 0 && written;
  if (!written) {
    std::perror(dest_path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string_view(argv[1]) == "sorted-writes") {
    if (argc != 4) {
      std::fprintf(stderr, "usage: %s sorted-writes MAP DEST\n", argv[0]);
      return 2;
    }
    return sorted_writes(argv[2], argv[3]);
  }
  const char *path = argc > 1 ? argv[1] : "limits_probe.bin";
  std::printf("random dependent read of a 64 MiB buffer: %.0f ns\n", random_read_ns());
  std::printf("100,000 32-byte writes into holes of %s: %.3f s\n", path, sparse_writes_s(path));
  return 0;
}
