// End to end: the built tool runs in a fresh folder of its own; each case checks the
// exit code, both output streams, the destination's bytes, and that the files it only
// reads (the map script and the source) are left as they were.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/needs.h"
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

constexpr char TOOL[] = BLOCKREMAP_EXE;
constexpr char LINKED_TOOL[] = "my tool";  // a link to the tool, to start it by a name with a space
constexpr int64_t BLOCK_SIZE = 32;
constexpr int64_t SOURCE_SIZE = 100;  // three whole blocks and 4 bytes of a fourth
constexpr int64_t FOUR_GIB = 4294967296;
constexpr int64_t TWO_GIB = 2147483648;

// ---- The source and the blocks expected of the destination ----

// Byte i of the source is i + 1: no zero byte and no 0xFF, and no two bytes alike.
std::string source_bytes() {
  std::string bytes;
  for (int64_t at = 0; at < SOURCE_SIZE; at++) {
    bytes += static_cast<char>(at + 1);
  }
  return bytes;
}

// Block k of a source as the tool copies it: bytes past the source's end read as 0xFF.
std::string block_of(const std::string &source, int64_t k) {
  std::string bytes;
  for (int64_t at = k * BLOCK_SIZE; at < (k + 1) * BLOCK_SIZE; at++) {
    bytes += at < static_cast<int64_t>(source.size()) ? source[static_cast<size_t>(at)] : '\xFF';
  }
  return bytes;
}

std::string source_block(int64_t k) { return block_of(source_bytes(), k); }

// The destination that a list of blocks describes: a number k stands for source block k,
// "-" for a block of zero bytes; the empty list for an empty file.
std::string blocks_of(const char *list) {
  std::string bytes;
  for (const char *at = list; *at != '\0';) {
    char *end = nullptr;
    if (*at == '-') {
      bytes += std::string(BLOCK_SIZE, '\0');
      end = const_cast<char *>(at + 1);
    } else {
      bytes += source_block(strtoll(at, &end, 10));
    }
    at = end + strspn(end, " ");
  }
  return bytes;
}

// ---- Whole runs, one row each ----

constexpr char HEADER[] = "in.bin\nout.bin\n";
constexpr char PROGRESS[] = "Creating out.bin from in.bin\n";
constexpr char USAGE[] =
    "usage: blockremap MAP-SCRIPT\n"
    "A map script: source file, destination file, then lines S>D (copy block S to D).\n";
constexpr char VERSION[] = "blockremap " BLOCKREMAP_VERSION "\n";

struct RunCase {
  const char *name;
  std::string script;                           // bytes of the map script
  std::vector<std::string> args = {"map.txt"};  // the arguments after the program name
  const char *script_name = "map.txt";          // where the script is written
  const char *source_name = "in.bin";           // where the source is written, if anywhere
  const char *destination_name = "out.bin";     // where the destination is looked for
  const char *old_destination = nullptr;        // a destination there before the run
  int exit_code = 0;
  std::string out = PROGRESS;
  std::string err{};
  // The destination expected: a list for blocks_of; "!" for none; "=" for the old
  // destination left untouched; nullptr for not checked.
  const char *blocks = "";
  bool through_link = false;               // start the tool as "./my tool"
  const char *failing_reads = nullptr;     // a file whose reads fail (the tool runs under strace)
  StreamEnd out_to = StreamEnd::captured;  // where standard output goes
  StreamEnd err_to = StreamEnd::captured;  // where standard error goes
  bool input_closed = false;               // standard input closed
};

void PrintTo(const RunCase &run_case, std::ostream *out) { *out << run_case.name; }

const std::string LONG_PATH(2047, 'a');
const std::string TOO_LONG_PATH(2048, 'a');
const std::string LONGEST_LINE = "1>2" + std::string(2043, ' ');  // 2046 characters

