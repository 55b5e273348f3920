// The block copy of the run, over real files: whole blocks, bytes past the source's end
// as 0xFF, a block copied to again taking the later copy, gaps as zero bytes, whichever
// way the destination gathers the copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remap/remap.h"
#include "tests/destination_support.h"
#include "tests/temp_folder.h"

namespace {

using BlockCopyTest = TempFolderTest;

TEST_F(BlockCopyTest, CopiesLandInTheOrderMade) {
  std::string source(100, '\0');
  for (size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<char>('a' + i % 26);
  }
  auto run = std::make_unique<RunState>();
  run->source = source_open(write_file("in.bin", source).c_str(), DEFAULT_FILE_LIMITS);
  run->destination = destination_open(path("out.bin").c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(run->source, nullptr);
  ASSERT_NE(run->destination, nullptr);

  copy_block(run.get(), 1, 0);  // block 0: bytes 32 to 63
  copy_block(run.get(), 3, 2);  // block 2: bytes 96 to 99, then 28 of 0xFF
  copy_block(run.get(), 0, 2);  // block 2 again: bytes 0 to 31 win
  copy_block(run.get(), 2, 1);  // block 1: bytes 64 to 95
  copy_block(run.get(), 3, 4);  // past a gap: bytes 96 to 99, then 28 of 0xFF
  copy_block(run.get(), 0, 6);  // past everything: a gap before it

  EXPECT_TRUE(destination_finish(run->destination));
  source_close(run->source);
  EXPECT_EQ(destination_close(run->destination), 0);
  run->source = nullptr;
  run->destination = nullptr;

  std::string expected = source.substr(32, 64) + source.substr(0, 32);
  expected += std::string(32, '\0');
  expected += source.substr(96, 4) + std::string(28, '\xFF');
  expected += std::string(32, '\0');
  expected += source.substr(0, 32);
  EXPECT_EQ(read_file(path("out.bin")), expected);
}

}  // namespace
