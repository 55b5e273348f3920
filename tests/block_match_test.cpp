// Blocks of one file found in another, mapped or in passes, on one thread or several:
// every target block gets the lowest source block with its bytes, whatever memory the
// match is given, and more memory never fails where less worked.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/block_match.h"
#include "files/files.h"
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

// A sink that keeps the matches as they come: format writes them as they are, write
// gathers them in order, so that the order the writes came in shows too.
struct Kept {
  std::vector<uint32_t> matches;
  int64_t writes = 0;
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
  kept->writes++;
  return true;
}

struct Pair {
  std::string source;
  std::string target;
  int source_fd;
  int target_fd;
  std::vector<uint32_t> expected;  // each target block's match
  MissingBlocks missing;           // the target's blocks found nowhere
};

// Few kinds of block, so that many are equal, among them zero blocks and blocks of the
// target found nowhere; a short last block of the source, read padded with 0xFF, and of
// the target, found nowhere. Runs of blocks of one kind, erased flash's 0xFF blocks
// among them, in both files.
void make_pair(BlockMatchTest *test, Pair *pair) {
  std::mt19937_64 random(3);
  for (int k = 0; k < 5000; ++k) {
    bool erased = k >= 3000 && k < 3600;
    pair->source += std::string(
        BLOCK_SIZE,
        erased ? '\xFF' : static_cast<char>(random() % 900 < 3 ? 0 : 1 + random() % 700 % 250));
    if (!erased) {
      pair->source[pair->source.size() - 1] = static_cast<char>(random() % 3);
    }
  }
  pair->source += "tail";
  for (int k = 0; k < 40000; ++k) {
    int kind = static_cast<int>(random() % 20);
    pair->target += kind == 0   ? std::string(BLOCK_SIZE, '\x7E')
                    : kind == 1 ? std::string(BLOCK_SIZE, '\0')
                    : kind < 6  ? std::string(BLOCK_SIZE, '\xFF')
                                : block_at(pair->source, static_cast<int64_t>(random() % 5001));
  }
  pair->target += "short";
  pair->source_fd =
      open(test->write_file("source.bin", pair->source).c_str(), O_RDONLY | O_CLOEXEC);
  pair->target_fd =
      open(test->write_file("target.bin", pair->target).c_str(), O_RDONLY | O_CLOEXEC);
  const int64_t blocks = (static_cast<int64_t>(pair->target.size()) + BLOCK_SIZE - 1) / BLOCK_SIZE;
  std::map<std::string, uint32_t> lowest;
  for (int64_t s = 5000; s >= 0; --s) {
    lowest[block_at(pair->source, s)] = static_cast<uint32_t>(s + 1);
  }
  pair->missing = MissingBlocks{};
  for (int64_t d = 0; d < blocks; ++d) {
    std::string block = pair->target.substr(static_cast<size_t>(d * BLOCK_SIZE), BLOCK_SIZE);
    uint32_t expected = NOT_FOUND;
    if (block.size() < BLOCK_SIZE) {
      expected = NOT_FOUND;
    } else if (block == std::string(BLOCK_SIZE, '\0') && d + 1 < blocks) {
      expected = ZERO_BLOCK;
    } else if (lowest.contains(block)) {
      expected = lowest[block];
    }
    pair->expected.push_back(expected);
  }
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t d = 0; d < blocks; ++d) {
    if (pair->expected[static_cast<size_t>(d)] != NOT_FOUND) {
      continue;
    }
    pair->missing.count++;
    if (!ranges.empty() && ranges.back().second + 1 == d) {
      ranges.back().second = d;
    } else {
      ranges.emplace_back(d, d);
    }
  }
  pair->missing.ranges = static_cast<int64_t>(ranges.size());
  for (size_t r = 0; r < ranges.size() && r < MISSING_RANGES_KEPT; ++r) {
    pair->missing.first[r] = ranges[r].first;
    pair->missing.last[r] = ranges[r].second;
  }
}

bool match(const Pair &pair, MatchLimits limits, Kept *kept, MatchReport *report) {
  MatchSink sink = {.context = kept, .format = format_raw, .write = keep_raw, .progress = nullptr};
  return match_blocks(pair.source_fd, static_cast<int64_t>(pair.source.size()), pair.target_fd,
                      static_cast<int64_t>(pair.target.size()), limits, sink, report);
}

void expect_matches(const Pair &pair, const Kept &kept, const MatchReport &report) {
  ASSERT_EQ(kept.matches.size(), pair.expected.size());
  for (size_t d = 0; d < pair.expected.size(); ++d) {
    ASSERT_EQ(kept.matches[d], pair.expected[d]) << "target block " << d;
  }
  EXPECT_EQ(report.missing.count, pair.missing.count);
  EXPECT_EQ(report.missing.ranges, pair.missing.ranges);
  for (int r = 0; r < MISSING_RANGES_KEPT; ++r) {
    EXPECT_EQ(report.missing.first[r], pair.missing.first[r]) << "range " << r;
    EXPECT_EQ(report.missing.last[r], pair.missing.last[r]) << "range " << r;
  }
}

TEST_F(BlockMatchTest, LowestSourceBlockMappedOrInPasses) {
  Pair pair{};
  make_pair(this, &pair);
  ASSERT_GE(pair.source_fd, 0);
  ASSERT_GE(pair.target_fd, 0);
  const int64_t least = least_match_memory(static_cast<int64_t>(pair.target.size()));
  struct Case {
    const char *name;
    MatchLimits limits;
    bool mapped;
    int64_t least_passes;
  };
  const Case cases[] = {
      {"mapped, on one thread", {int64_t{64} << 20, INT64_MAX, 1, false}, true, 1},
      {"mapped, on four threads", {int64_t{256} << 20, INT64_MAX, 4, false}, true, 1},
      {"in one pass", {int64_t{64} << 20, 0, 1, false}, false, 1},
      {"in one pass, written on three threads", {int64_t{64} << 20, 0, 3, false}, false, 1},
      {"in a few passes", {least + int64_t{100} * 36, 0, 1, false}, false, 2},
      {"in many passes", {least, 0, 2, false}, false, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Kept kept;
    MatchReport report{};
    ASSERT_TRUE(match(pair, c.limits, &kept, &report))
        << "fault " << static_cast<int>(report.fault);
    EXPECT_EQ(report.mapped, c.mapped);
    EXPECT_GE(report.passes, c.least_passes);
    EXPECT_LE(report.memory_peak, c.limits.memory);
    expect_matches(pair, kept, report);
  }
  Kept kept;
  MatchReport too_little{};
  EXPECT_FALSE(match(pair, {least - 1, 0, 1, false}, &kept, &too_little));
  EXPECT_EQ(too_little.fault, MatchFault::out_of_memory);
  close(pair.source_fd);
  close(pair.target_fd);
}

// From the least memory up, each step a little more: every match goes through, in no
// more passes than the step before.
TEST_F(BlockMatchTest, MoreMemoryNeverFailsWhereLessWorked) {
  Pair pair{};
  make_pair(this, &pair);
  const int64_t least = least_match_memory(static_cast<int64_t>(pair.target.size()));
  int64_t passes_before = INT64_MAX;
  for (int64_t memory = least; memory < least + (int64_t{1} << 20); memory += 9000) {
    SCOPED_TRACE(memory);
    Kept kept;
    MatchReport report{};
    ASSERT_TRUE(match(pair, {memory, 0, 1, false}, &kept, &report));
    EXPECT_LE(report.passes, passes_before);
    passes_before = report.passes;
    expect_matches(pair, kept, report);
  }
  close(pair.source_fd);
  close(pair.target_fd);
}

}  // namespace