// One case a row or two, as the table reads best.
// clang-format off
const RunCase RUN_CASES[] = {
    // The block copy.
    {.name = "HeaderOnlyMakesEmptyDestination", .script = HEADER, .blocks = ""},
    {.name = "BlockToLaterPlaceZeroFillsGap", .script = HEADER + "0>2\n"s, .blocks = "- - 0"},
    {.name = "PartialLastBlockPaddedWithFF", .script = HEADER + "3>0\n"s, .blocks = "3"},
    {.name = "BlockPastSourceEndIsAllFF", .script = HEADER + "7>1\n"s, .blocks = "- 7"},
    {.name = "LaterMappingReplacesEarlier", .script = HEADER + "1>0\n2>0\n"s, .blocks = "2"},
    {.name = "BlockCopiedToManyPlaces", .script = HEADER + "1>0\n1>2\n0>1\n"s,
     .blocks = "1 0 1"},
    {.name = "ExistingDestinationTruncated", .script = HEADER + "1>0\n"s,
     .old_destination = "an older, longer destination: more than one block", .blocks = "1"},

    // Lines of the script.
    {.name = "LastLineNeedsNoLineEnd", .script = HEADER + "1>0\n2>1"s, .blocks = "1 2"},
    {.name = "CrLfEndsLines", .script = "in.bin\r\nout.bin\r\n1>0\r\n\r\n2>1\r\n", .blocks = "1 2"},
    {.name = "LoneCrKeptInHeader", .script = "in.bin\r\r\nout.bin\n1>0\n",
     .source_name = "in.bin\r", .out = "Creating out.bin from in.bin\r\n", .blocks = "1"},
    {.name = "LoneCrLineIsMapping", .script = HEADER + "1>1\n\r\r\n"s, .blocks = "0 1"},
    {.name = "LoneCrAsLastByteIsMapping", .script = HEADER + "1>1\n\r"s, .blocks = "0 1"},
    {.name = "SpacesKeptInHeader", .script = " in.bin \nout.bin  \n1>0\n",
     .source_name = " in.bin ", .destination_name = "out.bin  ",
     .out = "Creating out.bin   from  in.bin \n", .blocks = "1"},
    {.name = "EmptyLinesSkipped", .script = HEADER + "\n1>0\n\n\n"s, .blocks = "1"},
    {.name = "BlankLineMapsZeroToZero", .script = HEADER + "1>0\n   \n"s, .blocks = "0"},
    {.name = "EndOfFileByteEndsScript", .script = HEADER + "1>0\n2>1\x1a" "3>2\n"s,
     .blocks = "1 2"},
    {.name = "EndOfFileByteEndsHeader", .script = "in.bin\nout.bin\x1a" "1>0\n", .blocks = ""},
    {.name = "ZeroByteEndsLine", .script = HEADER + "2>1\0" "3>0\n\0" "1>0\n"s, .blocks = "- 2"},
    {.name = "ZeroByteEndsHeaderLine", .script = "in.bin\0" "x\nout.bin\n1>0\n"s, .blocks = "1"},

    // Fields and numbers.
    {.name = "NoSeparatorMapsZeroToZero", .script = HEADER + "2\n"s, .blocks = "0"},
    {.name = "EmptyDestinationFieldIsZero", .script = HEADER + "2>\n"s, .blocks = "2"},
    {.name = "EmptySourceFieldIsZero", .script = HEADER + ">2\n"s, .blocks = "- - 0"},
    {.name = "DoubleSeparatorEmptiesDestination", .script = HEADER + "2>>1\n"s, .blocks = "2"},
    {.name = "TextAfterSecondSeparatorIgnored", .script = HEADER + "1>2>0\n"s,
     .blocks = "- - 1"},
    {.name = "WhiteSpaceAroundNumbers", .script = HEADER + " 2 > 1 \n\t1\t>\t0\t\n"s,
     .blocks = "1 2"},
    {.name = "NumberForms",
     .script = HEADER +
               "0x2>0\n2.9>1\n0X1.Cp0>2\n1e0>3\n+2>4\nabc>5\n1e30>6\nnan>7\n"
               "4294967297>8\n2abc>9\n- 2>10\n1e2>11\n1>0x0d\n"s,
     .blocks = "2 2 1 1 2 0 0 0 1 2 0 100 - 1"},

    // The command tail is the script path.
    {.name = "WordsOfTailFormOnePath", .script = HEADER + "1>0\n"s, .args = {"my", "map.txt"},
     .script_name = "my map.txt", .blocks = "1"},
    {.name = "LeadingSpacesOfTailDropped", .script = HEADER + "1>0\n"s, .args = {"  map.txt"},
     .blocks = "1"},
    {.name = "TrailingSpaceOfTailKept", .script = HEADER + "1>0\n"s, .args = {"map.txt "},
     .script_name = "map.txt ", .blocks = "1"},
    {.name = "ProgramNameWithSpace", .script = HEADER + "1>0\n"s, .blocks = "1",
     .through_link = true},
    {.name = "QuotesKeptInPath", .script = HEADER, .args = {"\"map.txt\""}, .exit_code = 1,
     .out = "", .err = "Can't open file \"map.txt\"\n", .blocks = "!"},
    {.name = "NoArgumentShowsUsage", .script = HEADER, .args = {}, .exit_code = 1, .out = "",
     .err = USAGE, .blocks = "!"},
    {.name = "EmptyArgumentShowsUsage", .script = HEADER, .args = {""}, .exit_code = 1,
     .out = "", .err = USAGE, .blocks = "!"},
    {.name = "WhiteSpaceOnlyShowsUsage", .script = HEADER, .args = {" \t "}, .exit_code = 1,
     .out = "", .err = USAGE, .blocks = "!"},
    {.name = "VersionAsked", .script = HEADER, .args = {"--version"}, .out = VERSION, .blocks = "!"},
    {.name = "VersionAskedAfterSpaces", .script = HEADER, .args = {"  --version"}, .out = VERSION,
     .blocks = "!"},
    // A file named like an option is a map script, as it was before there were options.
    {.name = "ScriptNamedHelp", .script = HEADER + "1>0\n"s, .args = {"--help"},
     .script_name = "--help", .blocks = "1"},
    {.name = "ScriptNamedShortHelp", .script = HEADER + "1>0\n"s, .args = {"-h"},
     .script_name = "-h", .blocks = "1"},
    {.name = "ScriptNamedVersion", .script = HEADER + "1>0\n"s, .args = {"--version"},
     .script_name = "--version", .blocks = "1"},
    // Anything but an option alone is a path.
    {.name = "OptionWithTrailingSpaceIsPath", .script = HEADER, .args = {"--version "},
     .exit_code = 1, .out = "", .err = "Can't open file --version \n", .blocks = "!"},
    {.name = "OptionAmongWordsIsPath", .script = HEADER, .args = {"--help", "map.txt"},
     .exit_code = 1, .out = "", .err = "Can't open file --help map.txt\n", .blocks = "!"},
    {.name = "UnknownOptionIsPath", .script = HEADER, .args = {"--verbose"}, .exit_code = 1,
     .out = "", .err = "Can't open file --verbose\n", .blocks = "!"},
    {.name = "PathOf2047Characters", .script = HEADER, .args = {LONG_PATH}, .exit_code = 1,
     .out = "", .err = "Can't open file " + LONG_PATH + "\n", .blocks = "!"},
    {.name = "PathOf2048Characters", .script = HEADER, .args = {TOO_LONG_PATH}, .exit_code = 1,
     .out = "", .err = "Map script path is longer than 2047 characters\n", .blocks = "!"},
    {.name = "PathOf3000Characters", .script = HEADER, .args = {std::string(3000, 'a')},
     .exit_code = 1, .out = "", .err = "Map script path is longer than 2047 characters\n",
     .blocks = "!"},

    // Files that cannot be opened.
    {.name = "ScriptMissing", .script = HEADER, .args = {"absent.txt"}, .exit_code = 1,
     .out = "", .err = "Can't open file absent.txt\n", .blocks = "!"},
    {.name = "ScriptIsFolder", .script = HEADER, .args = {"."}, .exit_code = 1, .out = "",
     .err = "Can't open file .\n", .blocks = "!"},
    {.name = "SourceMissing", .script = "absent.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from absent.bin\n", .err = "Can't open file absent.bin\n",
     .blocks = "!"},
    {.name = "SourceMissingLeavesDestination", .script = "absent.bin\nout.bin\n1>0\n",
     .old_destination = "older bytes", .exit_code = 1,
     .out = "Creating out.bin from absent.bin\n", .err = "Can't open file absent.bin\n",
     .blocks = "="},
    {.name = "SourceIsFolder", .script = ".\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from .\n", .err = "Can't open file .\n", .blocks = "!"},
    {.name = "DestinationFolderMissing", .script = "in.bin\nno/out.bin\n1>0\n",
     .destination_name = "no/out.bin", .exit_code = 1,
     .out = "Creating no/out.bin from in.bin\n", .err = "Can't open file no/out.bin\n",
     .blocks = "!"},
    {.name = "DestinationIsFolder", .script = "in.bin\n.\n1>0\n", .exit_code = 1,
     .out = "Creating . from in.bin\n", .err = "Can't open file .\n", .blocks = "!"},
    {.name = "EmptyScriptNamesEmptySource", .script = "", .exit_code = 1,
     .out = "Creating  from \n", .err = "Can't open file \n", .blocks = "!"},
    {.name = "MissingDestinationLine", .script = "in.bin\n", .exit_code = 1,
     .out = "Creating  from in.bin\n", .err = "Can't open file \n", .blocks = "!"},

    // Reads and writes that fail.
    {.name = "SourceReadFails", .script = HEADER + "1>0\n"s, .exit_code = 1,
     .err = "Can't read file in.bin\n", .blocks = nullptr, .failing_reads = "in.bin"},
    {.name = "ScriptReadFails", .script = HEADER + "1>0\n"s, .exit_code = 1, .out = "",
     .err = "Can't read file map.txt\n", .blocks = "!", .failing_reads = "map.txt"},
    {.name = "DestinationWriteFails", .script = "in.bin\n/dev/full\n1>0\n", .exit_code = 1,
     .out = "Creating /dev/full from in.bin\n", .err = "Can't write file /dev/full\n",
     .blocks = nullptr},
    {.name = "NothingWrittenToFullDevice", .script = "in.bin\n/dev/full\n",
     .out = "Creating /dev/full from in.bin\n", .blocks = nullptr},

    // Standard output and error that take nothing: the job is done all the same, and the
    // exit code is the job's.
    {.name = "CreatingLineToPipeWithoutReader", .script = HEADER + "1>0\n"s, .out = "",
     .blocks = "1", .out_to = StreamEnd::pipe_without_reader},
    {.name = "CreatingLineToFullDevice", .script = HEADER + "1>0\n"s, .out = "", .blocks = "1",
     .out_to = StreamEnd::full_device},
    {.name = "CreatingLineToClosedOutput", .script = HEADER + "1>0\n"s, .out = "",
     .blocks = "1", .out_to = StreamEnd::closed},
    {.name = "RunWithClosedErrorStream", .script = HEADER + "1>0\n"s, .blocks = "1",
     .err_to = StreamEnd::closed},
    {.name = "FailureWithClosedErrorStream", .script = HEADER + "1>0\n-1>1\n"s, .exit_code = 1,
     .blocks = "1", .err_to = StreamEnd::closed},
    {.name = "FailureWithErrorsToFullDevice", .script = HEADER + "1>0\n-1>1\n"s,
     .exit_code = 1, .blocks = "1", .err_to = StreamEnd::full_device},
    {.name = "FailureWithErrorsToPipeWithoutReader", .script = HEADER + "1>0\n-1>1\n"s,
     .exit_code = 1, .blocks = "1", .err_to = StreamEnd::pipe_without_reader},
    // The files opened must not take the numbers of the closed streams: the message would
    // land in the destination's unwritten block 0.
    {.name = "FailureWithEveryStandardStreamClosed", .script = HEADER + "1>1\n-1>0\n"s,
     .exit_code = 1, .out = "", .blocks = "- 1", .out_to = StreamEnd::closed,
     .err_to = StreamEnd::closed, .input_closed = true},

    // Negative block indices stop the run at their line.
    {.name = "NegativeSourceIndex", .script = HEADER + "1>0\n-1>1\n2>2\n"s, .exit_code = 1,
     .err = "map.txt:4: negative block index\n", .blocks = "1"},
    {.name = "NegativeDestinationIndexAfterEmptyLines",
     .script = HEADER + "\n1>0\n\n0>-1\n2>2\n"s, .exit_code = 1,
     .err = "map.txt:6: negative block index\n", .blocks = "1"},
    {.name = "IndexWrappingToMinusOne", .script = HEADER + "4294967295>0\n"s, .exit_code = 1,
     .err = "map.txt:3: negative block index\n", .blocks = ""},
    {.name = "IndexWrappingToLowestInteger", .script = HEADER + "0>2147483648\n"s,
     .exit_code = 1, .err = "map.txt:3: negative block index\n", .blocks = ""},
    {.name = "NegativeIndexNamesScriptAsGiven", .script = HEADER + "-1>0\n"s,
     .args = {"  my", "map.txt"}, .script_name = "my map.txt", .exit_code = 1,
     .err = "my map.txt:3: negative block index\n", .blocks = ""},

    // Line lengths.
    {.name = "LineOf2046Characters", .script = HEADER + LONGEST_LINE + "\n", .blocks = "- - 1"},
    {.name = "LineOf2046CharactersWithCrLf", .script = HEADER + LONGEST_LINE + "\r\n",
     .blocks = "- - 1"},
    {.name = "LineOf2047Characters", .script = HEADER + "1>0\n"s + LONGEST_LINE + " \n2>1\n",
     .exit_code = 1, .err = "map.txt:4: line too long\n", .blocks = "1"},
    {.name = "LastLineOf2047Characters", .script = HEADER + LONGEST_LINE + " ",
     .blocks = "- - 1"},
    {.name = "LastLineOf2048Characters", .script = HEADER + LONGEST_LINE + "  ",
     .exit_code = 1, .err = "map.txt:3: line too long\n", .blocks = ""},
    {.name = "SourceLineTooLong", .script = LONG_PATH + "\nout.bin\n", .exit_code = 1,
     .out = "", .err = "map.txt:1: line too long\n", .blocks = "!"},
    {.name = "DestinationLineTooLong", .script = "in.bin\n" + LONG_PATH + "\n",
     .exit_code = 1, .out = "", .err = "map.txt:2: line too long\n", .blocks = "!"},

    // A destination that is one of the files read; the row's checks show them unchanged.
    {.name = "DestinationIsSource", .script = "in.bin\nin.bin\n1>0\n", .exit_code = 1,
     .out = "Creating in.bin from in.bin\n",
     .err = "Destination in.bin is the same file as in.bin\n", .blocks = nullptr},
    {.name = "DestinationLinksToSource", .script = "in.bin\nlink.bin\n1>0\n", .exit_code = 1,
     .out = "Creating link.bin from in.bin\n",
     .err = "Destination link.bin is the same file as in.bin\n", .blocks = nullptr},
    {.name = "DestinationHardLinkOfSource", .script = "in.bin\nhard.bin\n", .exit_code = 1,
     .out = "Creating hard.bin from in.bin\n",
     .err = "Destination hard.bin is the same file as in.bin\n", .blocks = nullptr},
    {.name = "DestinationIsScript", .script = "in.bin\nmap.txt\n1>0\n", .exit_code = 1,
     .out = "Creating map.txt from in.bin\n",
     .err = "Destination map.txt is the same file as map.txt\n", .blocks = nullptr},
    {.name = "DestinationLinksToScript", .script = "in.bin\nlink.txt\n1>0\n",
     .args = {"  map.txt"}, .exit_code = 1, .out = "Creating link.txt from in.bin\n",
     .err = "Destination link.txt is the same file as map.txt\n", .blocks = nullptr},
};
// clang-format on

