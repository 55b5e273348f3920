// The round trip's slips, end to end: a ROM's tiles pulled out and put back, with each
// mistake a user makes on the way (the inverse run without --patch, the header lines
// swapped, a script of its header only, a short tiles file patched back, the script's
// own name as standard output, a destination named "-"), and the re-runs that must not
// be taken for one. Each row lays out a fresh folder and checks every file in it after.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

constexpr int64_t ROM_SIZE = 65536;

// A ROM of distinct blocks with no zero byte, so that a block written as zeros shows.
const std::string ROM = [] {
  std::string bytes(ROM_SIZE, '\0');
  for (int64_t i = 0; i < ROM_SIZE; i++) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(1 + (i * 7 + i / 251) % 255);
  }
  return bytes;
}();

std::string rom_block(int64_t k) { return ROM.substr(static_cast<size_t>(k * BLOCK), BLOCK); }

const std::string TILES = rom_block(5) + rom_block(9);         // pulled by PULL
const std::string EDITED = std::string(2 * BLOCK, '\x77');     // the tiles, edited
const std::string PULL = "rom.bin\ntiles.bin\n5>0\n9>1\n";     // two tiles out of the ROM
const std::string BACK = "tiles.bin\nrom.bin\n0>5\n1>9\n";     // its inverse
const std::string SWAPPED = "tiles.bin\nrom.bin\n5>0\n9>1\n";  // PULL, its header swapped

// What the inverse makes of the edited tiles when run without --patch: a new file of
// ten blocks, zeros but for the two.
const std::string BACK_MADE = std::string(5 * BLOCK, '\0') + EDITED.substr(0, BLOCK) +
                              std::string(3 * BLOCK, '\0') + EDITED.substr(BLOCK);

// The ROM with the edited tiles put back, as --patch makes it.
const std::string PATCHED = [] {
  std::string bytes = ROM;
  bytes.replace(5 * BLOCK, BLOCK, EDITED.substr(0, BLOCK));
  bytes.replace(9 * BLOCK, BLOCK, EDITED.substr(BLOCK));
  return bytes;
}();

const std::string LONG_NAME(255, 'r');  // as long as a name may be: no room for a "~"

std::string kept_warning(const std::string &held, const std::string &written,
                         const std::string &length, const std::string &kept) {
  return "map.txt: warning: rom.bin holds " + held + " bytes; the run writes " + written +
         " of them into a " + length + "-byte file, the rest become zeros or go; " + kept +
         ". To write blocks into rom.bin, run with --patch\n";
}
const std::string BACK_WARNING =
    kept_warning("65,536", "64", "320", "the old file is kept as rom.bin~");
const std::string BACK_ERROR =
    "map.txt: error: rom.bin holds 65,536 bytes; the run writes 64 of them into a 320-byte "
    "file, the rest would become zeros or go, so the run stops. To write blocks into rom.bin, "
    "run with --patch\n";

struct SlipRow {
  const char *name;
  std::vector<std::string> args;             // after the program's name
  std::map<std::string, std::string> files;  // the folder before the run, name and bytes
  int exit_code = 0;
  std::string out{};                           // standard output, whole; unless out_has
  std::vector<std::string> out_has{};          // lines standard output holds, for --check
  std::string err{};                           // standard error, whole
  std::map<std::string, std::string> after{};  // the folder after; empty: as it was
  bool again = false;   // the same run made first: a re-run over its own output, which
                        // must leave the folder as that first run left it
  bool linked = false;  // rom.bin has a second hard link, rom.link, and is written in place
  bool shell = false;   // the arguments are a command for /bin/sh, the tool as $0
  const char *not_on_windows = nullptr;  // why the Windows build is not held to the row
};

void PrintTo(const SlipRow &row, std::ostream *out) { *out << row.name; }

std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string> &changes) {
  for (const auto &[name, bytes] : changes) {
    files[name] = bytes;
  }
  return files;
}

const std::map<std::string, std::string> BACK_FOLDER = {
    {"map.txt", BACK}, {"tiles.bin", EDITED}, {"rom.bin", ROM}};

