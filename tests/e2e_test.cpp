// End to end, the format and its results: the built tool runs in a fresh folder of its
// own on scripts of every form the format allows, each row checked for its exit code,
// both output streams and the destination's bytes, with no other file of the folder
// changed; and the runs that tables do not hold: the help, the program's own name, the
// announcement in one write, offsets beyond 32 bits on sparse files, and random scripts
// against a direct copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/needs.h"
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

constexpr int64_t FOUR_GIB = 4294967296;
constexpr int64_t TWO_GIB = 2147483648;
constexpr const char *USAGE = TOOL_USAGE;
const std::string VERSION = "blockremap "s + TOOL_VERSION + "\n" + TOOL_COPYRIGHT_LINE +
                            "\n"
                            "License MIT: <https://opensource.org/licenses/MIT>\n"
                            "This is free software: you are free to change and redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n";
const std::string BAD_THREADS = "blockremap: --threads=N takes a count of threads from 1 to 64\n";
constexpr char NO_DELIMITER_ON_4[] = "map.txt:4: warning: no '>' in the line; read as 0>0\n";
// The warning of a line that starts as a comment would, after "SCRIPT:LINE: ".
const std::string REMARK =
    "warning: no '>' in the line, and a map script has no comments: each line after the header "
    "is S>D; read as 0>0\n";
constexpr char REMARK_ON_4[] =
    "map.txt:4: warning: no '>' in the line, and a map script has no comments: each line after "
    "the header is S>D; read as 0>0\n";
constexpr char TRY_HELP[] = "  Try 'blockremap --help'\n";
const std::string LINE_3000(3000, '7');
const std::string TWELVE_REMARKS = [] {
  std::string lines;
  for (int i = 0; i < 12; i++) {
    lines += "# remark\n";
  }
  return lines;
}();
// The warnings of the first ten remarks, lines 3 to 12.
const std::string TEN_REMARK_WARNINGS = [] {
  std::string lines;
  for (int line = 3; line <= 12; line++) {
    lines += "map.txt:" + std::to_string(line) + ": " + REMARK;
  }
  return lines;
}();
const std::string UTF16_LINE =
    "  the map script: UTF-16 text, which blockremap does not read; save it as UTF-8 or ANSI\n";

// The summary of a check of a script that reads the usual source.
// What a check tells a job as small as these takes, of a budget that is the machine's.
constexpr char SMALL_PLAN[] =
    "memory: about 1.1 MiB of the BUDGET budget\n"
    "disk: up to 4,096 bytes for the new file\n"
    "time: under 0.1 s\n";
// The same for a source that cannot be read whole, which takes no memory of its own.
constexpr char SMALL_PLAN_UNREAD[] =
    "memory: about 1.0 MiB of the BUDGET budget\n"
    "disk: up to 4,096 bytes for the new file\n"
    "time: under 0.1 s\n";
// How a check says a run would write a destination that is not there yet.
constexpr char WRITTEN_NEW[] = "written: as a new file, which takes its name once complete\n";

// The line after the destination's state in a check's summary: how a run would write it,
// the old destination being of old_size bytes.
std::string written_line(const std::string &destination, int old_size) {
  if (destination == "does not exist, can be made") {
    return WRITTEN_NEW;
  }
  if (destination == "exists, can be written") {
    return "written: as a new file beside it, renamed over the old one (" +
           std::to_string(old_size) + " bytes) once complete; until then the old one stays\n";
  }
  return "";
}

// The lines of a check's summary that name the files by their whole paths, in the work
// folder (@WORK@) unless given otherwise.
std::string check_paths(const std::string &source = "@WORK@/in.bin",
                        const std::string &destination = "@WORK@/out.bin") {
  return "script file: @WORK@/map.txt\nsource file: " + source +
         "\ndestination file: " + destination + "\n";
}

std::string check_summary(int mappings, int warnings, int size, const char *highest,
                          const char *destination, int faults = 0, int old_size = 9,
                          const std::string &destination_path = "@WORK@/out.bin") {
  return check_paths("@WORK@/in.bin", destination_path) + "mappings: " + std::to_string(mappings) +
         "\nwarnings: " + std::to_string(warnings) + "\nfaults: " + std::to_string(faults) +
         "\ndestination size: " + std::to_string(size) +
         " bytes\nhighest source block: " + highest +
         "\nsource size: 40,964 bytes, 1,281 blocks (the last one partial)\ndestination: " +
         destination + "\n" + written_line(destination, old_size) +
         (destination == std::string("exists, can be written")
              ? "memory: about 1.1 MiB of the BUDGET budget\n"
                "disk: up to 4,096 bytes for the new file, beside the old one (" +
                    std::to_string(old_size) + " bytes) until it is complete\ntime: under 0.1 s\n"
              : SMALL_PLAN);
}

// A source of the system's whose first bytes are known: "Linux\n", its size told as 0.
const std::string PROC_SOURCE_SCRIPT = "/proc/sys/kernel/ostype\nout.bin\n0>0\n1>1\n";

// ---- Whole runs, one row each ----