class RunCaseTest : public EndToEnd, public ::testing::WithParamInterface<RunCase> {};

// Writes the script and the source, with links to both for the same-file cases.
void lay_out_files(const RunCase &run_case, const EndToEnd &folder) {
  ASSERT_TRUE(write_bytes(folder.path(run_case.script_name), run_case.script));
  if (run_case.source_name != nullptr) {
    ASSERT_TRUE(write_bytes(folder.path(run_case.source_name), source_bytes()));
  }
  if (run_case.old_destination != nullptr) {
    ASSERT_TRUE(write_bytes(folder.path(run_case.destination_name), run_case.old_destination));
  }
  ASSERT_EQ(symlink("in.bin", folder.path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink("map.txt", folder.path("link.txt").c_str()), 0);
  if (exists(folder.path("in.bin"))) {
    ASSERT_EQ(link(folder.path("in.bin").c_str(), folder.path("hard.bin").c_str()), 0);
  }
  ASSERT_EQ(symlink(TOOL, folder.path(LINKED_TOOL).c_str()), 0);
}

// The program and its argv for the row: the tool itself, through its link, or under
// strace with every read of one file failing.
std::vector<std::string> command_for(const RunCase &run_case, const EndToEnd &folder,
                                     std::string *program) {
  std::vector<std::string> argv = {"blockremap"};
  *program = TOOL;
  if (run_case.through_link) {
    argv = {"./"s + LINKED_TOOL};
    *program = argv[0];
  }
  if (run_case.failing_reads != nullptr) {
    *program = find_on_path("strace");
    argv = {"strace", "-f",
            "-o",     "/dev/null",
            "-e",     "inject=read,pread64:error=EIO",
            "-P",     folder.path(run_case.failing_reads),
            TOOL};
  }
  argv.insert(argv.end(), run_case.args.begin(), run_case.args.end());
  return argv;
}

void expect_destination(const RunCase &run_case, const EndToEnd &folder) {
  if (run_case.blocks == nullptr) {
    return;
  }
  std::string destination = folder.path(run_case.destination_name);
  if (std::string(run_case.blocks) == "!") {
    EXPECT_FALSE(exists(destination)) << "the destination was created";
  } else if (std::string(run_case.blocks) == "=") {
    EXPECT_EQ(byte_difference(run_case.old_destination, read_bytes(destination)), "");
  } else {
    EXPECT_EQ(byte_difference(blocks_of(run_case.blocks), read_bytes(destination)), "");
  }
}

// Why a row cannot run against the Windows build, or nullptr when it can.
const char *not_for_windows(const RunCase &run_case) {
  if (run_case.failing_reads != nullptr) return NEEDS_STRACE;
  if (run_case.through_link) return "the program name is part of the typed command line there";
  if (strstr(run_case.script.c_str(), "/dev/full") != nullptr) return NEEDS_DEV_FULL;
  if (run_case.out_to == StreamEnd::full_device || run_case.err_to == StreamEnd::full_device) {
    return NEEDS_DEV_FULL;
  }
  std::string names = std::string(run_case.script_name) + "\n" + run_case.destination_name + "\n" +
                      (run_case.source_name != nullptr ? run_case.source_name : "") + "\n";
  if (names.find(" \n") != std::string::npos || names.find('\r') != std::string::npos) {
    return "Windows drops the spaces that end a file name and refuses a CR in one";
  }
  return nullptr;
}

TEST_P(RunCaseTest, ExitCodeOutputAndDestination) {
  const RunCase &run_case = GetParam();
  if (const char *reason = not_for_windows(run_case)) {
    SKIP_FOR_WINDOWS_BUILD(reason);
  }
  if (run_case.failing_reads != nullptr) {
    NEEDS(strace_usable(), STRACE_NEEDED);
  }
  ASSERT_NO_FATAL_FAILURE(lay_out_files(run_case, *this));
  std::string program;
  std::vector<std::string> argv = command_for(run_case, *this, &program);

  ChildSetup setup;
  setup.leak_check = run_case.failing_reads == nullptr;  // LeakSanitizer cannot run under strace
  setup.out = run_case.out_to;
  setup.err = run_case.err_to;
  setup.input_closed = run_case.input_closed;
  Outcome outcome = run_program(base_, work_, program.c_str(), argv, setup);

  EXPECT_EQ(outcome.exit_code, run_case.exit_code);
  EXPECT_EQ(outcome.out, run_case.out);
  EXPECT_EQ(outcome.err, run_case.err);
  expect_destination(run_case, *this);
  EXPECT_EQ(byte_difference(run_case.script, read_bytes(path(run_case.script_name))), "")
      << "the script changed";
  if (run_case.source_name != nullptr) {
    EXPECT_EQ(byte_difference(source_bytes(), read_bytes(path(run_case.source_name))), "")
        << "the source changed";
  }
}

std::string case_name(const ::testing::TestParamInfo<RunCase> &row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Runs, RunCaseTest, ::testing::ValuesIn(RUN_CASES), case_name);

// --help and -h give the same help on standard output, led by the usage line, with the
// script format, every line fitting an 80-column terminal.
TEST_F(EndToEnd, HelpShowsTheUsageAndTheScriptFormat) {
  Outcome help = run_program(base_, work_, TOOL, {"blockremap", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: blockremap MAP-SCRIPT\n")) << help.out;
  EXPECT_NE(help.out.find("S>D"), std::string::npos) << help.out;
  for (size_t begin = 0, end = 0; begin < help.out.size(); begin = end + 1) {
    end = help.out.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "the help does not end with a line end";
    EXPECT_LE(end - begin, 80U) << help.out.substr(begin, end - begin);
  }

  Outcome short_help = run_program(base_, work_, TOOL, {"blockremap", "-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_EQ(short_help.out, help.out);
}

// Anything at the name makes the option a path, a dangling link too: it names a script
// that cannot be opened.
TEST_F(EndToEnd, DanglingLinkNamedLikeAnOptionIsAPath) {
  SKIP_FOR_WINDOWS_BUILD("a dangling Linux symbolic link is nothing at all to Wine");
  ASSERT_EQ(symlink("absent.txt", path("--version").c_str()), 0);

  Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "--version"});

  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Can't open file --version\n");
}

// ---- The program's own name, whatever bytes it holds ----

struct ProgramNameCase {
  const char *name;
  std::string argv0;
  const char *link = nullptr;  // a link to the tool made at this path, started by argv0
};

// clang-format off
const ProgramNameCase PROGRAM_NAME_CASES[] = {
    {.name = "a quote", .argv0 = "x\"y"},
    {.name = "two quotes", .argv0 = "x\"\"y"},
    {.name = "a quote and a space", .argv0 = "x\" y"},
    {.name = "empty", .argv0 = ""},
    {.name = "a quote in its folder", .argv0 = "./q\"d/blockremap", .link = "q\"d/blockremap"},
    {.name = "a quote and a space in its folder", .argv0 = "./q\" d/blockremap",
     .link = "q\" d/blockremap"},
};
// clang-format on

TEST_F(EndToEnd, ProgramNameNeverSwallowsTheArgument) {
  SKIP_FOR_WINDOWS_BUILD("there the program name is the one typed, and the Windows tests type it");
  ASSERT_TRUE(write_bytes(path("my map.txt"), HEADER + "1>0\n"s));
  ASSERT_TRUE(write_bytes(path("in.bin"), source_bytes()));
  for (const ProgramNameCase &c : PROGRAM_NAME_CASES) {
    SCOPED_TRACE(c.name);
    std::string program = TOOL;
    if (c.link != nullptr) {
      std::string link = path(c.link);
      ASSERT_EQ(mkdir(link.substr(0, link.rfind('/')).c_str(), 0700), 0);
      ASSERT_EQ(symlink(TOOL, link.c_str()), 0);
      program = link;
    }
    remove(path("out.bin").c_str());

    Outcome outcome = run_program(base_, work_, program.c_str(), {c.argv0, "my", "map.txt"});

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, PROGRESS);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(byte_difference(blocks_of("1"), read_bytes(path("out.bin"))), "");
  }
}

// ---- Limits and sharing as a shell sets them up ----

// A file size limit set in the shell that starts the tool, the plain way: the write past
// it fails and is reported, rather than SIGXFSZ killing the tool without a word.
TEST_F(EndToEnd, FileSizeLimitOfTheShellIsReported) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_SIZE_LIMIT);
  // The destination ends at 160,032 bytes, past 100 blocks of either 512 or 1024 bytes.
  ASSERT_TRUE(write_bytes(path("map.txt"), HEADER + "1>0\n0>5000\n"s));
  ASSERT_TRUE(write_bytes(path("in.bin"), source_bytes()));

  Outcome outcome = run_program(base_, work_, "/bin/sh",
                                {"sh", "-c", "ulimit -f 100 && exec \"$0\" map.txt", TOOL});

  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, PROGRESS);
  EXPECT_EQ(outcome.err, "Can't write file out.bin\n");
}

