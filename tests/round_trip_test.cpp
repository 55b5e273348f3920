// The round trip, end to end: blocks patched into an existing destination, a script
// inverted, and a script derived from two files; rows of each mode, then random scripts
// and files whose round trips must come back to where they started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

const std::string OLD(10 * BLOCK, 'o');  // an old destination of ten blocks

// The old destination with blocks of the source written into it: {source, place}.
std::string patched(std::string old, const std::vector<Mapping> &mappings) {
  for (const Mapping &mapping : mappings) {
    std::string block = block_of(source_bytes(), mapping.from);
    auto at = static_cast<size_t>(mapping.to * BLOCK);
    if (old.size() < at + BLOCK) {
      old.resize(at + BLOCK, '\0');
    }
    old.replace(at, BLOCK, block);
  }
  return old;
}

// clang-format off
const ToolRow ROUND_TRIP_ROWS[] = {
    // --patch: every byte that no mapping writes stays; the file grows only where a
    // mapping reaches past its end.
    {.name = "PatchKeepsTheBytesBetween", .script = HEADER + "3>2\n7>5\n"s, .args = {"--patch", "map.txt"},
     .old_destination = OLD, .out = "Patching out.bin from in.bin\n", .made = patched(OLD, {{3, 2}, {7, 5}})},
    {.name = "PatchGrowsTheFilePastItsEnd", .script = HEADER + "3>12\n"s, .args = {"--patch", "map.txt"},
     .old_destination = OLD, .out = "Patching out.bin from in.bin\n", .made = patched(OLD, {{3, 12}})},
    {.name = "PatchInPlace", .script = HEADER + "3>0\n"s, .args = {"--patch", "--in-place", "map.txt"},
     .old_destination = OLD, .out = "Patching out.bin from in.bin\n", .made = patched(OLD, {{3, 0}})},
    {.name = "PatchOfNoDestination", .script = HEADER + "3>0\n"s, .args = {"--patch", "map.txt"},
     .exit_code = 1, .out = "Patching out.bin from in.bin\n",
     .err = "Can't open file out.bin\n"s + AS_DESTINATION + "No such file or directory; --patch writes into an existing file\n",
     .blocks = "!"},
    {.name = "PatchThatStopsChangesNothing", .script = HEADER + "3>0\n-1>2\n"s, .args = {"--patch", "map.txt"},
     .old_destination = OLD, .exit_code = 1, .out = "Patching out.bin from in.bin\n",
     .err = "map.txt:4: negative block index\n", .blocks = "="},

    // --invert: the destination blocks back to where they came from, in the order of the
    // source blocks; the last mapping to a block wins, a source block copied to several
    // places comes back from the last, and blocks from past the source's end are left out.
    {.name = "InvertOfAPermutation", .script = HEADER + "2>0\n0>1\n1>2\n"s, .args = {"--invert", "map.txt"},
     .destination_name = "", .out = "out.bin\nin.bin\n1>0\n2>1\n0>2\n", .blocks = "?"},
    {.name = "InvertTakesTheLastOfEach", .script = HEADER + "5>0\n9>1\n5>2\n4>1\n1290>3\n"s,
     .args = {"--invert", "map.txt"}, .destination_name = "", .out = "out.bin\nin.bin\n1>4\n2>5\n",
     .err = "map.txt:7: warning: source block 1290 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1290>3\n"
            "map.txt: warning: 1 source block was copied to more than one place; the inverse takes each from the last\n"
            "map.txt: warning: 1 destination block comes from past the end of in.bin, whose bytes are no source's; the inverse leaves it out\n",
     .blocks = "?"},
    {.name = "InvertStrictStopsAtTheFirstWarning", .script = HEADER + "5>0\n5>2\n"s,
     .args = {"--invert", "--strict", "map.txt"}, .destination_name = "", .exit_code = 1, .out = "",
     .err = "map.txt: error: 1 source block was copied to more than one place; the inverse takes each from the last\n",
     .blocks = "?"},
    {.name = "InvertStopsAtAFault", .script = HEADER + "5>0\n-1>2\n"s, .args = {"--invert", "map.txt"},
     .destination_name = "", .exit_code = 1, .out = "", .err = "map.txt:4: negative block index\n", .blocks = "?"},

    // --derive: S>D for every block of line 2's file found in line 1's, the lowest S.
    {.name = "DeriveOfARearrangement", .script = "in.bin\nout.bin\n"s, .args = {"--derive", "map.txt"},
     .old_destination = block_of(source_bytes(), 7) + block_of(source_bytes(), 3) + std::string(32, '\0') + block_of(source_bytes(), 7),
     .out = "in.bin\nout.bin\n7>0\n3>1\n7>3\n", .blocks = "="},
    {.name = "DeriveNamesTheBlocksFoundNowhere", .script = "in.bin\nout.bin\n"s, .args = {"--derive", "map.txt"},
     .old_destination = block_of(source_bytes(), 7) + std::string(64, 'q') + block_of(source_bytes(), 1280) + "tail",
     .exit_code = 1, .out = "in.bin\nout.bin\n7>0\n1280>3\n",
     .err = "map.txt: warning: 3 blocks of out.bin are in no block of in.bin: 1-2, 4\n"
            "map.txt: warning: the last block of in.bin is 4 bytes: a run reads it with 28 bytes"
            " of 0xFF after them, which only a block that ends so matches\n"
            "map.txt: warning: the last block of out.bin is 4 bytes: a run makes whole blocks, so"
            " the remade file is 28 bytes longer\n",
     .blocks = "="},
    // The copy's end: zero blocks that the source has none of; a third header line, the
    // name the derived script's line 2 carries.
    {.name = "DeriveOfACopyEndingInZeros", .script = "in.bin\nend.bin\n"s, .args = {"--derive", "map.txt"},
     .destination_name = "end.bin", .old_destination = block_of(source_bytes(), 7) + std::string(64, '\0'),
     .exit_code = 1, .out = "in.bin\nend.bin\n7>0\n",
     .err = "map.txt: warning: 1 block of end.bin is in no block of in.bin: 2\n"
            "map.txt: warning: the last block of in.bin is 4 bytes: a run reads it with 28 bytes"
            " of 0xFF after them, which only a block that ends so matches\n"
            "map.txt: warning: end.bin ends in 2 zero blocks, and in.bin has none: the remade file"
            " ends 64 bytes short of it\n",
     .blocks = "="},
    {.name = "DeriveNamesTheCopyAsLine3Says", .script = "in.bin\nout.bin\nelsewhere/out.bin\n"s,
     .args = {"--derive", "map.txt"},
     .old_destination = block_of(source_bytes(), 7) + block_of(source_bytes(), 3),
     .out = "in.bin\nelsewhere/out.bin\n7>0\n3>1\n", .blocks = "="},
    {.name = "DeriveOfAMissingFile", .script = "in.bin\nout.bin\n"s, .args = {"--derive", "map.txt"},
     .exit_code = 1, .out = "", .err = "Can't open file out.bin\n"s + AS_DESTINATION + NOT_HERE, .blocks = "!"},

    // Options that mean nothing together: both named, with why, then the usage.
    {.name = "DeriveWithPatchShowsUsage", .script = "in.bin\nout.bin\n"s, .args = {"--derive", "--patch", "map.txt"},
     .exit_code = 1, .out = "",
     .err = "blockremap: --derive and --patch do not go together: --derive writes a script, --patch writes into a file\n"s + TOOL_USAGE,
     .blocks = "!"},
    {.name = "InvertWithInPlaceShowsUsage", .script = HEADER, .args = {"--invert", "--in-place", "map.txt"},
     .exit_code = 1, .out = "",
     .err = "blockremap: --invert and --in-place do not go together: --invert writes a script, --in-place writes into a file\n"s + TOOL_USAGE,
     .blocks = "!"},
    {.name = "CheckWithDeriveShowsUsage", .script = HEADER, .args = {"-c", "--derive", "map.txt"},
     .exit_code = 1, .out = "",
     .err = "blockremap: --check and --derive do not go together: --check reads a script and writes nothing, --derive writes a script\n"s + TOOL_USAGE,
     .blocks = "!"},
};
// clang-format on

