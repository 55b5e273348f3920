// Blocks of one file found in another, in one pass or in many: every target block gets
// the lowest source block with its bytes, whatever memory the match is given.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "files/block.h"
#include "files/block_match.h"
#include "tests/temp_folder.h"

namespace {

class BlockMatchTest : public TempFolderTest {};

std::string block_at(const std::string &file, int64_t k) {
  std::string block(BLOCK_SIZE, '\xFF');
  for (int64_t i = 0; i < BLOCK_SIZE; ++i) {
    if (k * BLOCK_SIZE + i < static_cast<int64_t>(file.size())) {
      block[static_cast<size_t>(i)] = file[static_cast<size_t>(k * BLOCK_SIZE + i)];
    }
  }
  return block;
}

TEST_F(BlockMatchTest, LowestSourceBlockInOnePassOrMany) {
  std::mt19937_64 random(3);
  // Few kinds of block, so that many are equal, among them zero blocks and blocks of
  // the target found nowhere; a short last block of the source, read padded with 0xFF.
  std::string source;
  for (int k = 0; k < 5000; ++k) {
    source += std::string(BLOCK_SIZE,
                          static_cast<char>(random() % 900 < 3 ? 0 : 1 + random() % 700 % 250));
    source[source.size() - 1] = static_cast<char>(random() % 3);
  }
  source += "tail";
  std::string target;
  for (int k = 0; k < 4000; ++k) {
    int kind = static_cast<int>(random() % 20);
    target += kind == 0   ? std::string(BLOCK_SIZE, '\x7E')
              : kind == 1 ? std::string(BLOCK_SIZE, '\0')
                          : block_at(source, static_cast<int64_t>(random() % 5001));
  }
  std::string source_path = write_file("source.bin", source);
  std::string target_path = write_file("target.bin", target);
  int source_fd = open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  int target_fd = open(target_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source_fd, 0);
  ASSERT_GE(target_fd, 0);
  const int64_t blocks = static_cast<int64_t>(target.size()) / BLOCK_SIZE;
  // The lowest source block of each kind of block.
  std::map<std::string, uint32_t> lowest;
  for (int64_t s = 5000; s >= 0; --s) {
    lowest[block_at(source, s)] = static_cast<uint32_t>(s + 1);
  }
  // The memory of the cases: what the reads take (1 MiB), and room for the blocks of
  // both files at once, for about half of them, for about a quarter.
  struct Case {
    const char *name;
    int64_t memory;
    int64_t least_passes;
  };
  const Case cases[] = {
      {"all in memory", int64_t{64} << 20, 1},
      {"in a few passes", int64_t{1800} << 10, 2},
      {"in many passes", int64_t{1536} << 10, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlockMatches matches{};
    ASSERT_TRUE(match_blocks(source_fd, static_cast<int64_t>(source.size()), target_fd,
                             static_cast<int64_t>(target.size()), c.memory, &matches))
        << "fault " << static_cast<int>(matches.fault);
    EXPECT_GE(matches.passes, c.least_passes);
    EXPECT_EQ(matches.passes == 1, c.least_passes == 1) << matches.passes << " passes";
    EXPECT_LE(matches.memory_peak, c.memory);
    ASSERT_EQ(matches.target_blocks, blocks);
    for (int64_t d = 0; d < blocks; ++d) {
      std::string block = target.substr(static_cast<size_t>(d * BLOCK_SIZE), BLOCK_SIZE);
      uint32_t expected = NOT_FOUND;
      if (block == std::string(BLOCK_SIZE, '\0') && d + 1 < blocks) {
        expected = ZERO_BLOCK;
      } else if (lowest.contains(block)) {
        expected = lowest[block];
      }
      ASSERT_EQ(matches.source_of[d], expected) << "target block " << d;
    }
    block_matches_free(&matches);
  }
  BlockMatches too_little{};
  EXPECT_FALSE(match_blocks(source_fd, static_cast<int64_t>(source.size()), target_fd,
                            static_cast<int64_t>(target.size()), 1 << 16, &too_little));
  EXPECT_EQ(too_little.fault, MatchFault::out_of_memory);
  close(source_fd);
  close(target_fd);
}

}  // namespace