// Runs that share a standard output (xargs -P, make -j) must not mix their lines, so the
// Creating line, however long, goes out in one write.
TEST_F(EndToEnd, CreatingLineGoesOutInOneWrite) {
  SKIP_FOR_WINDOWS_BUILD("strace counts the writes, a Linux tool");
  NEEDS(strace_usable(), "strace on PATH, with ptrace permitted, to count the writes");
  std::string destination = "out-" + std::string(240, 'x') + ".bin";
  ASSERT_TRUE(write_bytes(path("map.txt"), "in.bin\n" + destination + "\n1>0\n"));
  ASSERT_TRUE(write_bytes(path("in.bin"), source_bytes()));
  std::string trace = base_ + "/trace";
  std::string line = "Creating " + destination + " from in.bin\n";

  ChildSetup setup;
  setup.leak_check = false;  // LeakSanitizer cannot run under strace
  Outcome outcome = run_program(base_, work_, find_on_path("strace").c_str(),
                                {"strace", "-f", "-qq", "-e", "trace=write", "-e", "signal=none",
                                 "-o", trace, TOOL, "map.txt"},
                                setup);

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, line);
  std::string log = read_bytes(trace);
  std::vector<std::string> writes;
  for (size_t at = log.find("write(1, "); at != std::string::npos;
       at = log.find("write(1, ", at + 1)) {
    writes.push_back(log.substr(at, log.find('\n', at) - at));
  }
  ASSERT_EQ(writes.size(), 1U) << log;
  EXPECT_TRUE(writes[0].ends_with(") = " + std::to_string(line.size()))) << writes[0];
}