// One case a row or two, as the table reads best.
// clang-format off
const ToolRow RESULT_ROWS[] = {
    // The block copy.
    {.name = "HeaderOnlyMakesEmptyDestination", .script = HEADER, .blocks = ""},
    {.name = "BlockToLaterPlaceZeroFillsGap", .script = HEADER + "0>2\n"s, .blocks = "- - 0"},
    {.name = "PartialLastBlockPaddedWithFF", .script = HEADER + "1280>0\n"s,
     .err = "map.txt:3: warning: source block 1280 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1280>0\n", .blocks = "1280"},
    {.name = "BlockPastSourceEndIsAllFF", .script = HEADER + "1290>1\n"s,
     .err = "map.txt:3: warning: source block 1290 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1290>1\n", .blocks = "- 1290"},
    {.name = "LaterMappingReplacesEarlier", .script = HEADER + "1>0\n2>0\n"s, .blocks = "2"},
    {.name = "BlockCopiedToManyPlaces", .script = HEADER + "1>0\n1>2\n0>1\n"s,
     .blocks = "1 0 1"},
    // An old destination longer than the new one is made anew, and kept beside it.
    {.name = "ExistingDestinationTruncated", .script = HEADER + "1>0\n"s,
     .old_destination = "an older, longer destination: more than one block", .old_kept = true,
     .err = "map.txt: warning: out.bin holds 49 bytes; the run writes 32 of them into a 32-byte"
            " file, the rest become zeros or go; the old file is kept as out.bin~. To write"
            " blocks into out.bin, run with --patch\n",
     .blocks = "1"},
    {.name = "OldDestinationLongerThanTheNew", .script = HEADER + "1>0\n7>2\n1279>1\n"s,
     .old_destination = std::string(10000, 'x'), .old_kept = true,
     .err = "map.txt: warning: out.bin holds 10,000 bytes; the run writes 96 of them into a"
            " 96-byte file, the rest become zeros or go; the old file is kept as out.bin~. To"
            " write blocks into out.bin, run with --patch\n",
     .blocks = "1 1279 7"},

    // Lines of the script.
    {.name = "LastLineNeedsNoLineEnd", .script = HEADER + "1>0\n2>1"s, .blocks = "1 2"},
    {.name = "CrLfEndsLines", .script = "in.bin\r\nout.bin\r\n1>0\r\n\r\n2>1\r\n", .blocks = "1 2"},
    {.name = "LoneCrKeptInHeader", .script = "in.bin\r\r\nout.bin\n1>0\n",
     .source_name = "in.bin\r", .out = "Creating out.bin from \"in.bin\\r\"\n",
     .err = "map.txt:1: warning: the source's name holds a control character: \"in.bin\\r\"\n", .blocks = "1"},
    {.name = "LoneCrLineIsMapping", .script = HEADER + "1>1\n\r\r\n"s, .err = NO_DELIMITER_ON_4, .blocks = "0 1"},
    {.name = "LoneCrAsLastByteIsMapping", .script = HEADER + "1>1\n\r"s, .err = NO_DELIMITER_ON_4, .blocks = "0 1"},
    {.name = "SpacesKeptInHeader", .script = " in.bin \nout.bin  \n1>0\n",
     .source_name = " in.bin ", .destination_name = "out.bin  ",
     .out = "Creating \"out.bin  \" from \" in.bin \"\n",
     .err = "map.txt:1: warning: the source's name ends in a space: \" in.bin \"\n"
            "map.txt:2: warning: the destination's name ends in a space: \"out.bin  \"\n",
     .blocks = "1"},
    // A name that holds " from " would make the line ambiguous: it is quoted.
    {.name = "NameHoldingFromIsQuoted", .script = "in.bin\na from b.bin\n1>0\n",
     .destination_name = "a from b.bin", .out = "Creating \"a from b.bin\" from in.bin\n",
     .blocks = "1"},
    {.name = "EmptyLinesSkipped", .script = HEADER + "\n1>0\n\n\n"s, .blocks = "1"},
    {.name = "BlankLineMapsZeroToZero", .script = HEADER + "1>0\n   \n"s, .err = NO_DELIMITER_ON_4, .blocks = "0"},
    {.name = "EndOfFileByteEndsScript", .script = HEADER + "1>0\n2>1\x1a" "3>2\n"s,
     .blocks = "1 2"},
    {.name = "EndOfFileByteEndsHeader", .script = "in.bin\nout.bin\x1a" "1>0\n", .blocks = ""},
    {.name = "ZeroByteEndsLine", .script = HEADER + "2>1\0" "3>0\n\0" "1>0\n"s, .blocks = "- 2"},
    {.name = "ZeroByteEndsHeaderLine", .script = "in.bin\0" "x\nout.bin\n1>0\n"s, .blocks = "1"},

    // Fields and numbers.
    {.name = "NoSeparatorMapsZeroToZero", .script = HEADER + "2\n"s, .err = "map.txt:3: warning: no '>' in the line; read as 0>0\n", .blocks = "0"},
    {.name = "EmptyDestinationFieldIsZero", .script = HEADER + "2>\n"s, .err = "map.txt:3: warning: empty destination field; read as 2>0\n", .blocks = "2"},
    {.name = "EmptySourceFieldIsZero", .script = HEADER + ">2\n"s, .err = "map.txt:3: warning: empty source field; read as 0>2\n", .blocks = "- - 0"},
    {.name = "DoubleSeparatorEmptiesDestination", .script = HEADER + "2>>1\n"s, .err = "map.txt:3: warning: empty destination field; read as 2>0\n", .blocks = "2"},
    {.name = "TextAfterSecondSeparatorIgnored", .script = HEADER + "1>2>0\n"s,
     .err = "map.txt:3: warning: text after a second '>' is ignored: \">0\"; read as 1>2\n", .blocks = "- - 1"},
    {.name = "WhiteSpaceAroundNumbers", .script = HEADER + " 2 > 1 \n\t1\t>\t0\t\n"s,
     .blocks = "1 2"},
    {.name = "NumberForms",
     .script = HEADER +
               "0x2>0\n2.9>1\n0X1.Cp0>2\n1e0>3\n+2>4\nabc>5\n1e30>6\nnan>7\n"
               "4294967297>8\n2abc>9\n- 2>10\n1e2>11\n1>0x0d\n"s,
     .err = "map.txt:4: warning: source field \"2.9\" is not a whole number; its fraction is dropped; read as 2>1\n"
            "map.txt:5: warning: source field \"0X1.Cp0\" is not a whole number; its fraction is dropped; read as 1>2\n"
            "map.txt:8: warning: source field \"abc\" is not a number; read as 0>5\n"
            "map.txt:9: warning: source field \"1e30\" does not fit 32 bits; read as 0>6\n"
            "map.txt:10: warning: source field \"nan\" is not a number; read as 0>7\n"
            "map.txt:11: warning: source field \"4294967297\" does not fit 32 bits; read as 1>8\n"
            "map.txt:12: warning: source field \"2abc\" has text after its number; read as 2>9\n"
            "map.txt:13: warning: source field \"- 2\" is not a number; read as 0>10\n",
     .blocks = "2 2 1 1 2 0 0 0 1 2 0 100 - 1"},

    // Indices at the edges. 2147483647 as a source lies far past its end: 0xFF bytes;
    // 1279 is the last whole block of the source, 1280 the partial one, 1281 past it.
    {.name = "IndicesAtTheEdges",
     .script = HEADER +
               "2147483647>0\n4294967296>1\n-0>2\n-0.9>3\n99999999999999999999>4\n"
               "12345678901234567890>5\n1>00000000000000000006\n0x4>07\n1e30>8\nnan>9\n"
               "1280>10\n1279>11\n1281>12\n"s,
     .err = "map.txt:3: warning: source block 2147483647 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 2147483647>0\n"
            "map.txt:4: warning: source field \"4294967296\" does not fit 32 bits; read as 0>1\n"
            "map.txt:6: warning: source field \"-0.9\" is not a whole number; its fraction is dropped; read as 0>3\n"
            "map.txt:7: warning: source field \"99999999999999999999\" does not fit 32 bits; read as 0>4\n"
            "map.txt:8: warning: source field \"12345678901234567890\" does not fit 32 bits; read as 0>5\n"
            "map.txt:11: warning: source field \"1e30\" does not fit 32 bits; read as 0>8\n"
            "map.txt:12: warning: source field \"nan\" is not a number; read as 0>9\n",
     .blocks = "2147483647 0 0 0 0 0 1 4 0 0 1280 1279 1281"},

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
     .out = "", .err = "Can't open file \"map.txt\"\n"s + AS_SCRIPT + NOT_HERE, .blocks = "!"},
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
     .exit_code = 1, .out = "", .err = "Can't open file --version \n"s + AS_SCRIPT + NOT_HERE + "  its name holds bytes that do not show: \"--version \"\n" + TRY_HELP, .blocks = "!"},
    {.name = "OptionAmongWordsIsPath", .script = HEADER, .args = {"--help", "map.txt"},
     .exit_code = 1, .out = "", .err = "Can't open file --help map.txt\n"s + AS_SCRIPT + NOT_HERE + TRY_HELP, .blocks = "!"},
    // --threads=N: a count from 1 to 64 before the path; any other N is a usage error.
    {.name = "ThreadsOfOne", .script = HEADER + "1>0\n2>1\n"s, .args = {"--threads=1", "map.txt"},
     .blocks = "1 2"},
    {.name = "ThreadsOfTheMost", .script = HEADER + "1>0\n2>1\n"s,
     .args = {"--threads=64", "--strict", "map.txt"}, .blocks = "1 2"},
    {.name = "ThreadsOfZero", .script = HEADER, .args = {"--threads=0", "map.txt"}, .exit_code = 1,
     .out = "", .err = BAD_THREADS + USAGE, .blocks = "!"},
    {.name = "ThreadsPastTheMost", .script = HEADER, .args = {"--threads=65", "map.txt"},
     .exit_code = 1, .out = "", .err = BAD_THREADS + USAGE, .blocks = "!"},
    {.name = "ThreadsOfAHugeCount", .script = HEADER, .args = {"--threads=99999999999999", "map.txt"},
     .exit_code = 1, .out = "", .err = BAD_THREADS + USAGE, .blocks = "!"},
    {.name = "ThreadsNotANumber", .script = HEADER, .args = {"--threads=4x", "map.txt"},
     .exit_code = 1, .out = "", .err = BAD_THREADS + USAGE, .blocks = "!"},
    {.name = "ThreadsWithoutACount", .script = HEADER, .args = {"--threads=", "map.txt"},
     .exit_code = 1, .out = "", .err = BAD_THREADS + USAGE, .blocks = "!"},
    {.name = "UnknownOptionIsPath", .script = HEADER, .args = {"--verbose"}, .exit_code = 1,
     .out = "", .err = "Can't open file --verbose\n"s + AS_SCRIPT + NOT_HERE + TRY_HELP, .blocks = "!"},
    // A word that is nearly an option, or one that takes a value given none: the tail is
    // still the path, and the line before the help names what was likely meant.
    {.name = "MisspeltOptionNamesTheNearest", .script = HEADER, .args = {"--stirct", "map.txt"},
     .exit_code = 1, .out = "",
     .err = "Can't open file --stirct map.txt\n"s + AS_SCRIPT + NOT_HERE +
            "  --stirct is no option; the nearest is --strict\n" + TRY_HELP,
     .blocks = "!"},
    {.name = "ValueOptionWithoutItsValue", .script = HEADER, .args = {"--picture", "map.txt"},
     .exit_code = 1, .out = "",
     .err = "Can't open file --picture map.txt\n"s + AS_SCRIPT + NOT_HERE +
            "  --picture takes its format after '=': --picture=md\n" + TRY_HELP,
     .blocks = "!"},
    {.name = "DashWithNothingOnStandardInput", .script = HEADER, .args = {"-"}, .exit_code = 1,
     .out = "Creating  from \n", .err = "Can't open file \n  the source: standard input brought no line 1\n",
     .blocks = "!"},

    // Lines that the format reads but a person rarely means: applied as the format says,
    // with a warning that says how they were read. Exact whole numbers need none.
    {.name = "RemarkLineWarns", .script = HEADER + "1>1\n# tiles\n"s,
     .err = REMARK_ON_4, .blocks = "0 1"},
    {.name = "TwoNumbersWithoutTheMarkWarn", .script = HEADER + "1>1\n2, 3\n"s,
     .err = "map.txt:4: warning: no '>' in the line, which holds two numbers: a mapping is S>D, as "
            "2>3; read as 0>0\n",
     .blocks = "0 1"},
    {.name = "FieldsThatAreNotOneNumberWarn",
     .script = HEADER + "2>S\nO>7\n7abc>1\n1>2>3\n>4\n7.9>5\n0>99999999999\n"s,
     .err = "map.txt:3: warning: destination field \"S\" is not a number; read as 2>0\n"
            "map.txt:4: warning: source field \"O\" is not a number; read as 0>7\n"
            "map.txt:5: warning: source field \"7abc\" has text after its number; read as 7>1\n"
            "map.txt:6: warning: text after a second '>' is ignored: \">3\"; read as 1>2\n"
            "map.txt:7: warning: empty source field; read as 0>4\n"
            "map.txt:8: warning: source field \"7.9\" is not a whole number; its fraction is dropped; read as 7>5\n"
            "map.txt:9: warning: destination field \"99999999999\" does not fit 32 bits; read as 0>1215752191\n"
            "map.txt: warning: the highest destination block, 1,215,752,191, makes a 36.2 GiB"
            " destination: check that the number is meant\n",
     .blocks = "?"},
    {.name = "RangeLikeFieldWarns", .script = HEADER + "0-3>2\n"s,
     .err = "map.txt:3: warning: source field \"0-3\" has text after its number: it looks like a"
            " range, but each line maps one block; read as 0>2\n",
     .blocks = "- - 0"},
    {.name = "ExactNumbersDoNotWarn",
     .script = HEADER + "0 > 5\n0x10>1e1\n5.>3\n+1>-0\n .5e1 > 2 \n00000000007>4\n"s,
     .blocks = "1 - 5 5 7 0 - - - - 16"},
    {.name = "WhiteSpaceLineWarns", .script = HEADER + "1>0\n \t \n"s,
     .err = "map.txt:4: warning: no '>' in the line; read as 0>0\n", .blocks = "0"},
    {.name = "RefusedLineDoesNotWarnFirst", .script = HEADER + "abc>-1\n"s, .exit_code = 1,
     .err = "map.txt:3: negative block index\n", .blocks = "!"},
    {.name = "MappingAsSourceLineWarns", .script = "3>0\nout.bin\n1>0\n"s, .exit_code = 1,
     .out = "Creating out.bin from 3>0\n",
     .err = "map.txt:1: warning: line 1 names the source, but reads as a mapping\n"
            "Can't open file 3>0\n"s + AS_SOURCE + NOT_HERE,
     .blocks = "!"},
    {.name = "MappingAsDestinationLineWarns", .script = "in.bin\n3>0\n1>0\n"s,
     .destination_name = "3>0", .out = "Creating 3>0 from in.bin\n",
     .err = "map.txt:2: warning: line 2 names the destination, but reads as a mapping\n",
     .blocks = "1"},
    {.name = "PastTheSourceEndWarnsOnce", .script = HEADER + "1280>0\n1281>1\n1279>2\n"s,
     .err = "map.txt:3: warning: source block 1280 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1280>0\n",
     .blocks = "1280 1281 1279"},
    // A strict run: the first line that would warn is an error, the run ends with exit
    // code 1 and no file changes; a line that warns of nothing is run as ever.
    {.name = "StrictRunStopsAtARemark", .script = HEADER + "1>1\n# tiles\n2>2\n"s,
     .args = {"--strict", "map.txt"}, .old_destination = "old bytes", .exit_code = 1,
     .err = "map.txt:4: error: no '>' in the line, and a map script has no comments: each line "
            "after the header is S>D; read as 0>0\n",
     .blocks = "="},
    {.name = "StrictRunStopsAtAFieldThatIsNoNumber", .script = HEADER + "1>1\n7.9>5\n"s,
     .args = {"--strict", "map.txt"}, .exit_code = 1,
     .err = "map.txt:4: error: source field \"7.9\" is not a whole number; its fraction is dropped; read as 7>5\n", .blocks = "!"},
    {.name = "StrictRunStopsPastTheSourceEnd", .script = HEADER + "1>1\n1280>0\n"s,
     .args = {"--strict", "map.txt"}, .old_destination = "old bytes", .exit_code = 1,
     .err = "map.txt:4: error: source block 1280 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1280>0\n",
     .blocks = "="},
    {.name = "StrictRunStopsAtAMappingAsHeader", .script = "in.bin\n3>0\n1>0\n"s,
     .args = {"--strict", "map.txt"}, .destination_name = "3>0", .exit_code = 1, .out = "",
     .err = "map.txt:2: error: line 2 names the destination, but reads as a mapping\n", .blocks = "!"},
    {.name = "StrictRunOfACleanScript", .script = HEADER + "1>0\n7>2\n1279>1\n"s,
     .args = {"--strict", "--in-place", "map.txt"}, .blocks = "1 1279 7"},
    // The habits of other tools: options after a script's name, "--", one-letter
    // options grouped, a count after --threads as a word of its own.
    {.name = "OptionsAfterThePathAreTaken", .script = HEADER + "9999>0\n"s,
     .args = {"map.txt", "--strict"}, .exit_code = 1,
     .err = "map.txt:3: error: source block 9999 reaches past the end of in.bin (40964 bytes);"
            " bytes past it read as 0xFF; read as 9999>0\n",
     .blocks = "!"},
    {.name = "OptionsAfterAPathOfNoFileArePartOfIt", .script = HEADER,
     .args = {"map.txt x --strict"}, .destination_name = "", .exit_code = 1, .out = "",
     .err = "Can't open file map.txt x --strict\n"s + AS_SCRIPT + NOT_HERE +
            "  the whole command tail is one path; \"map.txt\" alone names a file\n",
     .blocks = "?"},
    {.name = "DoubleDashEndsTheOptions", .script = HEADER + "1>0\n"s, .args = {"--", "--strict"},
     .script_name = "--strict", .blocks = "1"},
    {.name = "OneLetterOptionsGrouped", .script = HEADER + "9999>0\n"s, .args = {"-bs", "map.txt"},
     .exit_code = 1,
     .err = "map.txt:3: error: source block 9999 reaches past the end of in.bin (40964 bytes);"
            " bytes past it read as 0xFF; read as 9999>0\n",
     .blocks = "!"},
    {.name = "ThreadsCountAsItsOwnWord", .script = HEADER + "1>0\n"s, .args = {"--threads", "2", "map.txt"},
     .blocks = "1"},
    {.name = "OptionWithoutAPathShowsUsage", .script = HEADER, .args = {"--strict"},
     .destination_name = "", .exit_code = 1, .out = "", .err = USAGE, .blocks = "?"},
    // A file of /proc tells a size of 0 but has bytes: its size is unknown, as a device's
    // is, so nothing reads past its end by its size, and its bytes are copied as they read.
    {.name = "SourceOfSizeZeroWithBytesIsReadAsItReads", .script = PROC_SOURCE_SCRIPT,
     .source_name = nullptr, .out = "Creating out.bin from /proc/sys/kernel/ostype\n",
     .made = "Linux\n" + std::string(58, '\xFF')},
    {.name = "TenWarningsThenACount", .script = HEADER + TWELVE_REMARKS,
     .err = TEN_REMARK_WARNINGS + "map.txt: 2 more warnings\n", .blocks = "0"},

    // The script's encoding: a UTF-8 byte order mark is skipped, UTF-16 refused, lines
    // ended by CR alone pointed out.
    {.name = "ByteOrderMarkSkipped", .script = "\xEF\xBB\xBF" + std::string(HEADER) + "1>0\n",
     .blocks = "1"},
    {.name = "Utf16LittleEndianRefused", .script = "\xFF\xFEi\0n\0\n\0"s, .exit_code = 1, .out = "",
     .err = "Can't open file map.txt\n" + UTF16_LINE, .blocks = "!"},
    {.name = "Utf16BigEndianRefused", .script = "\xFE\xFF\0i\0n\0\n"s, .exit_code = 1, .out = "",
     .err = "Can't open file map.txt\n" + UTF16_LINE, .blocks = "!"},
    {.name = "Utf16WithoutMarkRefused", .script = "i\0n\0.\0b\0i\0n\0\n\0"s, .exit_code = 1,
     .out = "", .err = "Can't open file map.txt\n" + UTF16_LINE, .blocks = "!"},
    {.name = "Utf16BigEndianWithoutMarkRefused", .script = "\0i\0n\0\n"s, .exit_code = 1,
     .out = "", .err = "Can't open file map.txt\n" + UTF16_LINE, .blocks = "!"},
    {.name = "LinesEndedByCrAlone", .script = "in.bin\rout.bin\r1>0\r", .destination_name = "",
     .exit_code = 1, .out = "Creating  from \"in.bin\\rout.bin\\r1>0\\r\"\n",
     .err = "Can't open file \"in.bin\\rout.bin\\r1>0\\r\"\n"s + AS_SOURCE + NOT_HERE +
            "  its name holds bytes that do not show: \"in.bin\\rout.bin\\r1>0\\r\"\n"
            "  line 1 holds CRs but the script no LF: its lines end in CR alone; save it with LF or CR LF line ends\n",
     .blocks = "?"},

    // A check reads the whole script and says what a run would meet; it writes nothing.
    {.name = "CheckOfACleanScript", .script = HEADER + "3>0\n1280>2\n"s,
     .args = {"--check", "map.txt"}, .exit_code = 1, .out = check_summary(2, 1, 96, "1,280",
     "does not exist, can be made"),
     .err = "map.txt:4: warning: source block 1280 reaches past the end of in.bin (40964 bytes); bytes past it read as 0xFF; read as 1280>2\n",
     .blocks = "!"},
    {.name = "CheckWithNothingToSay", .script = HEADER + "3>0\n1>1\n"s,
     .args = {"--check", "map.txt"}, .out = check_summary(2, 0, 64, "3", "does not exist, can be made"),
     .blocks = "!"},
    // Written in place, a destination not there yet is made at its name.
    {.name = "CheckOfANewFileInPlace", .script = HEADER + "3>0\n1>1\n"s,
     .args = {"--check", "--in-place", "map.txt"},
     .out = check_paths() +
            "mappings: 2\nwarnings: 0\nfaults: 0\ndestination size: 64 bytes\n"
            "highest source block: 3\nsource size: 40,964 bytes, 1,281 blocks (the last one partial)\n"
            "destination: does not exist, can be made\n"
            "written: in place, as a new file made at its name, since --in-place asks for it\n"s +
            SMALL_PLAN,
     .blocks = "!"},
    {.name = "CheckLeavesOldDestination", .script = HEADER + "3>0\n"s,
     .args = {"--check", "map.txt"}, .old_destination = "old bytes",
     .out = check_summary(1, 0, 32, "3", "exists, can be written"), .blocks = "="},
    {.name = "CheckShowsEveryWarningAndFault",
     .script = HEADER + TWELVE_REMARKS + "-1>0\n"s + LINE_3000 + "\n0>-2\n1>1\n",
     .args = {"--check", "map.txt"}, .exit_code = 1,
     .out = check_paths() + "mappings: 13\nwarnings: 12\nfaults: 3\ndestination size: 64 bytes\n"
            "highest source block: 1\nsource size: 40,964 bytes, 1,281 blocks (the last one partial)\n"
            "destination: does not exist, can be made\n"s + WRITTEN_NEW + SMALL_PLAN,
     .err = TEN_REMARK_WARNINGS + "map.txt:13: " + REMARK + "map.txt:14: " + REMARK +
            "map.txt:15: negative block index\nmap.txt:16: line too long\n"
            "map.txt:17: negative block index\n",
     .blocks = "!"},
    {.name = "CheckOfAMissingScript", .script = HEADER, .args = {"--check", "absent.txt"},
     .exit_code = 1, .out = "", .err = "Can't open file absent.txt\n"s + AS_SCRIPT + NOT_HERE,
     .blocks = "!"},
    {.name = "CheckOfAMissingSource", .script = "absent.bin\nout.bin\n1>0\n",
     .args = {"--check", "map.txt"}, .exit_code = 1,
     .out = check_paths("@WORK@/absent.bin") +
            "mappings: 1\nwarnings: 0\nfaults: 1\ndestination size: 32 bytes\n"
            "highest source block: 1\nsource size: unknown (it cannot be opened)\n"
            "destination: does not exist, can be made\n"s + WRITTEN_NEW + SMALL_PLAN_UNREAD,
     .err = "Can't open file absent.bin\n"s + AS_SOURCE + NOT_HERE, .blocks = "!"},
    {.name = "CheckOfASourceOfSizeZeroWithBytes", .script = PROC_SOURCE_SCRIPT,
     .args = {"--check", "map.txt"}, .source_name = nullptr,
     .out = check_paths("/proc/sys/kernel/ostype") +
            "mappings: 2\nwarnings: 0\nfaults: 0\ndestination size: 64 bytes\n"
            "highest source block: 1\n"
            "source size: unknown (it tells a size of 0 but has bytes, as a file of /proc or /sys)\n"
            "destination: does not exist, can be made\n"s + WRITTEN_NEW + SMALL_PLAN_UNREAD,
     .blocks = "!"},
    {.name = "CheckOfDestinationThatIsAFolder", .script = "in.bin\n.\n1>0\n",
     .args = {"--check", "map.txt"}, .exit_code = 1,
     .out = check_summary(1, 0, 32, "1", "exists, cannot be written", 1, 9, "@WORK@"),
     .err = "Can't open file .\n"s + AS_DESTINATION + "a directory, not a file\n", .blocks = "?"},
    {.name = "CheckOfDestinationThatIsTheSource", .script = "in.bin\nlink.bin\n1>0\n",
     .args = {"--check", "map.txt"}, .destination_name = "", .exit_code = 1,
     .out = check_summary(1, 0, 32, "1", "exists, is the source", 1, 9, "@WORK@/in.bin"),
     .err = "Destination link.bin is the same file as in.bin\n", .blocks = "?"},
    {.name = "ScriptNamedLikeACheck", .script = HEADER + "1>0\n"s, .args = {"--check", "map.txt"},
     .script_name = "--check map.txt", .blocks = "1"},
    {.name = "CheckWithoutAScript", .script = HEADER, .args = {"--check"}, .exit_code = 1,
     .out = "", .err = "usage: blockremap --check MAP-SCRIPT\n", .blocks = "!"},

    // A tail that names no file, where a person may have meant something else.
    {.name = "FirstWordOfTailIsTheScript", .script = HEADER, .args = {"map.txt", "extra"},
     .exit_code = 1, .out = "",
     .err = "Can't open file map.txt extra\n"s + AS_SCRIPT + NOT_HERE +
            "  the whole command tail is one path; \"map.txt\" alone names a file\n",
     .blocks = "!"},
};
// clang-format on

