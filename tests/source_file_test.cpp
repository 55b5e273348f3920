// The source file: blocks read by offset, whole or through the page cache, bytes past
// the end as 0xFF, a source that shrinks, read failures, and what cannot be a source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/source_file.h"
#include "tests/plan.h"
#include "tests/temp_folder.h"

namespace {

using namespace std::string_literals;

using SourceFileTest = TempFolderTest;

// The ways a source is held: whole, and in pages of 4 KiB with few or many kept.
FileLimits limits_with(int64_t whole_limit, int32_t cache_pages) {
  FileLimits limits = DEFAULT_FILE_LIMITS;
  limits.source_whole_limit = whole_limit;
  limits.source_page_size = 4096;
  limits.source_cache_pages = cache_pages;
  return limits;
}

const Plan PLANS[] = {
    {"whole", DEFAULT_FILE_LIMITS, 0},
    {"paged, two pages kept", limits_with(0, 2), 0},
    {"paged, every page kept", limits_with(0, 1000), 0},
    {"paged, no cache", limits_with(0, 0), 0},
};

std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  return bytes;
}

// What a read of count bytes at offset must give: the file's bytes, then 0xFF.
std::string expected_at(const std::string &bytes, int64_t offset, int32_t count) {
  std::string expected(static_cast<size_t>(count), '\xFF');
  for (int32_t i = 0; i < count; ++i) {
    auto at = static_cast<size_t>(offset + i);
    if (offset + i < static_cast<int64_t>(bytes.size())) {
      expected[static_cast<size_t>(i)] = bytes[at];
    }
  }
  return expected;
}

std::string read_of(SourceFile *source, int64_t offset, int32_t count) {
  std::string bytes(static_cast<size_t>(count), '?');
  EXPECT_TRUE(source_read(source, offset, reinterpret_cast<unsigned char *>(bytes.data()), count));
  return bytes;
}

TEST_F(SourceFileTest, ReadsAtChosenOffsetsInEveryPlan) {
  const std::string bytes = pattern(40000);
  std::string file = write_file("source.bin", bytes);
  const int64_t offsets[] = {0,     1,     4064,  4080, 4095,  4096,  16383,   16384,
                             32768, 39968, 39990, 5,    39999, 40000, 1 << 20, 0};
  for (const Plan &plan : PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(file.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    for (int64_t offset : offsets) {
      for (int32_t count : {1, 32}) {
        SCOPED_TRACE(std::to_string(count) + " at " + std::to_string(offset));
        EXPECT_EQ(read_of(source, offset, count), expected_at(bytes, offset, count));
      }
    }
    EXPECT_FALSE(source_error(source));
    source_close(source);
  }
}

TEST_F(SourceFileTest, BytesAreNotTranslated) {
  std::string file = write_file("source.bin", "a\r\n\x1A\0b"s);
  SourceFile *source = source_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(read_of(source, 0, 8), "a\r\n\x1A\0b\xFF\xFF"s);
  source_close(source);
}

TEST_F(SourceFileTest, FarPastTheEndReadsAs0xFF) {
  std::string file = write_file("source.bin", pattern(100));
  for (const Plan &plan : PLANS) {
    SCOPED_TRACE(plan.name);
    SourceFile *source = source_open(file.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    for (int64_t offset : {int64_t{100}, int64_t{16384}, int64_t{1} << 40, INT64_MAX - 32}) {
      EXPECT_EQ(read_of(source, offset, 32), std::string(32, '\xFF')) << offset;
    }
    EXPECT_FALSE(source_error(source));
    source_close(source);
  }
}

// A source that shrinks while it is read: what is gone reads as past the end, never
// as a fault, whether the bytes were read whole on first use or page by page.
TEST_F(SourceFileTest, ShrunkSourceReadsAsEnded) {
  const std::string bytes = pattern(100000);
  for (const Plan &plan : PLANS) {
    SCOPED_TRACE(plan.name);
    std::string file = write_file("source.bin", bytes);
    SourceFile *source = source_open(file.c_str(), plan.limits);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(truncate(file.c_str(), 10), 0);
    EXPECT_EQ(read_of(source, 0, 32), expected_at(bytes.substr(0, 10), 0, 32));
    EXPECT_EQ(read_of(source, 50000, 32), std::string(32, '\xFF'));
    EXPECT_FALSE(source_error(source));
    source_close(source);
  }
}

// A file that tells a size of 0 but has bytes, as those of /proc do, has no known size
// and is read as it reads, in every plan; a file that is empty is what its size says.
TEST_F(SourceFileTest, FileOfSizeZeroIsReadAsItReads) {
  struct SizeCase {
    const char *name;
    std::string path;
    int64_t size;        // expected
    bool unreported;     // expected
    std::string block0;  // expected
  };
  const SizeCase cases[] = {
      {"a file of /proc", "/proc/sys/kernel/ostype", -1, true, "Linux\n" + std::string(26, '\xFF')},
      {"an empty file", write_file("empty.bin", ""), 0, false, std::string(32, '\xFF')},
  };
  for (const SizeCase &c : cases) {
    for (const Plan &plan : PLANS) {
      SCOPED_TRACE(c.name + ", "s + plan.name);
      SourceFile *source = source_open(c.path.c_str(), plan.limits);
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source_size(source), c.size);
      EXPECT_EQ(source_size_unreported(source), c.unreported);
      EXPECT_EQ(read_of(source, 0, 32), c.block0);
      EXPECT_EQ(read_of(source, 4096, 32), std::string(32, '\xFF'));
      EXPECT_FALSE(source_error(source));
      source_close(source);
    }
  }
}

TEST_F(SourceFileTest, ReadFailureSetsTheErrorFlag) {
  // The process's own memory reads as a file; its first page is never mapped, so reading
  // it fails with EIO.
  SourceFile *source = source_open("/proc/self/mem", DEFAULT_FILE_LIMITS);
  ASSERT_NE(source, nullptr);
  unsigned char block[32];
  EXPECT_FALSE(source_read(source, 0, block, 32));
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_TRUE(source_error(source));
  source_close(source);
}

TEST_F(SourceFileTest, OpenFailures) {
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  // Nobody holds the FIFO's other end: an open that waited for it would never return.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string &name : {path("missing.bin"), path("folder"), path("folder") + "/",
                                  path("fifo"), path("no_folder/file.bin"), std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(source_open(name.c_str(), DEFAULT_FILE_LIMITS), nullptr);
  }
  EXPECT_EQ(source_open(nullptr, DEFAULT_FILE_LIMITS), nullptr);
  source_close(nullptr);
}