// clang-format off
const SlipRow SLIP_ROWS[] = {
    // The inverse run without --patch: the ROM is kept beside, and the warning says why.
    {.name = "InverseWithoutPatch", .args = {"map.txt"}, .files = BACK_FOLDER,
     .out = "Creating rom.bin from tiles.bin\n", .err = BACK_WARNING,
     .after = with(BACK_FOLDER, {{"rom.bin", BACK_MADE}, {"rom.bin~", ROM}})},
    {.name = "InverseWithoutPatchStrict", .args = {"--strict", "map.txt"}, .files = BACK_FOLDER,
     .exit_code = 1, .out = "Creating rom.bin from tiles.bin\n", .err = BACK_ERROR},
    {.name = "InverseWithPatch", .args = {"--patch", "map.txt"}, .files = BACK_FOLDER,
     .out = "Patching rom.bin from tiles.bin\n", .after = with(BACK_FOLDER, {{"rom.bin", PATCHED}})},
    {.name = "InverseWithBackup", .args = {"--backup", "map.txt"}, .files = BACK_FOLDER,
     .out = "Creating rom.bin from tiles.bin\n",
     .err = kept_warning("65,536", "64", "320", "the old file stays as rom.bin~, as --backup asks"),
     .after = with(BACK_FOLDER, {{"rom.bin", BACK_MADE}, {"rom.bin~", ROM}})},
    // As long as the ROM, but for two blocks all holes: the ROM's data is what it loses.
    {.name = "InverseReachingTheLastBlock", .args = {"map.txt"},
     .files = with(BACK_FOLDER, {{"map.txt", "tiles.bin\nrom.bin\n0>5\n1>2047\n"}}),
     .out = "Creating rom.bin from tiles.bin\n",
     .err = kept_warning("65,536", "64", "65,536", "the old file is kept as rom.bin~"),
     .after = with(BACK_FOLDER, {{"map.txt", "tiles.bin\nrom.bin\n0>5\n1>2047\n"},
                                 {"rom.bin", std::string(5 * BLOCK, '\0') + EDITED.substr(0, BLOCK) +
                                             std::string((2047 - 6) * BLOCK, '\0') + EDITED.substr(BLOCK)},
                                 {"rom.bin~", ROM}})},
    // A sheet of eight tiles, four put back without --patch: as long, in one page, but
    // four of its tiles become zeros.
    {.name = "InverseIntoASmallSheet", .args = {"map.txt"},
     .files = {{"map.txt", "tiles.bin\nsheet.bin\n0>1\n1>3\n"}, {"tiles.bin", EDITED},
               {"sheet.bin", ROM.substr(0, 4 * BLOCK)}},
     .out = "Creating sheet.bin from tiles.bin\n",
     .err = "map.txt: warning: sheet.bin holds 128 bytes; the run writes 64 of them into a 128-byte"
            " file, the rest become zeros or go; the old file is kept as sheet.bin~. To write"
            " blocks into sheet.bin, run with --patch\n",
     .after = {{"map.txt", "tiles.bin\nsheet.bin\n0>1\n1>3\n"}, {"tiles.bin", EDITED},
               {"sheet.bin", std::string(BLOCK, '\0') + EDITED.substr(0, BLOCK) +
                             std::string(BLOCK, '\0') + EDITED.substr(BLOCK)},
               {"sheet.bin~", ROM.substr(0, 4 * BLOCK)}}},
    {.name = "CheckForetellsTheKeepOfASmallSheet", .args = {"--check", "map.txt"},
     .files = {{"map.txt", "tiles.bin\nsheet.bin\n0>1\n1>3\n"}, {"tiles.bin", EDITED},
               {"sheet.bin", ROM.substr(0, 4 * BLOCK)}},
     .exit_code = 1,
     .out_has = {"kept: the old file holds more than the run writes in its place, and stays as"
                 " sheet.bin~"},
     .err = "map.txt: warning: sheet.bin holds 128 bytes; the run writes 64 of them into a 128-byte"
            " file, the rest become zeros or go; the old file is kept as sheet.bin~. To write"
            " blocks into sheet.bin, run with --patch\n"},
    // Written in place, as its second link asks, the old bytes are copied aside first.
    {.name = "InverseInPlaceThroughHardLink", .args = {"map.txt"}, .files = BACK_FOLDER,
     .out = "Creating rom.bin from tiles.bin\n", .err = BACK_WARNING,
     .after = with(BACK_FOLDER, {{"rom.bin", BACK_MADE}, {"rom.link", BACK_MADE}, {"rom.bin~", ROM}}),
     .linked = true},
    // A backup kept before is never replaced by a file kept now.
    {.name = "KeptBesideAnEarlierBackup", .args = {"map.txt"},
     .files = with(BACK_FOLDER, {{"rom.bin~", "an earlier backup"}}),
     .out = "Creating rom.bin from tiles.bin\n",
     .err = kept_warning("65,536", "64", "320", "the old file is kept as rom.bin~2"),
     .after = with(BACK_FOLDER, {{"rom.bin", BACK_MADE}, {"rom.bin~", "an earlier backup"},
                                 {"rom.bin~2", ROM}})},
    // Header lines swapped, both files there: the ROM is made of the tiles' past-end
    // bytes, and kept.
    {.name = "HeaderLinesSwapped", .args = {"map.txt"},
     .files = {{"map.txt", SWAPPED}, {"tiles.bin", TILES}, {"rom.bin", ROM}},
     .out = "Creating rom.bin from tiles.bin\n",
     .err = "map.txt:3: warning: source block 5 reaches past the end of tiles.bin (64 bytes);"
            " bytes past it read as 0xFF; read as 5>0\n" +
            kept_warning("65,536", "64", "64", "the old file is kept as rom.bin~"),
     .after = {{"map.txt", SWAPPED}, {"tiles.bin", TILES}, {"rom.bin", std::string(64, '\xFF')},
               {"rom.bin~", ROM}}},
    {.name = "HeaderLinesSwappedSourceMissing", .args = {"map.txt"},
     .files = {{"map.txt", SWAPPED}, {"rom.bin", ROM}}, .exit_code = 1,
     .out = "Creating rom.bin from tiles.bin\n",
     .err = "Can't open file tiles.bin\n  the source (line 1 of map.txt): "s + NOT_HERE +
            "  line 2 names rom.bin, which is there: the two header lines may be swapped (line 1"
            " names the file read, line 2 the file made)\n"},
    // A name that leaves no room for the kept file's: the run fails before anything
    // changes, as --check says it would.
    {.name = "KeptNameTooLong", .args = {"map.txt"},
     .files = {{"map.txt", "tiles.bin\n" + LONG_NAME + "\n0>5\n"}, {"tiles.bin", EDITED},
               {LONG_NAME, ROM}},
     .exit_code = 1, .out = "Creating " + LONG_NAME + " from tiles.bin\n",
     .err = "Can't write file " + LONG_NAME + "~\n  the backup of the destination: File name too"
            " long\n  " + LONG_NAME + " is kept as it was\n",
     .not_on_windows = "the system's words for a name too long"},
    {.name = "CheckOfKeptNameTooLong", .args = {"--check", "map.txt"},
     .files = {{"map.txt", "tiles.bin\n" + LONG_NAME + "\n0>5\n"}, {"tiles.bin", EDITED},
               {LONG_NAME, ROM}},
     .exit_code = 1, .out_has = {"faults: 1"},
     .err = "Can't write file " + LONG_NAME + "~\n  the backup of the destination: File name too"
            " long\n  " + LONG_NAME + " is kept as it was\n",
     .not_on_windows = "the system's words for a name too long"},
    // A script of its header only empties the file, which is kept.
    {.name = "HeaderOnly", .args = {"map.txt"},
     .files = {{"map.txt", "tiles.bin\nrom.bin\n"}, {"tiles.bin", TILES}, {"rom.bin", ROM}},
     .out = "Creating rom.bin from tiles.bin\n",
     .err = kept_warning("65,536", "0", "0", "the old file is kept as rom.bin~"),
     .after = {{"map.txt", "tiles.bin\nrom.bin\n"}, {"tiles.bin", TILES}, {"rom.bin", ""},
               {"rom.bin~", ROM}}},
    {.name = "HeaderOnlyStrict", .args = {"--strict", "map.txt"},
     .files = {{"map.txt", "tiles.bin\nrom.bin\n"}, {"tiles.bin", TILES}, {"rom.bin", ROM}},
     .exit_code = 1, .out = "Creating rom.bin from tiles.bin\n",
     .err = "map.txt: error: rom.bin holds 65,536 bytes; the run writes 0 of them into a 0-byte"
            " file, the rest would become zeros or go, so the run stops. To write blocks into"
            " rom.bin, run with --patch\n"},
    {.name = "HeaderOnlyOverAnEmptyFile", .args = {"map.txt"},
     .files = {{"map.txt", "tiles.bin\nrom.bin\n"}, {"tiles.bin", TILES}, {"rom.bin", ""}},
     .out = "Creating rom.bin from tiles.bin\n"},
    // A script that lost its last lines makes a shorter file: the old one is kept.
    {.name = "ScriptThatShrank", .args = {"map.txt"},
     .files = {{"map.txt", "rom.bin\ntiles.bin\n5>0\n"}, {"rom.bin", ROM}, {"tiles.bin", TILES}},
     .out = "Creating tiles.bin from rom.bin\n",
     .err = "map.txt: warning: tiles.bin holds 64 bytes; the run writes 32 of them into a"
            " 32-byte file, the rest become zeros or go; the old file is kept as tiles.bin~. To"
            " write blocks into tiles.bin, run with --patch\n",
     .after = {{"map.txt", "rom.bin\ntiles.bin\n5>0\n"}, {"rom.bin", ROM},
               {"tiles.bin", rom_block(5)}, {"tiles.bin~", TILES}}},
    // Runs over their own earlier output: nothing kept, nothing said.
    {.name = "RerunOfTheSameScript", .args = {"map.txt"},
     .files = {{"map.txt", PULL}, {"rom.bin", ROM}}, .out = "Creating tiles.bin from rom.bin\n",
     .again = true},
    {.name = "ScriptThatGrew", .args = {"map.txt"},
     .files = {{"map.txt", PULL + "11>2\n"}, {"rom.bin", ROM}, {"tiles.bin", TILES}},
     .out = "Creating tiles.bin from rom.bin\n",
     .after = {{"map.txt", PULL + "11>2\n"}, {"rom.bin", ROM}, {"tiles.bin", TILES + rom_block(11)}}},
    {.name = "SparseJobOverItsOwnOutput", .args = {"map.txt"},
     .files = {{"map.txt", "rom.bin\nsparse.bin\n1>0\n2>40000\n3>90000\n"}, {"rom.bin", ROM}},
     .out = "Creating sparse.bin from rom.bin\n", .again = true},
    {.name = "DenseJobWithGapsOverItsOwnOutput", .args = {"map.txt"},
     .files = {{"map.txt", "rom.bin\ngaps.bin\n1>0\n2>4\n3>8\n4>2047\n"}, {"rom.bin", ROM}},
     .out = "Creating gaps.bin from rom.bin\n", .again = true},
    // --patch puts blocks back: one the tiles file lacks is an error, nothing written.
    {.name = "PatchFromAShortSource", .args = {"--patch", "map.txt"},
     .files = with(BACK_FOLDER, {{"tiles.bin", EDITED.substr(0, 40)}}), .exit_code = 1,
     .out = "Patching rom.bin from tiles.bin\n",
     .err = "map.txt:4: error: source block 1 reaches past the end of tiles.bin (40 bytes); --patch"
            " writes no 0xFF into rom.bin\n"},
    // --check foretells: the size after a patch and the blocks it changes; the old file a
    // plain run would keep, with the run's own warning.
    {.name = "CheckPatch", .args = {"--check", "--patch", "map.txt"}, .files = BACK_FOLDER,
     .out_has = {"destination size: 65,536 bytes",
                 "blocks changed: 2 of the 2 mapped differ from what the destination holds now"}},
    {.name = "CheckPatchOfTheSameBlocks", .args = {"--check", "--patch", "map.txt"},
     .files = with(BACK_FOLDER, {{"tiles.bin", TILES}}),
     .out_has = {"blocks changed: 0 of the 2 mapped differ from what the destination holds now"}},
    {.name = "CheckForetellsTheKeep", .args = {"--check", "map.txt"}, .files = BACK_FOLDER,
     .exit_code = 1, .out_has = {"destination size: 320 bytes",
                                 "kept: the old file holds more than the run writes in its place,"
                                 " and stays as rom.bin~"},
     .err = BACK_WARNING},
    {.name = "CheckForetellsNoKeepOnARerun", .args = {"--check", "map.txt"},
     .files = {{"map.txt", PULL}, {"rom.bin", ROM}, {"tiles.bin", TILES}},
     .out_has = {"warnings: 0"}},
    // A script run from another folder than its own, whose names are read from there.
    {.name = "SourceOnlyInTheScriptsFolder", .args = {"proj/map.txt"},
     .files = {{"proj/map.txt", "rom.bin\nout.bin\n0>0\n"}, {"proj/rom.bin", ROM}}, .exit_code = 1,
     .out = "Creating out.bin from rom.bin\n",
     .err = "Can't open file rom.bin\n  the source (line 1 of proj/map.txt): "s + NOT_HERE +
            "  proj/rom.bin is there: names are read from the current folder, not the script's\n"},
    // "-" as the path: standard input, unless a file of that name is here.
    {.name = "DashReadsStandardInput", .args = {"exec \"$0\" - < map.txt"},
     .files = {{"map.txt", PULL}, {"rom.bin", ROM}}, .out = "Creating tiles.bin from rom.bin\n",
     .after = {{"map.txt", PULL}, {"rom.bin", ROM}, {"tiles.bin", TILES}}, .shell = true},
    {.name = "DashNamesAFileThatIsThere", .args = {"exec \"$0\" - < map.txt"},
     .files = {{"map.txt", PULL}, {"-", "rom.bin\ndash.bin\n5>0\n"}, {"rom.bin", ROM}},
     .out = "Creating dash.bin from rom.bin\n",
     .err = "-: warning: a file named - is in the current folder, and is read as the script;"
            " standard input is read for a path of - only where there is none (./- names the"
            " file)\n",
     .after = {{"map.txt", PULL}, {"-", "rom.bin\ndash.bin\n5>0\n"}, {"rom.bin", ROM},
               {"dash.bin", rom_block(5)}},
     .shell = true},
    // Names that mean something else.
    {.name = "InverseIntoItsOwnScript", .args = {"exec \"$0\" --invert map.txt > map.txt"},
     .files = {{"map.txt", PULL}, {"rom.bin", ROM}, {"tiles.bin", TILES}}, .exit_code = 1,
     .err = "Can't open file map.txt\n  the map script is the file that standard output goes to;"
            " the shell emptied it before blockremap ran: send the output to another file\n",
     .after = {{"map.txt", ""}, {"rom.bin", ROM}, {"tiles.bin", TILES}}, .shell = true},
    {.name = "DestinationDash", .args = {"map.txt"},
     .files = {{"map.txt", "rom.bin\n-\n0>0\n"}, {"rom.bin", ROM}}, .exit_code = 1,
     .out = "Creating - from rom.bin\n",
     .err = "Can't open file -\n  the destination (line 2 of map.txt): - is no name for standard"
            " output here, as a run writes a file by offset and replaces it whole; a file named -"
            " is written as ./-\n"},
    {.name = "DestinationDevStdout", .args = {"map.txt"},
     .files = {{"map.txt", "rom.bin\n/dev/stdout\n0>0\n"}, {"rom.bin", ROM}}, .exit_code = 1,
     .out = "Creating /dev/stdout from rom.bin\n",
     .err = "Can't open file /dev/stdout\n  the destination (line 2 of map.txt): /dev/stdout is"
            " one of the tool's own standard streams, which a run cannot write by offset or"
            " replace whole; name a file\n"},
};
// clang-format on

