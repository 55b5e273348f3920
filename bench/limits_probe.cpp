// Two costs no implementation of the job can avoid on a machine, measured without
// the tool: reading one byte at a random place of a 64 MiB buffer when the next
// place is known only after that read (as when each script line is taken in
// turn), and writing 100,000 blocks of 32 bytes into holes of a sparse 1 GiB file
// with one system call each.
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

}  // namespace

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "limits_probe.bin";
  std::printf("random dependent read of a 64 MiB buffer: %.0f ns\n", random_read_ns());
  std::printf("100,000 32-byte writes into holes of %s: %.3f s\n", path, sparse_writes_s(path));
  return 0;
}
