// The derive's match over arbitrary pairs of files: mapped on one to four threads, and in
// passes under the least memory and a little more, every target block gets what a plain
// search gives, the lowest source block of the same bytes (bytes past the source's end
// read as 0xFF), zero blocks but the last left out, a short last target block found
// nowhere; and the blocks found nowhere are counted and their first ranges named alike.
// Input: byte 0 picks the shape (bits 0-1: threads less one; bits 2-3: bytes of the
// source's short last block, 0, 1, 17 or 31; bit 4: a short last target block; bit 5:
// the target's blocks 40 times over, so that it takes several chunks), byte 1 the
// source's blocks, then a byte a block, source blocks first: 0 a zero block, 255 one of
// 0xFF, 254 (in the target) the source's padded last block, any other value v 32 bytes of
// v with the last v / 16, so that many blocks are equal and some differ only at the end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files/block_match.h"
#include "files/files.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string block_of(uint8_t kind) {
  std::string block(BLOCK_SIZE, static_cast<char>(kind));
  if (kind != 0 && kind != 255) {
    block[BLOCK_SIZE - 1] = static_cast<char>(kind / 16);
  }
  return block;
}

int file_of(const std::string &bytes) {
  int fd = memfd_create("block_match", MFD_CLOEXEC);
  require(fd >= 0, "a file in memory can be made");
  require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "the file in memory takes its bytes");
  return fd;
}

struct Kept {
  std::vector<uint32_t> matches;
};

size_t format_raw(const uint32_t *matches, int64_t, int64_t count, char *text) {
  memcpy(text, matches, static_cast<size_t>(count) * sizeof(uint32_t));
  return static_cast<size_t>(count) * sizeof(uint32_t);
}

bool keep_raw(void *context, struct iovec *pieces, int count) {
  auto *kept = static_cast<Kept *>(context);
  for (int i = 0; i < count; ++i) {
    const auto *words = static_cast<const uint32_t *>(pieces[i].iov_base);
    kept->matches.insert(kept->matches.end(), words, words + pieces[i].iov_len / sizeof(uint32_t));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  constexpr int64_t TAILS[] = {0, 1, 17, 31};
  const int threads = 1 + (data[0] & 3);
  const int64_t source_tail = TAILS[(data[0] >> 2) & 3];
  const bool target_tail = (data[0] & 0x10) != 0;
  const int repeats = (data[0] & 0x20) != 0 ? 40 : 1;
  const size_t source_count = std::min<size_t>(data[1], size - 2);
  std::string source;
  for (size_t i = 0; i < source_count; ++i) {
    source += block_of(data[2 + i]);
  }
  source += std::string(static_cast<size_t>(source_tail), '\x5A');
  std::string padded_last = source.substr(source.size() - static_cast<size_t>(source_tail));
  padded_last.resize(BLOCK_SIZE, '\xFF');
  std::string once;
  for (size_t i = 2 + source_count; i < size; ++i) {
    once += data[i] == 254 ? (source_tail > 0 ? padded_last : block_of(1)) : block_of(data[i]);
  }
  std::string target;
  for (int r = 0; r < repeats; ++r) {
    target += once;
  }
  if (target_tail) {
    target += "tail";
  }

  // The plain search, block by block.
  const int64_t source_blocks = (static_cast<int64_t>(source.size()) + BLOCK_SIZE - 1) / BLOCK_SIZE;
  const int64_t target_blocks = (static_cast<int64_t>(target.size()) + BLOCK_SIZE - 1) / BLOCK_SIZE;
  std::vector<uint32_t> expected;
  MissingBlocks missing{};
  for (int64_t d = 0; d < target_blocks; ++d) {
    std::string block = target.substr(static_cast<size_t>(d * BLOCK_SIZE), BLOCK_SIZE);
    uint32_t found = NOT_FOUND;
    if (block.size() == BLOCK_SIZE && block == std::string(BLOCK_SIZE, '\0') &&
        d + 1 < target_blocks) {
      found = ZERO_BLOCK;
    } else if (block.size() == BLOCK_SIZE) {
      for (int64_t s = 0; s < source_blocks && found == NOT_FOUND; ++s) {
        std::string held = source.substr(static_cast<size_t>(s * BLOCK_SIZE), BLOCK_SIZE);
        held.resize(BLOCK_SIZE, '\xFF');
        if (held == block) {
          found = static_cast<uint32_t>(s + 1);
        }
      }
    }
    expected.push_back(found);
    if (found != NOT_FOUND) {
      continue;
    }
    bool joins = d > 0 && expected[static_cast<size_t>(d - 1)] == NOT_FOUND;
    if (!joins) {
      if (missing.ranges < MISSING_RANGES_KEPT) {
        missing.first[missing.ranges] = d;
      }
      missing.ranges++;
    }
    if (missing.ranges <= MISSING_RANGES_KEPT) {
      missing.last[missing.ranges - 1] = d;
    }
    missing.count++;
  }

  int source_fd = file_of(source);
  int target_fd = file_of(target);
  const int64_t least = least_match_memory(static_cast<int64_t>(target.size()));
  const MatchLimits limits[] = {
      {int64_t{1} << 30, INT64_MAX, threads, false},   // mapped
      {least, 0, threads, false},                      // in passes of the least table
      {least + int64_t{300} * 36, 0, threads, false},  // in fewer passes
  };
  for (const MatchLimits &limit : limits) {
    Kept kept;
    MatchSink sink = {
        .context = &kept, .format = format_raw, .write = keep_raw, .progress = nullptr};
    MatchReport report{};
    require(match_blocks(source_fd, static_cast<int64_t>(source.size()), target_fd,
                         static_cast<int64_t>(target.size()), limit, sink, &report),
            "the match goes through");
    require(report.mapped == (limit.address_room == INT64_MAX && target_blocks > 0),
            "mapped where the room allows and there is a target");
    require(kept.matches == expected, "every block matched as the plain search matches it");
    require(report.missing.count == missing.count && report.missing.ranges == missing.ranges,
            "the blocks found nowhere counted");
    for (int r = 0; r < MISSING_RANGES_KEPT; ++r) {
      require(
          report.missing.first[r] == missing.first[r] && report.missing.last[r] == missing.last[r],
          "the first ranges found nowhere named");
    }
  }
  close(source_fd);
  close(target_fd);
  return 0;
}