TEST_P(ToolRun, ExitCodeOutputAndFiles) { run_row(GetParam(), *this); }

INSTANTIATE_TEST_SUITE_P(RoundTrip, ToolRun, ::testing::ValuesIn(ROUND_TRIP_ROWS), row_name);

// ---- Round trips of random scripts and files ----

class RoundTrip : public EndToEnd {
 public:
  Outcome tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"blockremap"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(folder_, work_, TOOL, argv);
  }
};

// A run, an edit of the destination's blocks, the inverse, and the inverse patched into
// a copy of the source: the source comes back with the edits in their places, and every
// other byte as it was. Scripts of permutations, repeats, gaps and blocks past the
// source's end.
TEST_F(RoundTrip, InverseUndoesAnyScript) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t source_blocks = 20 + static_cast<int64_t>(random() % 200);
    std::string source(static_cast<size_t>(source_blocks * BLOCK) + random() % 32, '\0');
    for (char &byte : source) {
      byte = static_cast<char>(random() % (round % 3 == 0 ? 2 : 256));  // some repetitive
    }
    ASSERT_TRUE(write_bytes(in_work("src.bin"), source));
    std::string script = "src.bin\ndst.bin\n";
    std::map<int64_t, int64_t> last_to;  // destination block: source block
    int64_t lines = 1 + static_cast<int64_t>(random() % 300);
    for (int64_t i = 0; i < lines; ++i) {
      auto s = static_cast<int64_t>(random() % static_cast<uint64_t>(source_blocks + 5));
      auto d = static_cast<int64_t>(random() % static_cast<uint64_t>(source_blocks * 2));
      script += std::to_string(s) + ">" + std::to_string(d) + "\n";
      last_to[d] = s;
    }
    ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
    Outcome run = tool({"map.txt"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Every third destination block edited.
    std::string destination = read_bytes(in_work("dst.bin"));
    for (size_t at = 0; at < destination.size(); at += 3 * BLOCK) {
      destination[at] = static_cast<char>(destination[at] ^ 0x5A);
    }
    ASSERT_TRUE(write_bytes(in_work("dst.bin"), destination));

    Outcome inverse = tool({"--invert", "map.txt"});
    ASSERT_EQ(inverse.exit_code, 0) << inverse.err;
    ASSERT_TRUE(inverse.out.starts_with("dst.bin\nsrc.bin\n")) << inverse.out;
    ASSERT_TRUE(write_bytes(in_work("copy.bin"), source));
    std::string back = "dst.bin\ncopy.bin\n" + inverse.out.substr(strlen("dst.bin\nsrc.bin\n"));
    ASSERT_TRUE(write_bytes(in_work("back.map"), back));
    Outcome patch = tool({"--patch", "back.map"});
    ASSERT_EQ(patch.exit_code, 0) << patch.err;

    // The model: each source block whose bytes are the source's comes back from the
    // last destination block that holds it.
    std::map<int64_t, std::pair<int64_t, int64_t>> from;  // source block: (order, place)
    int64_t order = 0;
    std::vector<std::pair<int64_t, int64_t>> final_mappings;
    std::string lines_only = script.substr(strlen("src.bin\ndst.bin\n"));
    std::map<int64_t, int64_t> order_of;  // destination block: the line that wrote it last
    for (size_t at = 0; at < lines_only.size(); ++order) {
      size_t end = lines_only.find('\n', at);
      std::string line = lines_only.substr(at, end - at);
      int64_t d = std::stoll(line.substr(line.find('>') + 1));
      order_of[d] = order;
      at = end + 1;
    }
    for (const auto &[d, s] : last_to) {
      if (s < static_cast<int64_t>(source.size()) / BLOCK) {
        auto &best = from[s];
        if (order_of[d] >= best.first) {
          best = {order_of[d], d};
        }
      }
    }
    std::string expected = source;
    for (const auto &[s, best] : from) {
      expected.replace(static_cast<size_t>(s * BLOCK), BLOCK, block_of(destination, best.second));
    }
    EXPECT_EQ(byte_difference(expected, read_bytes(in_work("copy.bin"))), "");
  }
}