TEST_P(ToolRun, ExitCodeOutputAndFiles) { run_row(GetParam(), *this); }

INSTANTIATE_TEST_SUITE_P(Results, ToolRun, ::testing::ValuesIn(RESULT_ROWS), row_name);

// Header names read otherwise than they likely look are warned of, on the run and on
// --check alike, once the file is found: the bytes and the exit code of the run are as
// without the warning.
TEST_F(EndToEnd, NamesThatLookWrongAreWarnedOf) {
  SKIP_FOR_WINDOWS_BUILD("names with tabs, quotes and backslashes are POSIX names");
  struct NameCase {
    const char *script_name;  // where the script is written
    const char *source;       // header line 1, a copy of the usual source made there
    const char *destination;  // header line 2
    const char *folder;       // a folder made first, or nullptr
    const char *warning;      // the warning line, less "SCRIPT:LINE: warning: "
    int line;
  };
  const NameCase cases[] = {
      {"map.txt", "in.bin", "out.bin\t", nullptr,
       R"(the destination's name ends in a tab: "out.bin\t")", 2},
      {"map.txt", "in\tbin", "out.bin", nullptr, R"(the source's name holds a tab: "in\tbin")", 1},
      {"map.txt", "\"in.bin\"", "out.bin", nullptr,
       R"(the source's name is in quotes, which are part of it: "\"in.bin\"")", 1},
      {"map.txt", "in.bin", "out.bin,", nullptr, "the destination's name ends in ',': \"out.bin,\"",
       2},
      {"map.txt", "in.bin", "out.bin;", nullptr, "the destination's name ends in ';': \"out.bin;\"",
       2},
      {"map.txt", "in.bin", "out\xC2\xA0.bin", nullptr,
       "the destination's name holds a no-break space: \"out\xC2\xA0.bin\"", 2},
      {"map.txt", "in.bin", "tiles\\out.bin", "tiles",
       "the destination's name holds a backslash, which is part of a name here, not a folder's "
       "end: \"tiles\\\\out.bin\"; \"tiles\" is there",
       2},
      {"sub/map.txt", "in.bin", "out.bin", "sub",
       "the source's name \"in.bin\" is read from the current folder, not the script's, which "
       "holds \"sub/in.bin\" too",
       1},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.warning);
    std::filesystem::remove_all(work_);
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    if (c.folder != nullptr) {
      ASSERT_EQ(mkdir(in_work(c.folder).c_str(), 0700), 0);
    }
    ASSERT_TRUE(write_bytes(in_work(c.source), source_bytes()));
    if (strcmp(c.script_name, "sub/map.txt") == 0) {
      ASSERT_TRUE(write_bytes(in_work("sub/in.bin"), "another source"));
    }
    std::string script = std::string(c.source) + "\n" + c.destination + "\n1>0\n";
    ASSERT_TRUE(write_bytes(in_work(c.script_name), script));
    std::string warning = std::string(c.script_name) + ":" + std::to_string(c.line) +
                          ": warning: " + c.warning + "\n";
    Outcome run = run_program(folder_, work_, TOOL, {"blockremap", c.script_name});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, warning);
    EXPECT_EQ(read_bytes(in_work(c.destination)), blocks_of("1"));
    Outcome check = run_program(folder_, work_, TOOL, {"blockremap", "--check", c.script_name});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(check.err, warning);
    Outcome strict = run_program(folder_, work_, TOOL, {"blockremap", "--strict", c.script_name});
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_EQ(strict.err, std::string(c.script_name) + ":" + std::to_string(c.line) +
                              ": error: " + c.warning + "\n");
  }
}