// Reads far more of a source than is kept in memory, jumping around it, so that pages
// are given up and read again.
TEST_F(SourceFileTest, ScatteredReadsOfALargeSourceSeeItsBytes) {
  constexpr int64_t SIZE = int64_t{4} << 20;
  constexpr int64_t MARK_EVERY = 4099;  // a prime, so marks fall at every place in a page
  std::string file = path("source.bin");
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, SIZE), 0);
  auto mark = [](int64_t offset) { return static_cast<char>(1 + offset / MARK_EVERY % 251); };
  std::mt19937_64 random(7);
  std::vector<int64_t> marked;
  for (int i = 0; i < 2000; ++i) {
    int64_t offset = static_cast<int64_t>(random() % (SIZE / MARK_EVERY)) * MARK_EVERY;
    char byte = mark(offset);
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    marked.push_back(offset);
  }
  close(fd);

  SourceFile *source = source_open(file.c_str(), limits_with(0, 64));  // 256 KiB of 4 MiB
  ASSERT_NE(source, nullptr);
  for (int round = 0; round < 3; ++round) {
    for (int64_t offset = 0; offset < SIZE; offset += 2048) {  // more than is kept
      bool is_marked = std::find(marked.begin(), marked.end(), offset) != marked.end();
      ASSERT_EQ(read_of(source, offset, 1), std::string(1, is_marked ? mark(offset) : '\0'));
    }
    for (int64_t offset : marked) {
      std::string expected(1, mark(offset));
      expected += offset + 1 < SIZE ? '\0' : '\xFF';
      ASSERT_EQ(read_of(source, offset, 2), expected) << "at " << offset;
    }
    EXPECT_EQ(read_of(source, SIZE - 1, 2), "\0\xFF"s);
    std::shuffle(marked.begin(), marked.end(), random);
  }
  EXPECT_FALSE(source_error(source));
  source_close(source);
}

TEST_F(SourceFileTest, IdentityFollowsLinks) {
  std::string file = write_file("source.bin", "same");
  std::string twin = write_file("twin.bin", "same");
  ASSERT_EQ(symlink(file.c_str(), path("symbolic").c_str()), 0);
  ASSERT_EQ(link(file.c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  SourceFile *source = source_open(file.c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(source, nullptr);
  FileIdentity opened = source_identity(source);
  for (const std::string &name :
       {file, path("symbolic"), path("hard"), folder_ + "/./source.bin"}) {
    EXPECT_TRUE(same_file(opened, identity_of_path(name.c_str()))) << name;
  }
  for (const std::string &name : {twin, path("missing"), path("dangling"), folder_}) {
    EXPECT_FALSE(same_file(opened, identity_of_path(name.c_str()))) << name;
  }
  EXPECT_FALSE(same_file(FileIdentity{}, FileIdentity{}));  // unknown is nobody's
  source_close(source);
}

}  // namespace