class Slip : public EndToEnd, public ::testing::WithParamInterface<SlipRow> {};

Outcome run_slip(const SlipRow &row, const EndToEnd &folder) {
  std::vector<std::string> argv = {"blockremap"};
  const char *program = TOOL;
  if (row.shell) {
    argv = {"sh", "-c", row.args[0], TOOL};
    program = "/bin/sh";
  } else {
    argv.insert(argv.end(), row.args.begin(), row.args.end());
  }
  return run_program(folder.folder_, folder.work_, program, argv);
}

TEST_P(Slip, KeepsEveryFileAndSaysWhy) {
  const SlipRow &row = GetParam();
  if (row.shell) {
    SKIP_FOR_WINDOWS_BUILD("the shell's redirection of the Linux tool");
  }
  if (row.linked) {
    SKIP_FOR_WINDOWS_BUILD("hard links made by the Linux side");
  }
  if (row.not_on_windows != nullptr) {
    SKIP_FOR_WINDOWS_BUILD(row.not_on_windows);
  }
  for (const auto &[name, bytes] : row.files) {
    std::filesystem::create_directories(std::filesystem::path(in_work(name)).parent_path());
    ASSERT_TRUE(write_bytes(in_work(name), bytes)) << name;
  }
  if (row.linked) {
    ASSERT_EQ(link(in_work("rom.bin").c_str(), in_work("rom.link").c_str()), 0);
  }
  if (row.again) {
    ASSERT_EQ(run_slip(row, *this).exit_code, 0) << "the first run";
  }
  std::map<std::string, std::string> before = folder_contents(work_);
  Outcome outcome = run_slip(row, *this);
  EXPECT_EQ(outcome.exit_code, row.exit_code);
  if (row.out_has.empty()) {
    EXPECT_EQ(outcome.out, row.out);
  }
  for (const std::string &line : row.out_has) {
    EXPECT_NE(outcome.out.find(line + "\n"), std::string::npos) << line << "\nin\n" << outcome.out;
  }
  EXPECT_EQ(for_this_build(outcome.err), for_this_build(with_work_folder(row.err, *this)));
  std::map<std::string, std::string> expected = row.after.empty() ? before : row.after;
  std::map<std::string, std::string> after = folder_contents(work_);
  EXPECT_EQ(changes_besides(expected, after, ""), "");
}

std::string slip_name(const ::testing::TestParamInfo<SlipRow> &row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, Slip, ::testing::ValuesIn(SLIP_ROWS), slip_name);

}  // namespace