// A run and a check walk the script alike: for a script of every kind of odd line, among
// plain ones, in decimal and hexadecimal, both write the same warnings for the same lines.
TEST_F(EndToEnd, RunAndCheckWarnOfTheSameLines) {
  const std::string body =
      "0>1\n1 > 2\nremark\n7abc>3\n>4\n5>\n7.9>5\n99999999999>6\n0x10>7>8\n"
      "0x1p4>9\n\n+1>+10\n0x1.8p1>11\n1e2>12\n";
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + body));
  Outcome run = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});
  Outcome check = run_program(folder_, work_, TOOL, {"blockremap", "--check", "map.txt"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(run.err, "");
  EXPECT_EQ(check.err, run.err);
}

// --help and -h give the same help on standard output, led by the usage line, with the
// script format, every line fitting an 80-column terminal.
TEST_F(EndToEnd, HelpShowsTheUsageAndTheScriptFormat) {
  Outcome help = run_program(folder_, work_, TOOL, {"blockremap", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: blockremap [--strict] [--backup] [--in-place]"))
      << help.out;
  // The synopsis names every mode and option.
  std::string synopsis = help.out.substr(0, help.out.find("\nBuilds"));
  for (const char *word : {"--check", "--strict", "--backup", "--in-place", "--patch", "--sync",
                           "--threads=N", "--invert", "--derive", "--picture=FORMAT",
                           "--from-picture=FORMAT", "--help", "--version"}) {
    EXPECT_NE(synopsis.find(word), std::string::npos) << word << " in\n" << synopsis;
  }
  EXPECT_NE(help.out.find("S>D"), std::string::npos) << help.out;
  for (size_t begin = 0, end = 0; begin < help.out.size(); begin = end + 1) {
    end = help.out.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "the help does not end with a line end";
    EXPECT_LE(end - begin, 80U) << help.out.substr(begin, end - begin);
  }

  Outcome short_help = run_program(folder_, work_, TOOL, {"blockremap", "-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_EQ(short_help.out, help.out);
}

// A check opens nothing for writing: an old destination keeps its time of change as well
// as its bytes, and no open asks for writing.
TEST_F(EndToEnd, CheckOpensNothingForWriting) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_STRACE);
  NEEDS(strace_usable(), STRACE_NEEDED);
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + "1>0\n# remark\n"s));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(in_work("out.bin"), "old bytes"));
  struct timespec long_ago[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                                 {.tv_sec = 1000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, in_work("out.bin").c_str(), long_ago, 0), 0);
  std::map<std::string, std::string> before = folder_contents(work_);
  std::string log = folder_ + "/calls.log";

  Outcome outcome = run_program(folder_, work_, find_on_path("strace").c_str(),
                                {"strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat,creat",
                                 TOOL, "--check", "map.txt"},
                                {.leak_check = false});

  EXPECT_EQ(outcome.exit_code, 1);  // the remark is warned of
  EXPECT_EQ(outcome.err, REMARK_ON_4);
  EXPECT_NE(outcome.out.find("destination: exists, can be written\n"), std::string::npos)
      << outcome.out;
  EXPECT_EQ(changes_besides(before, folder_contents(work_), ""), "");
  struct stat after {};
  ASSERT_EQ(stat(in_work("out.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  std::string calls = read_bytes(log);
  for (const char *flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "creat("}) {
    EXPECT_EQ(calls.find(flag), std::string::npos) << flag << " in " << calls;
  }
}

// Anything at the name makes the option a path, a dangling link too: it names a script
// that cannot be opened.
TEST_F(EndToEnd, DanglingLinkNamedLikeAnOptionIsAPath) {
  SKIP_FOR_WINDOWS_BUILD("a dangling Linux symbolic link is nothing at all to Wine");
  ASSERT_EQ(symlink("absent.txt", in_work("--version").c_str()), 0);

  Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "--version"});

  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Can't open file --version\n"s + AS_SCRIPT + "No such file or directory" +
                             " (the current folder is " + real_path(work_) + ")\n" + TRY_HELP);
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
  ASSERT_TRUE(write_bytes(in_work("my map.txt"), HEADER + "1>0\n"s));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  for (const ProgramNameCase &c : PROGRAM_NAME_CASES) {
    SCOPED_TRACE(c.name);
    std::string program = TOOL;
    if (c.link != nullptr) {
      std::string link = in_work(c.link);
      ASSERT_EQ(mkdir(link.substr(0, link.rfind('/')).c_str(), 0700), 0);
      ASSERT_EQ(symlink(TOOL, link.c_str()), 0);
      program = link;
    }
    remove(in_work("out.bin").c_str());

    Outcome outcome = run_program(folder_, work_, program.c_str(), {c.argv0, "my", "map.txt"});

    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, ANNOUNCEMENT);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(byte_difference(blocks_of("1"), read_bytes(in_work("out.bin"))), "");
  }
}