// ---- Byte offsets beyond 32 bits, on sparse files ----

// A block of 32 distinct bytes starting at first.
std::string marked_block(char first) {
  std::string bytes;
  for (int64_t at = 0; at < BLOCK_SIZE; at++) {
    bytes += static_cast<char>(first + at);
  }
  return bytes;
}

bool all_zero(const std::string &bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

TEST_F(EndToEnd, DestinationOfFourGibibytes) {
  NEEDS(makes_holes(work_), "a file system that keeps holes at " + work_);
  ASSERT_TRUE(write_bytes(path("map.txt"), HEADER + "0>134217727\n"s));
  ASSERT_TRUE(write_bytes(path("in.bin"), source_bytes()));

  Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.txt"});

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, PROGRESS);
  EXPECT_EQ(outcome.err, "");
  struct stat info;
  ASSERT_EQ(stat(path("out.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, FOUR_GIB);
  EXPECT_LT(info.st_blocks * 512, LARGEST_READ) << "the gap before the block was written out";
  EXPECT_EQ(byte_difference(source_block(0), read_at(path("out.bin"), FOUR_GIB - 32, 32)), "");
  EXPECT_TRUE(all_zero(read_at(path("out.bin"), 0, 4096)));
  EXPECT_TRUE(all_zero(read_at(path("out.bin"), FOUR_GIB - 32 - 4096, 4096)));
}

TEST_F(EndToEnd, SourceOfFourGibibytes) {
  NEEDS(makes_holes(work_), "a file system that keeps holes at " + work_);
  int fd = open(path("in.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  bool made = ftruncate(fd, FOUR_GIB) == 0 && write_at(fd, marked_block('a'), 0) &&
              write_at(fd, marked_block('A'), TWO_GIB) &&
              write_at(fd, marked_block('0'), FOUR_GIB - 32);
  close(fd);
  ASSERT_TRUE(made);
  // Blocks at 2 GiB, at the last block and at the end: none of them may wrap to block 0.
  ASSERT_TRUE(
      write_bytes(path("map.txt"), HEADER + "67108864>0\n134217727>1\n134217728>2\n0>3\n"s));

  Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.txt"});

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, PROGRESS);
  EXPECT_EQ(outcome.err, "");
  std::string expected =
      marked_block('A') + marked_block('0') + std::string(32, '\xFF') + marked_block('a');
  EXPECT_EQ(byte_difference(expected, read_bytes(path("out.bin"))), "");
}

// ---- Many mappings in random order, against a direct copy ----

// What one mapping makes of the destination: the block copied in, gaps as zero bytes.
void apply_directly(const std::string &source, int64_t from, int64_t to, std::string *result) {
  auto at = static_cast<size_t>(to * BLOCK_SIZE);
  if (result->size() < at + BLOCK_SIZE) {
    result->resize(at + BLOCK_SIZE, '\0');
  }
  result->replace(at, BLOCK_SIZE, block_of(source, from));
}

// Mappings spread over more than the streams buffer at once, in the number forms and
// line ends users write, so that buffered reads and writes meet in every order.
TEST_F(EndToEnd, RandomScriptsMatchADirectCopy) {
  const char *forms[] = {"%lld>%lld", " %lld > %lld ", "0x%llx>\t%lld", "%lld.5>%lldabc",
                         "%lld>%lld>7"};
  for (unsigned seed = 1; seed <= 8; seed++) {
    std::mt19937 random(seed);
    std::string source(random() % 40000, '\0');
    for (char &byte : source) {
      byte = static_cast<char>(random());
    }
    std::string script = HEADER;
    std::string expected;
    int64_t source_blocks = static_cast<int64_t>(source.size()) / BLOCK_SIZE + 2;
    for (int line = 0; line < 2000; line++) {
      auto from = static_cast<long long>(random() % static_cast<unsigned>(source_blocks));
      auto to = static_cast<long long>(random() % 6000);
      char text[64];
      snprintf(text, sizeof text, forms[random() % 5], from, to);
      script += text + std::string(random() % 4 == 0 ? "\r\n" : "\n");
      apply_directly(source, from, to, &expected);
    }
    ASSERT_TRUE(write_bytes(path("map.txt"), script));
    ASSERT_TRUE(write_bytes(path("in.bin"), source));

    Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.txt"});

    EXPECT_EQ(outcome.exit_code, 0) << "seed " << seed;
    EXPECT_EQ(outcome.err, "") << "seed " << seed;
    EXPECT_EQ(byte_difference(expected, read_bytes(path("out.bin"))), "") << "seed " << seed;
  }
}

}  // namespace