// Random rearrangements of random and repetitive sources (many equal blocks, blocks of
// zero bytes), with blocks of their own mixed in: the derived script names the lowest
// source block of each block found, made by a run it remakes the file wherever every
// block was found, and the exit code says whether every block was.
TEST_F(RoundTrip, DerivedScriptRemakesTheFile) {
  std::mt19937_64 random(23);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t source_blocks = 1 + static_cast<int64_t>(random() % 300);
    std::string source;
    for (int64_t k = 0; k < source_blocks; ++k) {
      int kind = static_cast<int>(random() % 4);
      std::string block(BLOCK, '\0');
      for (char &byte : block) {
        byte = static_cast<char>(kind == 0   ? 0
                                 : kind == 1 ? 0x33
                                             : static_cast<int>(random() % 256));
      }
      source += block;
    }
    source.resize(source.size() -
                  static_cast<size_t>(random() % 8));  // now and then a short last block
    bool foreign = round % 2 == 1;
    std::string target;
    int64_t target_blocks = 1 + static_cast<int64_t>(random() % 300);
    for (int64_t k = 0; k < target_blocks; ++k) {
      if (foreign && random() % 10 == 0) {
        target += std::string(BLOCK, static_cast<char>(0x80 + random() % 64));
      } else {
        target +=
            block_of(source, static_cast<int64_t>(random() % static_cast<uint64_t>(source_blocks)));
      }
    }
    ASSERT_TRUE(write_bytes(in_work("src.bin"), source));
    ASSERT_TRUE(write_bytes(in_work("out.bin"), target));
    ASSERT_TRUE(write_bytes(in_work("pair.map"), "src.bin\nout.bin\n"));

    Outcome derived = tool({"--derive", "pair.map"});
    std::string lines = derived.out.substr(strlen("src.bin\nout.bin\n"));
    bool every_found = true;
    std::string made;
    for (int64_t d = 0; d < target_blocks; ++d) {
      std::string block = target.substr(static_cast<size_t>(d * BLOCK), BLOCK);
      int64_t lowest = -1;
      for (int64_t s = 0; s < source_blocks && lowest < 0; ++s) {
        lowest = block_of(source, s) == block ? s : -1;
      }
      every_found = every_found && lowest >= 0;
      bool zero = block == std::string(BLOCK, '\0') && d + 1 < target_blocks;
      if (lowest >= 0 && !zero) {
        made += std::to_string(lowest) + ">" + std::to_string(d) + "\n";
      }
    }
    EXPECT_EQ(lines, made);
    EXPECT_EQ(derived.exit_code, every_found ? 0 : 1) << derived.err;
    if (every_found) {
      ASSERT_TRUE(write_bytes(in_work("apply.map"), "src.bin\nagain.bin\n" + lines));
      Outcome run = tool({"apply.map"});
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(byte_difference(target, read_bytes(in_work("again.bin"))), "");
    }
  }
}

}  // namespace