// ---- The announcement ----

// Runs that share a standard output (xargs -P, make -j) must not mix their lines, so the
// Creating line, however long, goes out in one write.
TEST_F(EndToEnd, CreatingLineGoesOutInOneWrite) {
  SKIP_FOR_WINDOWS_BUILD("strace counts the writes, a Linux tool");
  NEEDS(strace_usable(), "strace on PATH, with ptrace permitted, to count the writes");
  std::string destination = "out-" + std::string(240, 'x') + ".bin";
  ASSERT_TRUE(write_bytes(in_work("map.txt"), "in.bin\n" + destination + "\n1>0\n"));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  std::string trace = folder_ + "/trace";
  std::string line = "Creating " + destination + " from in.bin\n";

  ChildSetup setup;
  setup.leak_check = false;  // LeakSanitizer cannot run under strace
  Outcome outcome = run_program(folder_, work_, find_on_path("strace").c_str(),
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
  for (int64_t at = 0; at < BLOCK; at++) {
    bytes += static_cast<char>(first + at);
  }
  return bytes;
}

// A mapping of source block from to a far block makes a sparse file of that length: the
// block at its end, zero bytes before it, and almost nothing allocated.
void expect_sparse_destination(const EndToEnd &test, int64_t from, int64_t block) {
  NEEDS(test.folder_keeps_holes(), HOLES_NEEDED);
  std::string script = HEADER + std::to_string(from) + ">" + std::to_string(block) + "\n";
  ASSERT_TRUE(write_bytes(test.in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(test.in_work("map.txt"), script));

  Outcome outcome = run_program(test.folder_, test.work_, TOOL, {"blockremap", "map.txt"});

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, ANNOUNCEMENT);
  // A block in the top half of the range is warned of, with the file's size.
  EXPECT_EQ(outcome.err, block < (int64_t{1} << 30)
                             ? ""
                             : "map.txt: warning: the highest destination block, 2,147,483,647,"
                               " makes a 64.0 GiB destination: check that the number is meant\n");
  std::string destination = test.in_work("out.bin");
  struct stat info;
  ASSERT_EQ(stat(destination.c_str(), &info), 0);
  int64_t size = (block + 1) * BLOCK;
  EXPECT_EQ(info.st_size, size);
  EXPECT_LT(info.st_blocks * 512, LARGEST_READ) << "the gap before the block was written out";
  EXPECT_EQ(
      byte_difference(block_of(source_bytes(), from), read_at(destination, size - BLOCK, BLOCK)),
      "");
  EXPECT_EQ(read_at(destination, size - BLOCK - 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(read_at(destination, 0, 4096), std::string(4096, '\0'));
}

// The last block of a 4 GiB destination: no offset wraps at 32 bits.
TEST_F(EndToEnd, DestinationOfFourGibibytes) {
  expect_sparse_destination(*this, 0, FOUR_GIB / BLOCK - 1);
}

TEST_F(EndToEnd, SourceOfFourGibibytes) {
  NEEDS(folder_keeps_holes(), HOLES_NEEDED);
  int fd = open(in_work("in.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  bool made = ftruncate(fd, FOUR_GIB) == 0 && write_at(fd, marked_block('a'), 0) &&
              write_at(fd, marked_block('A'), TWO_GIB) &&
              write_at(fd, marked_block('0'), FOUR_GIB - 32);
  close(fd);
  ASSERT_TRUE(made);
  // Blocks at 2 GiB, at the last block and at the end: none of them may wrap to block 0.
  ASSERT_TRUE(
      write_bytes(in_work("map.txt"), HEADER + "67108864>0\n134217727>1\n134217728>2\n0>3\n"s));

  Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, ANNOUNCEMENT);
  EXPECT_EQ(outcome.err,
            "map.txt:5: warning: source block 134217728 reaches past the end of in.bin "
            "(4294967296 bytes); bytes past it read as 0xFF; read as 134217728>2\n");
  std::string expected =
      marked_block('A') + marked_block('0') + std::string(32, '\xFF') + marked_block('a');
  EXPECT_EQ(byte_difference(expected, read_bytes(in_work("out.bin"))), "");
}

// ---- Many mappings in random order, against a direct copy ----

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
    std::vector<Mapping> mappings;
    int64_t source_blocks = static_cast<int64_t>(source.size()) / BLOCK + 2;
    for (int line = 0; line < 2000; line++) {
      auto from = static_cast<long long>(random() % static_cast<unsigned>(source_blocks));
      auto to = static_cast<long long>(random() % 6000);
      char text[64];
      snprintf(text, sizeof text, forms[random() % 5], from, to);
      script += text + std::string(random() % 4 == 0 ? "\r\n" : "\n");
      mappings.push_back({from, to});
    }
    ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
    ASSERT_TRUE(write_bytes(in_work("in.bin"), source));

    Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});

    EXPECT_EQ(outcome.exit_code, 0) << "seed " << seed;
    EXPECT_EQ(without_warnings(outcome.err), "") << "seed " << seed;
    EXPECT_EQ(byte_difference(destination_of(mappings, source), read_bytes(in_work("out.bin"))), "")
        << "seed " << seed;
  }
}

