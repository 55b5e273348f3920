// The block copy and the single-byte write of the run, over real files: whole blocks,
// bytes past the source's end as 0xFF, and byte writes ordered with the copies around
// them, whichever way the destination gathers them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remap/remap.h"
#include "tests/destination_support.h"
#include "tests/temp_folder.h"

namespace {

using BlockCopyTest = TempFolderTest;

TEST_F(BlockCopyTest, CopiesAndByteWritesLandInTheOrderMade) {
  std::string source(100, '\0');
  for (size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<char>('a' + i % 26);
  }
  auto run = std::make_unique<RunState>();
  run->source = source_open(write_file("in.bin", source).c_str(), DEFAULT_FILE_LIMITS);
  run->destination = destination_open(path("out.bin").c_str(), DEFAULT_FILE_LIMITS);
  ASSERT_NE(run->source, nullptr);
  ASSERT_NE(run->destination, nullptr);

  copy_block(run.get(), 1, 0);              // bytes 32 to 63
  put_byte_at('X', 5, run->destination);    // over the copy before it
  copy_block(run.get(), 3, 2);              // bytes 96 to 99, then 28 of 0xFF
  put_byte_at('Y', 70, run->destination);   // into the gap, then copied over:
  copy_block(run.get(), 0, 2);              // no: block 2 again, from block 0
  copy_block(run.get(), 2, 1);              // bytes 64 to 95 over the Y at 70
  put_byte_at('Z', 200, run->destination);  // past everything: a gap before it

  EXPECT_TRUE(destination_finish(run->destination));
  source_close(run->source);
  EXPECT_EQ(destination_close(run->destination), 0);
  run->source = nullptr;
  run->destination = nullptr;

  std::string expected = source.substr(32, 32);
  expected[5] = 'X';
  expected += source.substr(64, 32);
  expected += source.substr(0, 32);
  expected.resize(200, '\0');
  expected += 'Z';
  EXPECT_EQ(read_file(path("out.bin")), expected);
}

}  // namespace