// A script of 24 MiB or more is read ahead on a thread of its own: the run gives the very
// messages, exit code and bytes that it gives on one thread, for a clean script with odd
// lines and CR LF among its plain lines, and for one that ends at a negative index or at
// a line too long far into it.
TEST_F(EndToEnd, ScriptReadAheadGivesTheRunOfOneThread) {
  struct AheadCase {
    const char *name;
    std::string fault;  // a line put in at 90% of the script, or none
  };
  const AheadCase cases[] = {
      {"clean", ""},
      {"negative index", "-5>3\n"},
      {"line too long", std::string(3000, '1') + "\n"},
  };
  std::string source(size_t{32} * 4096, '\0');
  std::mt19937 random(7);
  for (char &byte : source) {
    byte = static_cast<char>(random());
  }
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source));
  constexpr int LINES = 2600000;  // about 26 MiB
  for (const AheadCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = HEADER;
    std::vector<Mapping> mappings;
    int64_t fault_line = 0;
    for (int line = 0; line < LINES; line++) {
      if (line == LINES / 10 * 9) {
        fault_line = std::count(script.begin(), script.end(), '\n') + 1;
        script += c.fault;
      }
      auto from = static_cast<long long>(random() % 4100);  // a few past the source's end
      auto to = static_cast<long long>(random() % 32768);
      char text[64];
      switch (line % 1000) {
        case 7:
          snprintf(text, sizeof text, "%lld>%lld>7\r\n", from, to);
          break;
        case 8:
          snprintf(text, sizeof text, "\n 0x%llx >%lld\r\n", from, to);
          break;
        default:
          snprintf(text, sizeof text, "%lld>%lld\n", from, to);
      }
      script += text;
      mappings.push_back({from, to});
    }
    ASSERT_GE(script.size(), size_t{24} << 20);
    ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
    Outcome outcomes[2];
    std::string made[2];
    for (int run = 0; run < 2; run++) {
      std::filesystem::remove(in_work("out.bin"));
      outcomes[run] =
          run_program(folder_, work_, TOOL,
                      {"blockremap", run == 0 ? "--threads=1" : "--threads=4", "map.txt"});
      made[run] =
          exists(in_work("out.bin")) ? read_at(in_work("out.bin"), 0, int64_t{32} * 32768) : "none";
    }
    EXPECT_EQ(outcomes[1].exit_code, outcomes[0].exit_code);
    EXPECT_EQ(outcomes[1].out, outcomes[0].out);
    EXPECT_EQ(outcomes[1].err, outcomes[0].err);
    EXPECT_EQ(made[1], made[0]);
    if (c.fault.empty()) {
      EXPECT_EQ(outcomes[0].exit_code, 0);
      EXPECT_NE(outcomes[0].err.find("map.txt:10:"), std::string::npos) << outcomes[0].err;
      EXPECT_EQ(byte_difference(destination_of(mappings, source), made[0]), "");
    } else {
      EXPECT_EQ(outcomes[0].exit_code, 1);
      EXPECT_NE(outcomes[0].err.find(":" + std::to_string(fault_line) + ": "), std::string::npos)
          << outcomes[0].err;
    }
  }
}

// ---- Sparse and large ----

struct FarBlockCase {
  const char *name;
  int64_t block;
};

void PrintTo(const FarBlockCase &far_case, std::ostream *out) { *out << far_case.name; }

class FarBlockTest : public EndToEnd, public ::testing::WithParamInterface<FarBlockCase> {};

TEST_P(FarBlockTest, MakesASparseDestination) {
  expect_sparse_destination(*this, 5, GetParam().block);
}

// One case a row or two, as the table reads best.
// clang-format off
const FarBlockCase FAR_BLOCK_CASES[] = {
    {"LastBlockBelowTwoGibibytes", 67108863},
    {"FirstBlockAtTwoGibibytes", 67108864},
    {"LastBlockOfAll", 2147483647},  // a 64 GiB destination
};
// clang-format on

std::string far_case_name(const ::testing::TestParamInfo<FarBlockCase> &row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Results, FarBlockTest, ::testing::ValuesIn(FAR_BLOCK_CASES),
                         far_case_name);

}  // namespace
