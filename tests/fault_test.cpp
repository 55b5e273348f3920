// Faults and bad input, end to end: full disks, file size limits, failing reads, writes
// and closes, streams that take nothing, paths that are folders, FIFOs or missing,
// destinations that are the files read, lengths past their limits, negative indices and
// malformed scripts. Every run must end with exit code 0 and the destination the script
// asks for, byte for byte, or with exit code 1 and its message; the script and the
// source never change, and no other file in the folder appears, changes or goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "remap/remap.h"
#include "tests/needs.h"
#include "tests/tool_run.h"
#include "tests/windows_tool.h"

namespace {

using namespace std::string_literals;

// ---- Whole runs, one row each ----

const std::vector<Mapping> THREE = {{1, 0}, {7, 2}, {1279, 1}};
constexpr char THREE_MADE[] = "1 1279 7";  // the destination THREE makes
const std::vector<Mapping> BLOCKS_300 = in_order(300);
const std::vector<Mapping> BLOCKS_128 = in_order(128);      // 4096 bytes
const std::vector<Mapping> LONG_SCRIPT = in_order(100000);  // about 1 MiB of lines, many reads
const std::string LINE_3000(3000, '7');
constexpr char EIO_TEXT[] = "Input/output error\n";
constexpr char INCOMPLETE[] =
    "  out.bin is incomplete: part of it was written before the run stopped\n";
// What a failure after the destination was opened says of the path.
constexpr char NOT_MADE[] = "  out.bin was not made\n";
constexpr char KEPT[] = "  out.bin is kept as it was\n";
const std::string LONG_PATH(2047, 'a');
const std::string TOO_LONG_PATH(2048, 'a');
const std::string LONGEST_LINE = "1>2" + std::string(2043, ' ');  // 2046 characters
// The line that names the first folder missing on the way to a name, for "no/...".
constexpr char NO_FOLDER_NO[] = "  the folder no is not there: a run makes no folder on the way\n";
const std::string GARBAGE_PATH = [] {
  std::string bytes;
  for (int byte = 1; byte < 256; byte++) {
    if (byte != '\n' && byte != '\r' && byte != 0x1A) {
      bytes += static_cast<char>(byte);
    }
  }
  return bytes;
}();
// GARBAGE_PATH as a message quotes it: every byte that does not show is escaped.
const std::string GARBAGE_QUOTED = [] {
  std::string quoted = "\"";
  for (char c : GARBAGE_PATH) {
    auto byte = static_cast<unsigned char>(c);
    char escape[8];
    if (byte == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      quoted += escape;
    } else if (byte == '"' || byte == '\\') {
      quoted += "\\"s + static_cast<char>(byte);
    } else {
      quoted += static_cast<char>(byte);
    }
  }
  return quoted + "\"";
}();
const std::string HIGH_BYTES = [] {
  std::string bytes;
  for (int byte = 0x80; byte < 256; byte++) {
    bytes += static_cast<char>(byte);
  }
  return bytes;
}();

// One case a row or two, as the table reads best.
// clang-format off
const ToolRow FAULT_ROWS[] = {
    // A file size limit, as `ulimit -f` sets it, with SIGXFSZ ignored as a shell's trap does.
    {.name = "SizeLimitHitInsideOneWrite", .script = HEADER + lines_of(BLOCKS_300),
     .file_size_limit = 4096, .exit_code = 1, .err = CANT_WRITE + std::string(AS_DESTINATION) + "File too large\n" + NOT_MADE,
     .blocks = "!"},
    {.name = "SizeLimitHitByAWriteBeyondIt", .script = HEADER + "1>0\n2>1000\n3>1\n"s,
     .file_size_limit = 4096, .exit_code = 1, .err = CANT_WRITE + std::string(AS_DESTINATION) + "File too large\n" + NOT_MADE,
     .blocks = "!"},
    {.name = "SizeLimitHitOverAnOldDestination", .script = HEADER + lines_of(BLOCKS_300),
     .old_destination = "old bytes", .file_size_limit = 4096, .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "File too large\n" + KEPT, .blocks = "="},
    {.name = "SizeLimitMetExactly", .script = HEADER + lines_of(BLOCKS_128),
     .file_size_limit = 4096, .blocks = list_of(BLOCKS_128)},

    // Calls that fail on the new destination (failing_calls) or on the files read
    // (strace), for the one file concerned. A new destination that fails is not made; an
    // old one stays as it was, and a disk too full for both says so.
    {.name = "DestinationWritesFail", .script = HEADER + lines_of(THREE),
     .inject = "pwritev,pwrite64,write:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + NOT_MADE, .blocks = "!"},
    {.name = "DestinationWritesFailOverAnOldOne", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "pwritev,pwrite64,write:error=EIO", .inject_into = "out.bin",
     .exit_code = 1, .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + KEPT, .blocks = "="},
    {.name = "DestinationDiskFull", .script = HEADER + lines_of(THREE),
     .inject = "pwritev,pwrite64,write:error=ENOSPC", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "No space left on device\n" + NOT_MADE, .blocks = "!"},
    {.name = "DiskTooFullForBothFiles", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "pwritev:error=ENOSPC", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "No space left on device\n"
            "  out.bin is kept as it was: the disk has no room for both it and the new file; --in-place writes into it instead\n",
     .blocks = "="},
    {.name = "DiskFullInPlace", .script = HEADER + lines_of(THREE), .args = {"--in-place", "map.txt"},
     .old_destination = "old bytes", .inject = "pwritev:error=ENOSPC", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "No space left on device\n" + INCOMPLETE, .blocks = "?"},
    // A patch starts from a copy of the old file: a disk without room for it says so in
    // the words of a write, and names the way that needs none.
    {.name = "PatchCopyFindsNoRoom", .script = HEADER + lines_of(THREE), .args = {"--patch", "map.txt"},
     .old_destination = "old bytes", .inject = "copy_file_range:error=ENOSPC", .inject_into = "out.bin",
     .exit_code = 1, .out = "Patching out.bin from in.bin\n",
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "No space left on device\n"
            "  out.bin is kept as it was: the disk has no room for both it and its copy; --patch --in-place writes into it instead\n",
     .blocks = "="},
    {.name = "DestinationCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + NOT_MADE, .blocks = "!"},
    {.name = "HeaderOnlyDestinationCloseFails", .script = HEADER, .inject = "close:error=EIO",
     .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + NOT_MADE, .blocks = "!"},
    {.name = "DestinationRenameFails", .script = HEADER + lines_of(THREE), .old_destination = "old bytes",
     .inject = "rename:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + KEPT, .blocks = "="},
    // Where the folder refuses unnamed files, the new file has a hidden name from the
    // start: a complete run leaves only the destination, and a failing one removes it.
    {.name = "HiddenNewFileWhenUnnamedOnesAreRefused", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "O_TMPFILE:error=EIO", .inject_into = "out.bin",
     .blocks = THREE_MADE},
    {.name = "HiddenNewFileWritesFail", .script = HEADER + lines_of(THREE),
     .inject = "O_TMPFILE,pwritev,pwrite64,write:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + NOT_MADE, .blocks = "!"},
    {.name = "HiddenNewFileCloseFailsOverAnOldOne", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "O_TMPFILE,close:error=EIO", .inject_into = "out.bin",
     .exit_code = 1, .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + KEPT, .blocks = "="},
    {.name = "HiddenNewFileRenameFails", .script = HEADER + lines_of(THREE), .old_destination = "old bytes",
     .inject = "O_TMPFILE,rename:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + KEPT, .blocks = "="},
    // Everything needed from the script and the source has been read by their close.
    {.name = "SourceCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "in.bin", .blocks = THREE_MADE},
    {.name = "ScriptCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "map.txt", .blocks = THREE_MADE},
    // Written in place, an old destination is emptied before anything is written to it;
    // calls cut short by a signal are made again.
    {.name = "OldDestinationCannotBeEmptied", .script = HEADER + lines_of(THREE), .args = {"--in-place", "map.txt"},
     .old_destination = "old bytes", .inject = "ftruncate:error=EIO:when=1",
     .inject_into = "out.bin", .exit_code = 1, .err = "Can't open file out.bin\n"s + AS_DESTINATION + "Input/output error\n",
     .blocks = "="},
    {.name = "InterruptedSourceReadsRetried", .script = HEADER + lines_of(THREE),
     .inject = "pread64:error=EINTR:when=1", .inject_into = "in.bin", .blocks = THREE_MADE},
    {.name = "InterruptedWritesRetried", .script = HEADER + lines_of(THREE),
     .inject = "pwritev:error=EINTR:when=1", .inject_into = "out.bin", .blocks = THREE_MADE},
    {.name = "InterruptedScriptReadsRetried", .script = HEADER + lines_of(THREE),
     .inject = "read:error=EINTR:when=1", .inject_into = "map.txt", .blocks = THREE_MADE},

    // Paths that lead nowhere, through a file, or to a FIFO.
    {.name = "ScriptInMissingFolder", .script = HEADER, .args = {"no/map.txt"}, .exit_code = 1,
     .out = "", .err = "Can't open file no/map.txt\n"s + AS_SCRIPT + NOT_HERE, .blocks = "!"},
    {.name = "ScriptThroughAFile", .script = HEADER, .args = {"map.txt/x"}, .exit_code = 1,
     .out = "", .err = "Can't open file map.txt/x\n"s + AS_SCRIPT + "Not a directory\n", .blocks = "!"},
    {.name = "SourceInMissingFolder", .script = "no/in.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from no/in.bin\n",
     .err = "Can't open file no/in.bin\n"s + AS_SOURCE + NOT_HERE + NO_FOLDER_NO, .blocks = "!"},
    {.name = "SourceThroughAFile", .script = "in.bin/x\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from in.bin/x\n", .err = "Can't open file in.bin/x\n"s + AS_SOURCE + "Not a directory\n",
     .blocks = "!"},
    {.name = "DestinationThroughAFile", .script = "in.bin\nin.bin/out.bin\n1>0\n",
     .destination_name = "in.bin/out.bin", .exit_code = 1,
     .out = "Creating in.bin/out.bin from in.bin\n", .err = "Can't open file in.bin/out.bin\n"s + AS_DESTINATION + "Not a directory\n",
     .blocks = "!"},
    {.name = "DestinationWithTrailingSlash", .script = "in.bin\nout.bin/\n1>0\n",
     .destination_name = "out.bin", .exit_code = 1, .out = "Creating out.bin/ from in.bin\n",
     .err = "Can't open file out.bin/\n"s + AS_DESTINATION + "Is a directory\n", .blocks = "!"},
    {.name = "SourceIsFifo", .script = "in.fifo\nout.bin\n1>0\n", .fifo = "in.fifo",
     .exit_code = 1, .out = "Creating out.bin from in.fifo\n",
     .err = "Can't open file in.fifo\n"s + AS_SOURCE + "a FIFO or a socket, which cannot be read by offset\n", .blocks = "!"},
    {.name = "HeaderOnlySourceIsFifo", .script = "in.fifo\nout.bin\n", .fifo = "in.fifo",
     .exit_code = 1, .out = "Creating out.bin from in.fifo\n",
     .err = "Can't open file in.fifo\n"s + AS_SOURCE + "a FIFO or a socket, which cannot be read by offset\n", .blocks = "!"},
    {.name = "DestinationIsFifo", .script = "in.bin\nout.fifo\n1>0\n", .fifo = "out.fifo",
     .exit_code = 1, .out = "Creating out.fifo from in.bin\n",
     .err = "Can't open file out.fifo\n"s + AS_DESTINATION + "a FIFO or a socket, which cannot be written by offset\n", .blocks = "?"},

    // Files that cannot be opened.
    {.name = "ScriptMissing", .script = HEADER, .args = {"absent.txt"}, .exit_code = 1,
     .out = "", .err = "Can't open file absent.txt\n"s + AS_SCRIPT + NOT_HERE, .blocks = "!"},
    {.name = "ScriptIsFolder", .script = HEADER, .args = {"."}, .exit_code = 1, .out = "",
     .err = "Can't open file .\n"s + AS_SCRIPT + "a directory, not a file\n", .blocks = "!"},
    {.name = "SourceMissing", .script = "absent.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from absent.bin\n", .err = "Can't open file absent.bin\n"s + AS_SOURCE + NOT_HERE,
     .blocks = "!"},
    {.name = "SourceMissingLeavesDestination", .script = "absent.bin\nout.bin\n1>0\n",
     .old_destination = "older bytes", .exit_code = 1,
     .out = "Creating out.bin from absent.bin\n",
     .err = "Can't open file absent.bin\n"s + AS_SOURCE + NOT_HERE +
            "  line 2 names out.bin, which is there: the two header lines may be swapped (line 1"
            " names the file read, line 2 the file made)\n",
     .blocks = "="},
    // --derive reads both header files by their blocks: a file of /proc tells a size of 0
    // whatever it holds, and is refused, not taken for an empty file.
    {.name = "DeriveOfAKernelFile", .script = "in.bin\n/proc/self/status\n", .args = {"--derive", "map.txt"},
     .destination_name = "", .exit_code = 1, .out = "",
     .err = "Can't open file /proc/self/status\n"s + AS_DESTINATION +
            "a file of the kernel (/proc, /sys), not bytes on a disk: a run rewrites a file by offset\n",
     .blocks = "?"},
    {.name = "SourceIsFolder", .script = ".\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from .\n", .err = "Can't open file .\n"s + AS_SOURCE + "a directory, not a file\n", .blocks = "!"},
    {.name = "DestinationFolderMissing", .script = "in.bin\nno/out.bin\n1>0\n",
     .destination_name = "no/out.bin", .exit_code = 1,
     .out = "Creating no/out.bin from in.bin\n",
     .err = "Can't open file no/out.bin\n"s + AS_DESTINATION + NOT_HERE + NO_FOLDER_NO, .blocks = "!"},
    // What a name that is not there most likely means: the first folder missing on the
    // way, quotes or a ~ that a shell would have read.
    {.name = "DestinationDeepFolderMissing", .script = "in.bin\nno/deeper/out.bin\n1>0\n",
     .destination_name = "no/deeper/out.bin", .exit_code = 1,
     .out = "Creating no/deeper/out.bin from in.bin\n",
     .err = "Can't open file no/deeper/out.bin\n"s + AS_DESTINATION + NOT_HERE + NO_FOLDER_NO,
     .blocks = "!"},
    {.name = "SourceInQuotes", .script = "\"in.bin\"\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from \"in.bin\"\n",
     .err = "Can't open file \"in.bin\"\n"s + AS_SOURCE + NOT_HERE +
            "  the name is taken exactly, quotes included; in.bin is there\n",
     .blocks = "!"},
    {.name = "SourceInHomeFolder", .script = "~/in.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from ~/in.bin\n",
     .err = "Can't open file ~/in.bin\n"s + AS_SOURCE + NOT_HERE +
            "  the name is taken exactly: ~ is a shell's word for the home folder, and no shell"
            " reads a map script; write the folder's whole name\n",
     .blocks = "!"},
    {.name = "DestinationIsFolder", .script = "in.bin\n.\n1>0\n", .exit_code = 1,
     .out = "Creating . from in.bin\n", .err = "Can't open file .\n"s + AS_DESTINATION + "a directory, not a file\n", .blocks = "!"},
    {.name = "EmptyScriptNamesEmptySource", .script = "", .exit_code = 1,
     .out = "Creating  from \n", .err = "Can't open file \n  the source: map.txt has no line 1\n", .blocks = "!"},
    {.name = "MissingDestinationLine", .script = "in.bin\n", .exit_code = 1,
     .out = "Creating  from in.bin\n", .err = "Can't open file \n  the destination: map.txt has no line 2\n", .blocks = "!"},

    // Reads and writes that fail.
    {.name = "SourceReadFails", .script = HEADER + "1>0\n"s,
     .inject = "read,pread64:error=EIO", .inject_into = "in.bin", .exit_code = 1,
     .err = "Can't read file in.bin\n"s + AS_SOURCE + EIO_TEXT + NOT_MADE, .blocks = "!"},
    {.name = "ScriptReadFails", .script = HEADER + "1>0\n"s,
     .inject = "read,pread64:error=EIO", .inject_into = "map.txt", .exit_code = 1, .out = "",
     .err = "Can't read file map.txt\n"s + AS_SCRIPT + "Input/output error\n", .blocks = "!"},
    // A device has no offsets to write at; only the null device is taken, written in
    // place, as there is no file to replace.
    {.name = "NullDeviceTakesTheBytes", .script = "in.bin\n/dev/null\n1>0\n", .destination_name = "",
     .out = "Creating /dev/null from in.bin\n", .blocks = "?"},
    // A device has no offsets to write at; only the null device is taken.
    {.name = "CharacterDeviceRefused", .script = "in.bin\n/dev/full\n1>0\n", .exit_code = 1,
     .out = "Creating /dev/full from in.bin\n",
     .err = "Can't open file /dev/full\n"s + AS_DESTINATION + "a character device, which has no offsets to write at (of the devices only the null device is taken)\n",
     .blocks = "?"},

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
     .blocks = "!", .err_to = StreamEnd::closed},
    {.name = "FailureWithErrorsToFullDevice", .script = HEADER + "1>0\n-1>1\n"s,
     .exit_code = 1, .blocks = "!", .err_to = StreamEnd::full_device},
    {.name = "FailureWithErrorsToPipeWithoutReader", .script = HEADER + "1>0\n-1>1\n"s,
     .exit_code = 1, .blocks = "!", .err_to = StreamEnd::pipe_without_reader},
    // The files opened must not take the numbers of the closed streams: the message would
    // land in the destination's unwritten block 0.
    {.name = "FailureWithEveryStandardStreamClosed", .script = HEADER + "1>1\n-1>0\n"s,
     .exit_code = 1, .out = "", .blocks = "!", .out_to = StreamEnd::closed,
     .err_to = StreamEnd::closed, .input_closed = true},

    // Negative block indices stop the run at their line.
    {.name = "NegativeSourceIndex", .script = HEADER + "1>0\n-1>1\n2>2\n"s, .exit_code = 1,
     .err = "map.txt:4: negative block index\n", .blocks = "!"},
    {.name = "NegativeDestinationIndexAfterEmptyLines",
     .script = HEADER + "\n1>0\n\n0>-1\n2>2\n"s, .exit_code = 1,
     .err = "map.txt:6: negative block index\n", .blocks = "!"},
    {.name = "IndexWrappingToMinusOne", .script = HEADER + "4294967295>0\n"s, .exit_code = 1,
     .err = "map.txt:3: negative block index\n  4294967295 reads as -1 in 32 bits, which block"
            " numbers are: they go from 0 to 2,147,483,647\n", .blocks = "!"},
    {.name = "IndexWrappingToLowestInteger", .script = HEADER + "0>2147483648\n"s,
     .exit_code = 1, .err = "map.txt:3: negative block index\n  2147483648 reads as -2147483648 in"
                            " 32 bits, which block numbers are: they go from 0 to 2,147,483,647\n",
     .blocks = "!"},
    // Plain lines are read a batch at a time; the line of the one that fails is worked out
    // from the batch, its empty lines counted.
    {.name = "WrappedIndexAfterEmptyLinesOfABatch",
     .script = HEADER + "1>0\n\n\n2>1\n0>4294967295\n3>3\n"s, .exit_code = 1,
     .err = "map.txt:7: negative block index\n  4294967295 reads as -1 in 32 bits, which block"
            " numbers are: they go from 0 to 2,147,483,647\n", .blocks = "!"},
    {.name = "NegativeIndexNamesScriptAsGiven", .script = HEADER + "-1>0\n"s,
     .args = {"  my", "map.txt"}, .script_name = "my map.txt", .exit_code = 1,
     .err = "my map.txt:3: negative block index\n", .blocks = "!"},

    // Lengths at their limits: the longest line and path taken, and one byte more.
    {.name = "LineOf2046Characters", .script = HEADER + LONGEST_LINE + "\n", .blocks = "- - 1"},
    {.name = "LineOf2046CharactersWithCrLf", .script = HEADER + LONGEST_LINE + "\r\n",
     .blocks = "- - 1"},
    {.name = "LineOf2047Characters", .script = HEADER + "1>0\n"s + LONGEST_LINE + " \n2>1\n",
     .exit_code = 1, .err = "map.txt:4: line too long\n", .blocks = "!"},
    {.name = "LastLineOf2047Characters", .script = HEADER + LONGEST_LINE + " ",
     .blocks = "- - 1"},
    {.name = "LastLineOf2048Characters", .script = HEADER + LONGEST_LINE + "  ",
     .exit_code = 1, .err = "map.txt:3: line too long\n", .blocks = "!"},
    {.name = "SourceLineTooLong", .script = LONG_PATH + "\nout.bin\n", .exit_code = 1,
     .out = "", .err = "map.txt:1: line too long\n", .blocks = "!"},
    {.name = "DestinationLineTooLong", .script = "in.bin\n" + LONG_PATH + "\n",
     .exit_code = 1, .out = "", .err = "map.txt:2: line too long\n", .blocks = "!"},
    {.name = "PathOf2047Characters", .script = HEADER, .args = {LONG_PATH}, .exit_code = 1,
     .out = "", .err = "Can't open file " + LONG_PATH + "\n" + AS_SCRIPT + "File name too long\n", .blocks = "!"},
    {.name = "PathOf2048Characters", .script = HEADER, .args = {TOO_LONG_PATH}, .exit_code = 1,
     .out = "", .err = "Map script path is longer than 2047 characters\n", .blocks = "!"},
    {.name = "PathOf3000Characters", .script = HEADER, .args = {std::string(3000, 'a')},
     .exit_code = 1, .out = "", .err = "Map script path is longer than 2047 characters\n",
     .blocks = "!"},


    // A destination that is one of the files read, by any way of naming it; the row's
    // checks show every file unchanged.
    {.name = "DestinationIsSource", .script = "in.bin\nin.bin\n1>0\n", .destination_name = "", .exit_code = 1,
     .out = "Creating in.bin from in.bin\n",
     .err = "Destination in.bin is the same file as in.bin\n", .blocks = "?"},
    {.name = "DestinationLinksToSource", .script = "in.bin\nlink.bin\n1>0\n", .destination_name = "", .exit_code = 1,
     .out = "Creating link.bin from in.bin\n",
     .err = "Destination link.bin is the same file as in.bin\n", .blocks = "?"},
    {.name = "DestinationHardLinkOfSource", .script = "in.bin\nhard.bin\n", .destination_name = "", .exit_code = 1,
     .out = "Creating hard.bin from in.bin\n",
     .err = "Destination hard.bin is the same file as in.bin\n", .blocks = "?"},
    {.name = "DestinationIsScript", .script = "in.bin\nmap.txt\n1>0\n", .destination_name = "", .exit_code = 1,
     .out = "Creating map.txt from in.bin\n",
     .err = "Destination map.txt is the same file as map.txt\n", .blocks = "?"},
    {.name = "DestinationLinksToScript", .script = "in.bin\nlink.txt\n1>0\n",
     .args = {"  map.txt"}, .destination_name = "", .exit_code = 1,
     .out = "Creating link.txt from in.bin\n",
     .err = "Destination link.txt is the same file as map.txt\n", .blocks = "?"},
    {.name = "DestinationIsSourceByAnotherPath", .script = "in.bin\n../work/in.bin\n1>0\n",
     .destination_name = "", .exit_code = 1,
     .out = "Creating ../work/in.bin from in.bin\n",
     .err = "Destination ../work/in.bin is the same file as in.bin\n",
     .blocks = "?"},
    {.name = "DestinationLinksToLinkToSource", .script = "in.bin\nlink2.bin\n1>0\n",
     .destination_name = "", .exit_code = 1, .out = "Creating link2.bin from in.bin\n",
     .err = "Destination link2.bin is the same file as in.bin\n",
     .blocks = "?"},
    {.name = "DestinationHardLinkOfScript", .script = "in.bin\nhard.txt\n1>0\n",
     .destination_name = "", .exit_code = 1, .out = "Creating hard.txt from in.bin\n",
     .err = "Destination hard.txt is the same file as map.txt\n",
     .blocks = "?"},

    // Scripts that are malformed, or not text at all.
    {.name = "LineOf3000Characters", .script = HEADER + "1>0\n"s + LINE_3000 + "\n2>1\n",
     .exit_code = 1, .err = "map.txt:4: line too long\n", .blocks = "!"},
    {.name = "LastLineOf3000Characters", .script = HEADER + "1>0\n"s + LINE_3000,
     .exit_code = 1, .err = "map.txt:4: line too long\n", .blocks = "!"},
    {.name = "ZeroByteDoesNotShortenALongLine",
     .script = HEADER + "1>0\0"s + LINE_3000 + "\n2>1\n", .exit_code = 1,
     .err = "map.txt:3: line too long\n", .blocks = "!"},
    {.name = "ScriptOfZeroBytes", .script = std::string(100, '\0'), .exit_code = 1,
     .out = "Creating  from \n", .err = "Can't open file \n  the source: line 1 of map.txt is empty\n", .blocks = "!"},
    {.name = "ScriptOfEndOfFileByte", .script = "\x1A" + std::string(HEADER) + "1>0\n",
     .exit_code = 1, .out = "Creating  from \n", .err = "Can't open file \n  the source: map.txt has no line 1\n",
     .blocks = "!"},
    {.name = "GarbageHeaderLine", .script = GARBAGE_PATH + "\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from " + GARBAGE_QUOTED + "\n",
     .err = "Can't open file " + GARBAGE_QUOTED + "\n" + AS_SOURCE + NOT_HERE + "  its name holds bytes that do not show: " + GARBAGE_QUOTED + "\n" +
            // Control bytes in line 1: the script is likely the binary file the run should read.
            "  names seldom hold such bytes: map.txt may be a binary file, not a map script\n",
     .blocks = "!"},
    // A file of text given as the script, its lines data and not one S>D: the file is
    // likely the one the script should name. A derive's pair script maps nothing anyway.
    {.name = "TextDataAsScript", .script = "block 0: the first\nblock 1: the second\nblock 2\n",
     .exit_code = 1, .out = "Creating block 1: the second from block 0: the first\n",
     .err = "Can't open file block 0: the first\n"s + AS_SOURCE + NOT_HERE +
            "  no line after the header of map.txt reads S>D: map.txt may be a file of data, not a"
            " map script\n",
     .blocks = "!"},
    {.name = "HeaderOnlyScriptWithMissingSource", .script = "absent.bin\nout.bin\n\n",
     .exit_code = 1, .out = "Creating out.bin from absent.bin\n",
     .err = "Can't open file absent.bin\n"s + AS_SOURCE + NOT_HERE, .blocks = "!"},
    // A run that ends before its first write to the destination changes no file: an old
    // destination keeps its bytes, and a new one is not left behind, whether mappings came
    // before the line that ended the run or not.
    {.name = "NegativeIndexLeavesOldDestination", .script = HEADER + "1>0\n-1>1\n"s,
     .old_destination = "old bytes", .exit_code = 1, .err = "map.txt:4: negative block index\n",
     .blocks = "="},
    {.name = "NegativeFirstIndexLeavesOldDestination", .script = HEADER + "-1>1\n"s,
     .old_destination = "old bytes", .exit_code = 1, .err = "map.txt:3: negative block index\n",
     .blocks = "="},
    {.name = "LongLineLeavesOldDestination", .script = HEADER + "1>0\n"s + LINE_3000 + "\n",
     .old_destination = "old bytes", .exit_code = 1, .err = "map.txt:4: line too long\n",
     .blocks = "="},
    {.name = "LongFirstLineLeavesNoDestination", .script = HEADER + LINE_3000 + "\n",
     .exit_code = 1, .err = "map.txt:3: line too long\n", .blocks = "!"},
    {.name = "LongFirstLineLeavesOldDestination", .script = HEADER + LINE_3000 + "\n",
     .old_destination = "old bytes", .exit_code = 1, .err = "map.txt:3: line too long\n",
     .blocks = "="},
    // The script is read in several reads when it is long: one that fails after the first
    // has given mappings ends the run as early as one that fails at the header.
    {.name = "ScriptReadFailingLeavesOldDestination", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "read:error=EIO", .inject_into = "map.txt",
     .exit_code = 1, .out = "", .err = "Can't read file map.txt\n"s + AS_SCRIPT + EIO_TEXT,
     .blocks = "="},
    {.name = "ScriptReadFailingAfterMappingsLeavesOldDestination", .script = HEADER + lines_of(LONG_SCRIPT),
     .old_destination = "old bytes", .inject = "read:error=EIO:when=2", .inject_into = "map.txt",
     .exit_code = 1, .err = "Can't read file map.txt\n"s + AS_SCRIPT + EIO_TEXT, .blocks = "="},
    {.name = "ScriptReadFailingAfterMappingsLeavesNoDestination", .script = HEADER + lines_of(LONG_SCRIPT),
     .inject = "read:error=EIO:when=2", .inject_into = "map.txt",
     .exit_code = 1, .err = "Can't read file map.txt\n"s + AS_SCRIPT + EIO_TEXT, .blocks = "!"},
    // A destination the user may not write, in a folder the user may not write to: the run
    // is made as nobody, as root may write anything.
    {.name = "DestinationInFolderNotWritable", .script = HEADER + lines_of(THREE), .exit_code = 1,
     .err = "Can't open file out.bin\n"s + AS_DESTINATION + "Permission denied\n", .blocks = "!",
     .as_nobody = true},
    {.name = "HeaderOnlyDestinationInFolderNotWritable", .script = HEADER, .exit_code = 1,
     .err = "Can't open file out.bin\n"s + AS_DESTINATION + "Permission denied\n", .blocks = "!",
     .as_nobody = true},
    {.name = "DestinationNotWritable", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .exit_code = 1,
     .err = "Can't open file out.bin\n"s + AS_DESTINATION + "Permission denied\n", .blocks = "=",
     .as_nobody = true},
    // The source is read as the destination goes out: a read that fails then leaves a
    // destination written in part, and the messages say so.
    {.name = "SourceReadFailingAsTheDestinationGoesOut", .script = HEADER + "1>0\n"s,
     .old_destination = "old bytes", .inject = "read,pread64:error=EIO", .inject_into = "in.bin",
     .exit_code = 1, .err = "Can't read file in.bin\n"s + AS_SOURCE + EIO_TEXT + KEPT,
     .blocks = "="},

    // The second line names a file's role and what is wrong with its name.
    {.name = "EmptyDestinationLine", .script = "in.bin\n\n1>0\n", .exit_code = 1,
     .out = "Creating  from in.bin\n", .err = "Can't open file \n  the destination: line 2 of map.txt is empty\n",
     .blocks = "!"},
    {.name = "SecondByteOrderMarkIsPartOfThePath",
     .script = "\xEF\xBB\xBF\xEF\xBB\xBFin.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from \xEF\xBB\xBFin.bin\n",
     .err = "Can't open file \xEF\xBB\xBFin.bin\n"s + AS_SOURCE + NOT_HERE +
            "  its name holds bytes that do not show: \"\\xEF\\xBB\\xBFin.bin\"\n",
     .blocks = "!"},
    {.name = "HighBytesMapZeroToZero", .script = HEADER + "3>1\n"s + HIGH_BYTES + "\n",
     .err = "map.txt:4: warning: no '>' in the line; read as 0>0\n", .blocks = "0 3"},
};
// clang-format on

TEST_P(ToolRun, ExitCodeOutputAndFiles) { run_row(GetParam(), *this); }

INSTANTIATE_TEST_SUITE_P(Faults, ToolRun, ::testing::ValuesIn(FAULT_ROWS), row_name);

// Faults on the threads of a large job: a 28 MiB script (past the 24 MiB that is read
// ahead) on 4 threads, into an old file that stays. Rows of their own, so that the script
// is made only when they run, not at the start of every fault test.
struct ThreadFault {
  const char *name;
  const char *inject;
  const char *inject_into;
  std::string err;
};

const ThreadFault THREAD_FAULTS[] = {
    // As ScriptReadFailingAfterMappingsLeavesOldDestination, the read made by the thread
    // that reads the script ahead.
    {"ScriptReadAheadFailingLeavesOldDestination", "read:error=EIO:when=9", "map.txt",
     "Can't read file map.txt\n"s + AS_SCRIPT + EIO_TEXT},
    // A write made by the thread that writes each span out while the next one fills.
    {"SpanWriteFailingOnItsOwnThreadLeavesOldDestination", "pwritev:error=EIO:when=20", "out.bin",
     CANT_WRITE + std::string(AS_DESTINATION) + "Input/output error\n" + KEPT},
};

class ThreadFaults : public EndToEnd, public ::testing::WithParamInterface<ThreadFault> {};

TEST_P(ThreadFaults, ToldOnceAndOldFileKept) {
  const ThreadFault &fault = GetParam();
  const ToolRow row = {.name = fault.name,
                       .script = HEADER + lines_of(in_order(2800000)),
                       .args = {"--threads=4", "map.txt"},
                       .old_destination = "old bytes",
                       .inject = fault.inject,
                       .inject_into = fault.inject_into,
                       .exit_code = 1,
                       .err = fault.err,
                       .blocks = "="};
  run_row(row, *this);
}

INSTANTIATE_TEST_SUITE_P(Faults, ThreadFaults, ::testing::ValuesIn(THREAD_FAULTS),
                         [](const ::testing::TestParamInfo<ThreadFault> &row) {
                           return std::string(row.param.name);
                         });

// ---- Limits as a shell sets them up ----

// A file size limit set in the shell that starts the tool, the plain way: the write past
// it fails and is reported, rather than SIGXFSZ killing the tool without a word.
TEST_F(EndToEnd, FileSizeLimitOfTheShellIsReported) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_SIZE_LIMIT);
  // The destination ends at 160,032 bytes, past 100 blocks of either 512 or 1024 bytes.
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + "1>0\n0>5000\n"s));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));

  Outcome outcome = run_program(folder_, work_, "/bin/sh",
                                {"sh", "-c", "ulimit -f 100 && exec \"$0\" map.txt", TOOL});

  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, ANNOUNCEMENT);
  EXPECT_EQ(outcome.err, CANT_WRITE + std::string(AS_DESTINATION) + "File too large\n" + NOT_MADE);
}

// ---- The N-th call fails, for every N ----

// A script of 70 mappings in lines padded to 2 KiB, so that the script takes several
// reads; the source blocks move to another read window every 8 mappings and the
// destination blocks jump past a few pages every 10, so that the destination's pages go
// out in several writes and each file sees several calls of each kind.
std::vector<Mapping> spread_mappings() {
  std::vector<Mapping> mappings;
  for (int64_t i = 0; i < 70; i++) {
    mappings.push_back({i * 16, i + (i / 10) * 400});
  }
  return mappings;
}

std::string padded_script(const std::vector<Mapping> &mappings) {
  std::string script = HEADER;
  for (const Mapping &mapping : mappings) {
    std::string line = std::to_string(mapping.from) + ">" + std::to_string(mapping.to);
    script += line + std::string(2000, ' ') + "\n";
  }
  return script;
}

struct NthCallCase {
  const char *name;
  const char *file;      // the file whose calls fail
  const char *call;      // the system call that fails
  const char *error;     // the errno it fails with
  std::string err;       // the message of a run that fails
  bool always_reported;  // every failure of the call ends the run with exit code 1
};

void PrintTo(const NthCallCase &nth_case, std::ostream *out) { *out << nth_case.name; }

// One case a row or two, as the table reads best.
// clang-format off
const NthCallCase NTH_CALL_CASES[] = {
    {"ScriptRead", "map.txt", "read", "EIO", "Can't read file map.txt\n"s + AS_SCRIPT + EIO_TEXT, true},
    {"SourceRead", "in.bin", "pread64", "EIO", "Can't read file in.bin\n"s + AS_SOURCE + EIO_TEXT, true},
    {"DestinationWrite", "out.bin", "pwritev", "EIO", CANT_WRITE + std::string(AS_DESTINATION) + EIO_TEXT + NOT_MADE, true},
    {"DestinationWriteDiskFull", "out.bin", "pwritev", "ENOSPC", CANT_WRITE + std::string(AS_DESTINATION) + "No space left on device\n" + NOT_MADE, true},
    {"DestinationClose", "out.bin", "close", "EIO", CANT_WRITE + std::string(AS_DESTINATION) + EIO_TEXT + NOT_MADE, true},
    // A new destination is not emptied: each call sets its length.
    {"DestinationLength", "out.bin", "ftruncate", "EIO", CANT_WRITE + std::string(AS_DESTINATION) + EIO_TEXT + NOT_MADE, true},
    {"DestinationLengthTooLarge", "out.bin", "ftruncate", "EFBIG", CANT_WRITE + std::string(AS_DESTINATION) + "File too large\n" + NOT_MADE, true},
    // The complete new file is given its name (a rename over an old file has a row of its
    // own, DestinationRenameFails).
    {"DestinationNamed", "out.bin", "linkat", "EIO", CANT_WRITE + std::string(AS_DESTINATION) + EIO_TEXT + NOT_MADE, true},
    {"SourceClose", "in.bin", "close", "EIO", "", false},
    {"ScriptClose", "map.txt", "close", "EIO", "", false},
};
// clang-format on

class NthCallTest : public EndToEnd, public ::testing::WithParamInterface<NthCallCase> {};

// The destination's calls fail through failing_calls, which knows the new file that is
// made to replace it; the calls on the files read fail under strace.
bool on_destination(const NthCallCase &nth_case) { return strcmp(nth_case.file, "out.bin") == 0; }

// The tool under strace or with failing_calls, the nth call failing; with when "0" none
// fails, and log, when given, gets the calls made.
Outcome run_failing(const NthCallCase &nth_case, const EndToEnd &folder, const std::string &when,
                    const std::string &log) {
  if (on_destination(nth_case)) {
    ChildSetup setup;
    setup.environment =
        failing_calls(nth_case.call, nth_case.error, when, folder.in_work(nth_case.file), log);
    return run_program(folder.folder_, folder.work_, TOOL, {"blockremap", "map.txt"}, setup);
  }
  std::string option =
      when == "0" ? "trace="s + nth_case.call
                  : "inject="s + nth_case.call + ":error=" + nth_case.error + ":when=" + when;
  return run_program(folder.folder_, folder.work_, find_on_path("strace").c_str(),
                     under_strace(option, folder.in_work(nth_case.file),
                                  log.empty() ? "/dev/null" : log, {"map.txt"}),
                     {.leak_check = false});
}

// How often the tool makes the call on the file in a run that nothing disturbs.
int count_calls(const NthCallCase &nth_case, const EndToEnd &folder) {
  std::string log = folder.folder_ + "/calls.log";
  Outcome outcome = run_failing(nth_case, folder, "0", log);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::string calls = read_bytes(log);
  std::string mark = on_destination(nth_case) ? nth_case.call + "\n"s : " "s + nth_case.call + "(";
  int count = 0;
  for (size_t at = calls.find(mark); at != std::string::npos; at = calls.find(mark, at + 1)) {
    count++;
  }
  remove(log.c_str());
  return count;
}

// Fails the first call, then the second, and so on, until a run goes through unharmed.
// Each run ends either with exit code 1 and the message, or with exit code 0 and the
// whole destination; when the row says every failure is reported, only the run past the
// last call may end with exit code 0.
TEST_P(NthCallTest, EveryRunEndsCleanly) {
  const NthCallCase &nth_case = GetParam();
  SKIP_FOR_WINDOWS_BUILD(NEEDS_STRACE);
  if (!on_destination(nth_case)) {
    NEEDS(strace_usable(), STRACE_NEEDED);
  }
  std::vector<Mapping> mappings = spread_mappings();
  std::string script = padded_script(mappings);
  ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  int calls = count_calls(nth_case, *this);
  ASSERT_GE(calls, 1) << "the tool no longer makes " << nth_case.call << " on " << nth_case.file
                      << "; this row must name the call it makes now";
  std::map<std::string, std::string> before = folder_contents(work_);
  before.erase("out.bin");

  int first_success = 0;
  for (int n = 1; n <= calls + 1 && first_success == 0; n++) {
    remove(in_work("out.bin").c_str());
    Outcome outcome = run_failing(nth_case, *this, std::to_string(n), "");
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " failed");
    // A failure while the header is read comes before the announcement.
    EXPECT_TRUE(outcome.out == ANNOUNCEMENT || (outcome.exit_code == 1 && outcome.out.empty()))
        << outcome.out;
    if (outcome.exit_code == 0) {
      first_success = n;
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(byte_difference(destination_of(mappings), read_bytes(in_work("out.bin"))), "");
    } else {
      EXPECT_EQ(outcome.exit_code, 1);
      // A failure once the new destination had been begun says that it was not made.
      EXPECT_TRUE(outcome.err == nth_case.err || outcome.err == nth_case.err + NOT_MADE)
          << outcome.err;
    }
    EXPECT_EQ(changes_besides(before, folder_contents(work_), "out.bin"), "");
  }
  EXPECT_NE(first_success, 0) << "no run went through, not even with no call failing";
  if (nth_case.always_reported) {
    EXPECT_EQ(first_success, calls + 1) << "a failed call was not reported";
  }
}

std::string nth_case_name(const ::testing::TestParamInfo<NthCallCase> &row) {
  return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, NthCallTest, ::testing::ValuesIn(NTH_CALL_CASES), nth_case_name);

// ---- Memory runs out ----

// A sanitizer reserves far more address space than a limit leaves, so the runs under a
// limit are made only in plain builds, and not listed there at all.
#if defined(__SANITIZE_ADDRESS__)
#define FAULT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_TEST_SANITIZED 1
#endif
#endif

#ifndef FAULT_TEST_SANITIZED
constexpr int64_t MIB = int64_t{1} << 20;

// The limits a run is made under: the address space (RLIMIT_AS), and the private writable
// memory and data segment (RLIMIT_DATA), in which the heap and every large allocation
// count but the program's text and libraries do not.
enum class MemoryLimit { address_space, data };
constexpr MemoryLimit MEMORY_LIMITS[] = {MemoryLimit::address_space, MemoryLimit::data};

std::string limit_text(MemoryLimit kind, int64_t limit) {
  return (kind == MemoryLimit::data ? "data limit of "s : "address space of "s) +
         std::to_string(limit / MIB) + " MiB";
}

// The tool run in the folder under a limit of that kind of limit bytes.
Outcome run_under(MemoryLimit kind, int64_t limit, const EndToEnd &folder,
                  std::vector<std::string> argv) {
  ChildSetup setup;
  (kind == MemoryLimit::data ? setup.data_limit : setup.address_space_limit) = limit;
  return run_program(folder.folder_, folder.work_, TOOL, std::move(argv), setup);
}

// The least limit of that kind, in whole MiB, under which the tool starts at all and
// shows its version; 256 MiB when none below that is enough.
int64_t least_limit_to_start(MemoryLimit kind, const EndToEnd &folder) {
  int64_t least = MIB;
  while (least < 256 * MIB &&
         run_under(kind, least, folder, {"blockremap", "--version"}).exit_code != 0) {
    least += MIB;
  }
  return least;
}

// Runs under an address space limit, and under a data limit, at every MiB from the least
// at which the tool starts at all to the least at which the whole job goes through: each
// ends with the whole destination, or with exit code 1 and "Out of memory", never with
// another message or a crash. The script is long enough for its copies to move into a
// table.
TEST_F(EndToEnd, OutOfMemoryIsReportedAsSuch) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_AS and RLIMIT_DATA, memory limits, are Linux's");
  std::vector<Mapping> mappings;
  for (int64_t i = 0; i < 6000; ++i) {
    mappings.push_back({(i * 7) % 1280, (i * 13) % 6000});
  }
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(mappings)));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  for (MemoryLimit kind : MEMORY_LIMITS) {
    int64_t least = least_limit_to_start(kind, *this);
    ASSERT_LT(least, 256 * MIB) << "the tool does not even start under " << limit_text(kind, least);
    int64_t limit = least;
    for (; limit < 1024 * MIB; limit += MIB) {
      SCOPED_TRACE(limit_text(kind, limit));
      remove(in_work("out.bin").c_str());
      Outcome outcome = run_under(kind, limit, *this, {"blockremap", "map.txt"});
      if (outcome.exit_code == 0) {
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(byte_difference(destination_of(mappings), read_bytes(in_work("out.bin"))), "");
        break;
      }
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, "Out of memory\n");
      EXPECT_TRUE(outcome.out.empty() || outcome.out == ANNOUNCEMENT) << outcome.out;
    }
    EXPECT_LT(limit, 1024 * MIB) << "the job did not go through under 1 GiB";
  }
}

// A run that has too little memory for its job ends before its first write to the
// destination: an old destination keeps its bytes and mode, and a new one is not left
// behind, whether the script had mappings or only its header. The limit is the least at
// which the tool starts at all, too small for any destination buffer.
TEST_F(EndToEnd, OutOfMemoryChangesNoFile) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_AS, an address space limit, is Linux's");
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  int64_t least = least_limit_to_start(MemoryLimit::address_space, *this);
  ASSERT_LT(least, 256 * MIB) << "the tool does not even start under 256 MiB";
  const std::string old_bytes = "old bytes of the destination";
  for (const std::string &mappings : {lines_of(THREE), std::string()}) {
    for (bool old_destination : {true, false}) {
      SCOPED_TRACE((mappings.empty() ? "header only, "s : "mappings, "s) +
                   (old_destination ? "an old destination" : "no destination"));
      remove(in_work("out.bin").c_str());
      ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + mappings));
      if (old_destination) {
        ASSERT_TRUE(write_bytes(in_work("out.bin"), old_bytes));
        ASSERT_EQ(chmod(in_work("out.bin").c_str(), 0604), 0);
      }
      std::map<std::string, std::string> before = folder_contents(work_);

      Outcome outcome =
          run_under(MemoryLimit::address_space, least, *this, {"blockremap", "map.txt"});

      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, "Out of memory\n");
      EXPECT_EQ(changes_besides(before, folder_contents(work_), ""), "");
      struct stat info;
      if (old_destination) {
        ASSERT_EQ(stat(in_work("out.bin").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0604U) << "the destination's mode changed";
      } else {
        EXPECT_FALSE(exists(in_work("out.bin"))) << "the destination was created";
      }
    }
  }
}

// A check under a memory limit says what a run under it would meet: where the run's
// budget is too small and the run says "Out of memory" and stops, the check says that
// alone, with no summary of a run that cannot be. Limits from the least at which the
// tool starts, a MiB apart, up to where the check goes through.
TEST_F(EndToEnd, CheckUnderAMemoryLimitSaysWhatARunWould) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_AS, an address space limit, is Linux's");
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(THREE)));
  int64_t least = least_limit_to_start(MemoryLimit::address_space, *this);
  ASSERT_LT(least, 256 * MIB) << "the tool does not even start under 256 MiB";
  int64_t out_of_memory = 0;
  int64_t limit = least;
  for (; limit < least + 64 * MIB; limit += MIB) {
    SCOPED_TRACE(limit_text(MemoryLimit::address_space, limit));
    Outcome check =
        run_under(MemoryLimit::address_space, limit, *this, {"blockremap", "--check", "map.txt"});
    if (check.exit_code == 0) {
      break;
    }
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_EQ(check.err, "Out of memory\n");
    EXPECT_EQ(check.out, "");
    Outcome run = run_under(MemoryLimit::address_space, limit, *this, {"blockremap", "map.txt"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Out of memory\n");
    out_of_memory++;
  }
  EXPECT_GT(out_of_memory, 0) << "no limit left the check out of memory";
  EXPECT_LT(limit, least + 64 * MIB) << "the check did not go through";
}

// A source of blocks whose bytes follow from their offsets, none alike nearby.
std::string numbered_source(int64_t blocks) {
  std::string source(static_cast<size_t>(blocks * 32), '\0');
  for (size_t at = 0; at < source.size(); at++) {
    source[at] = static_cast<char>((at * 2654435761U) >> 11);
  }
  return source;
}

// A larger limit never fails where a smaller one works: from the least limit, in steps
// of 8 MiB, at which the job goes through, every larger one in a few steps does too, for
// an address space limit and for a data limit. The source, of 8 MiB, is read in chunks
// under the low limits and whole under the high ones; the copies, dense, go into a table
// under some and a list under others.
TEST_F(EndToEnd, LargerMemoryLimitNeverFailsWhereASmallerWorks) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_AS and RLIMIT_DATA, memory limits, are Linux's");
  constexpr int64_t SOURCE_BLOCKS_HERE = 262144;
  std::string source = numbered_source(SOURCE_BLOCKS_HERE);
  std::vector<Mapping> mappings;
  for (int64_t i = 0; i < 300000; ++i) {
    mappings.push_back({(i * 40503) % (SOURCE_BLOCKS_HERE + 3), (i * 7919) % 300000});
  }
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(mappings)));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source));
  const std::string expected = destination_of(mappings, source);
  // A few blocks past the source's end are read on purpose; the first says so, once.
  auto past = std::find_if(mappings.begin(), mappings.end(),
                           [](const Mapping &m) { return m.from >= SOURCE_BLOCKS_HERE; });
  ASSERT_NE(past, mappings.end());
  const std::string warning = "map.txt:" + std::to_string(past - mappings.begin() + 3) +
                              ": warning: source block " + std::to_string(past->from) +
                              " reaches past the end of in.bin (" + std::to_string(source.size()) +
                              " bytes); bytes past it read as 0xFF; read as " +
                              std::to_string(past->from) + ">" + std::to_string(past->to) + "\n";
  for (MemoryLimit kind : MEMORY_LIMITS) {
    auto run_with = [&](int64_t limit) {
      remove(in_work("out.bin").c_str());
      return run_under(kind, limit, *this, {"blockremap", "map.txt"});
    };
    int64_t least = 8 * MIB;
    while (least < 512 * MIB && run_with(least).exit_code != 0) {
      least += 8 * MIB;
    }
    ASSERT_LT(least, 512 * MIB) << "the job does not go through under " << limit_text(kind, least);
    for (int64_t more : {8, 16, 40, 96, 200, 520, 1100}) {
      int64_t limit = least + more * MIB;
      SCOPED_TRACE(limit_text(kind, limit));
      Outcome outcome = run_with(limit);
      EXPECT_EQ(outcome.exit_code, 0);
      EXPECT_EQ(outcome.err, warning);
      std::string made = read_at(in_work("out.bin"), 0, static_cast<int64_t>(expected.size()) + 1);
      EXPECT_EQ(byte_difference(expected, made), "");
    }
  }
}

// Every mode within its budget: under address space limits from the least at which the
// tool starts, a MiB apart and then 4 MiB apart, to well past what the whole job takes
// with all its threads, each mode either says "Out of memory" alone or does what it does
// unlimited, byte for byte, and once it has gone through it goes through under every
// larger limit. The rows are the shapes that took memory by what they read rather than
// by what they make: a derive of many equal blocks (erased flash, its upper half 0xFF),
// and an inverse of many lines over a few blocks.
TEST_F(EndToEnd, EveryModeKeepsToItsBudgetAtEveryLimit) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_AS, an address space limit, is Linux's");
  constexpr int64_t BLOCKS_HERE = 32768;  // 1 MiB
  std::string image = numbered_source(BLOCKS_HERE);
  std::string erased = image;
  std::fill(erased.begin() + static_cast<std::ptrdiff_t>(erased.size() / 2), erased.end(), '\xFF');
  std::string permuted;
  for (int64_t d = 0; d < BLOCKS_HERE; ++d) {
    permuted += image.substr(static_cast<size_t>((d * 40503) % BLOCKS_HERE * 32), 32);
  }
  std::vector<Mapping> dense;
  for (int64_t i = 0; i < BLOCKS_HERE; ++i) {
    dense.push_back({(i * 40503) % BLOCKS_HERE, i});
  }
  std::string few_blocks_many_times;
  for (int64_t i = 0; i < 400000; ++i) {
    few_blocks_many_times += std::to_string(i % 128) + ">" + std::to_string(i % 130) + "\n";
  }
  ASSERT_TRUE(write_bytes(in_work("in.bin"), image));
  ASSERT_TRUE(write_bytes(in_work("erased.bin"), erased));
  ASSERT_TRUE(write_bytes(in_work("erased-copy.bin"), erased));
  ASSERT_TRUE(write_bytes(in_work("permuted.bin"), permuted));
  ASSERT_TRUE(write_bytes(in_work("4k.bin"), image.substr(0, 4096)));
  struct Mode {
    const char *name;
    std::string script;
    std::vector<std::string> argv;
  };
  const Mode modes[] = {
      {"a run", HEADER + lines_of(dense), {"blockremap", "map.txt"}},
      {"an inverse of many lines over a few blocks",
       "4k.bin\nout.bin\n" + few_blocks_many_times,
       {"blockremap", "--invert", "map.txt"}},
      {"a derive of a permutation",
       "in.bin\npermuted.bin\n",
       {"blockremap", "--derive", "map.txt"}},
      {"a derive of erased flash",
       "erased.bin\nerased-copy.bin\n",
       {"blockremap", "--derive", "map.txt"}},
  };
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.name);
    ASSERT_TRUE(write_bytes(in_work("map.txt"), mode.script));
    auto made = [&] { return exists(in_work("out.bin")) ? read_bytes(in_work("out.bin")) : ""; };
    remove(in_work("out.bin").c_str());
    Outcome unlimited = run_program(folder_, work_, TOOL, mode.argv, ChildSetup{});
    ASSERT_EQ(unlimited.exit_code, 0) << unlimited.err;
    const std::string unlimited_made = made();
    int64_t least = least_limit_to_start(MemoryLimit::address_space, *this);
    int64_t worked = 0;
    for (int64_t limit = least; limit < least + 192 * MIB;
         limit += limit < least + 32 * MIB ? MIB : 4 * MIB) {
      SCOPED_TRACE(limit_text(MemoryLimit::address_space, limit));
      remove(in_work("out.bin").c_str());
      Outcome outcome = run_under(MemoryLimit::address_space, limit, *this, mode.argv);
      if (outcome.exit_code == 1 && outcome.err == "Out of memory\n") {
        EXPECT_EQ(worked, 0) << "out of memory above "
                             << limit_text(MemoryLimit::address_space, worked)
                             << ", where it went through";
        EXPECT_TRUE(outcome.out.empty() || outcome.out == ANNOUNCEMENT) << outcome.out;
        continue;
      }
      worked = worked == 0 ? limit : worked;
      EXPECT_EQ(outcome.exit_code, unlimited.exit_code);
      EXPECT_EQ(outcome.err, unlimited.err);
      EXPECT_EQ(outcome.out, unlimited.out);
      EXPECT_EQ(made(), unlimited_made);
    }
    EXPECT_NE(worked, 0) << "it never went through";
  }
}

// A data limit is kept to: a dense job of 64 MiB, whose plans would take some 19 MiB of
// the heap and of large allocations with the machine's whole budget, goes through under
// data limits well below that, its plans sized to what each leaves. The least plan needs
// about 5 MiB with what the tool holds at its start (its libraries' data, the script's
// first piece), so each of these leaves room.
TEST_F(EndToEnd, JobGoesThroughUnderADataLimitBelowWhatItsPlansWouldTake) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_DATA, a data limit, is Linux's");
  constexpr int64_t BLOCKS_HERE = 2097152;  // 64 MiB
  std::string source = numbered_source(BLOCKS_HERE);
  std::vector<Mapping> mappings;
  for (int64_t i = 0; i < BLOCKS_HERE; ++i) {
    mappings.push_back({(i * 40503) % BLOCKS_HERE, i});  // a permutation: 40503 is odd
  }
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(mappings)));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source));
  const std::string expected = destination_of(mappings, source);
  for (int64_t limit : {8 * MIB, 12 * MIB, 16 * MIB}) {
    SCOPED_TRACE(limit_text(MemoryLimit::data, limit));
    remove(in_work("out.bin").c_str());
    Outcome outcome = run_under(MemoryLimit::data, limit, *this, {"blockremap", "map.txt"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    std::string made = read_at(in_work("out.bin"), 0, static_cast<int64_t>(expected.size()) + 1);
    EXPECT_EQ(byte_difference(expected, made), "");
  }
}

// ---- A small stack ----

// Every kind of run says and makes the same under a stack limit of 20 KiB as with the
// stack it usually has: under a limit that small it works on a thread with a stack of its
// own (under 16 KiB even /bin/true fails to start, now and then, as the system lays out
// the process's first stack). The rows reach the deepest calls and longest messages: a
// name of control characters, shown escaped, four bytes each; odd lines; a strict run's
// error; a check's summary.
TEST_F(EndToEnd, RunsTheSameUnderASmallStack) {
  SKIP_FOR_WINDOWS_BUILD("RLIMIT_STACK, a stack limit, is POSIX's");
  const std::string odd_name(2000, '\x01');
  struct StackCase {
    const char *name;
    std::string script;
    std::vector<std::string> argv;
  };
  const StackCase cases[] = {
      {"a run", HEADER + "0>1\n1 > 0\n7abc>2\n9>3\n"s, {"blockremap", "map.txt"}},
      {"a check", HEADER + "0>1\n1 > 0\n7abc>2\n9>3\n"s, {"blockremap", "--check", "map.txt"}},
      {"an inverse", HEADER + "0>1\n1 > 0\n0>2\n"s, {"blockremap", "--invert", "map.txt"}},
      {"a derived script", "in.bin\nin.bin\n"s, {"blockremap", "--derive", "map.txt"}},
      {"a strict run", HEADER + "0>1\n7abc>2\n"s, {"blockremap", "--strict", "map.txt"}},
      {"a source not there", odd_name + "\nout.bin\n0>1\n", {"blockremap", "map.txt"}},
      {"a destination not there",
       "in.bin\n" + odd_name + "/out.bin\n0>1\n",
       {"blockremap", "map.txt"}},
  };
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  for (const StackCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_bytes(in_work("map.txt"), c.script));
    Outcome outcomes[2];
    std::string made[2];
    for (int limited = 0; limited < 2; ++limited) {
      remove(in_work("out.bin").c_str());
      ChildSetup setup;
      setup.stack_limit = limited == 1 ? 20 * 1024 : -1;
      outcomes[limited] = run_program(folder_, work_, TOOL, c.argv, setup);
      made[limited] = exists(in_work("out.bin")) ? read_bytes(in_work("out.bin")) : "(none)";
    }
    EXPECT_NE(outcomes[0].exit_code, -1) << "the tool died with its usual stack";
    EXPECT_EQ(outcomes[1].exit_code, outcomes[0].exit_code);
    EXPECT_EQ(outcomes[1].out, outcomes[0].out);
    EXPECT_EQ(outcomes[1].err, outcomes[0].err);
    EXPECT_EQ(made[1], made[0]);
  }
}
#endif

// ---- What cannot be a destination ----

// A block device cannot be emptied, so the zero bytes a destination promises in its gaps
// could not be kept: it is refused, and the device is left as it was.
TEST_F(EndToEnd, BlockDeviceDestinationIsRefused) {
  SKIP_FOR_WINDOWS_BUILD("loop devices are Linux's");
  bool root = geteuid() == 0;
  std::string losetup = find_on_path("losetup");
  NEEDS(root && !losetup.empty(), "root and losetup, to attach a loop device");
  std::string image = in_work("card.img");
  ASSERT_TRUE(write_bytes(image, std::string(65536, 'x')));
  std::string attached = folder_ + "/losetup.out";
  std::string command = losetup + " -f --show " + image + " >" + attached;
  NEEDS(system(command.c_str()) == 0, "a free loop device");
  std::string device = read_bytes(attached);
  device = device.substr(0, device.find('\n'));
  ASSERT_TRUE(write_bytes(in_work("map.txt"), "in.bin\n" + device + "\n1>0\n"));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));

  Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});

  std::string detach = losetup + " -d " + device;
  EXPECT_EQ(system(detach.c_str()), 0);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "Creating " + device + " from in.bin\n");
  EXPECT_EQ(outcome.err, "Can't open file " + device + "\n" + AS_DESTINATION +
                             "a block device, which cannot be emptied: its old bytes would stay "
                             "in the gaps\n");
  EXPECT_TRUE(read_bytes(image) == std::string(65536, 'x'));
}

// Written in place, the destination is opened without being emptied, checked against
// the files read, and only then emptied: a link switched to the source between a check
// of the name and the open cannot make the tool empty the source.
TEST_F(EndToEnd, DestinationIsEmptiedOnlyAfterTheOpenFileIsChecked) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_STRACE);
  NEEDS(strace_usable(), STRACE_NEEDED);
  ASSERT_TRUE(write_bytes(in_work("map.txt"), HEADER + lines_of(THREE)));
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_TRUE(write_bytes(in_work("out.bin"), "old bytes of the destination"));
  std::string log = folder_ + "/calls.log";
  ChildSetup setup;
  setup.leak_check = false;  // LeakSanitizer cannot run under strace
  Outcome outcome =
      run_program(folder_, work_, find_on_path("strace").c_str(),
                  {"strace", "-f", "-qq", "-o", log, "-e",
                   "trace=openat,open,fstat,newfstatat,ftruncate", TOOL, "--in-place", "map.txt"},
                  setup);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::string calls = read_bytes(log);
  // The open that made no new file, as the destination was there already.
  size_t open_at = calls.find("\"out.bin\", O_RDWR");
  while (open_at != std::string::npos &&
         calls.substr(open_at, calls.find('\n', open_at) - open_at).find("O_EXCL") !=
             std::string::npos) {
    open_at = calls.find("\"out.bin\", O_RDWR", open_at + 1);
  }
  ASSERT_NE(open_at, std::string::npos) << calls;
  std::string open_line = calls.substr(open_at, calls.find('\n', open_at) - open_at);
  EXPECT_EQ(open_line.find("O_TRUNC"), std::string::npos) << open_line;
  std::string fd = open_line.substr(open_line.rfind("= ") + 2);
  // fstat, which the C library may make as newfstatat on the descriptor itself
  size_t checked = std::min(calls.find(" fstat(" + fd + ",", open_at),
                            calls.find("newfstatat(" + fd + ", \"\"", open_at));
  size_t emptied = calls.find("ftruncate(" + fd + ", 0)", open_at);
  ASSERT_NE(checked, std::string::npos) << calls;
  ASSERT_NE(emptied, std::string::npos) << calls;
  EXPECT_LT(checked, emptied) << calls;
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
}

// ---- A FIFO as the script ----

// The script is read as a stream, so a FIFO with a writer serves as one: the tool waits
// for the writer, as any reader of a FIFO does, and then reads it to its end.
TEST_F(EndToEnd, ScriptFromAFifo) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  ASSERT_EQ(mkfifo(in_work("map.fifo").c_str(), 0600), 0);
  std::string script = HEADER + lines_of(THREE);
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(in_work("map.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    bool written =
        fd >= 0 && write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    _exit(written && close(fd) == 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);

  Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "map.fifo"});

  // A tool that never opened the FIFO leaves the writer waiting: it is ended here.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, ANNOUNCEMENT);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(in_work("out.bin"))), "");
}

// ---- Garbage after a valid header ----

// The script's lines by the line rules, for scripts without CR, 0x1A and long lines.
std::vector<std::string> script_lines(const std::string &bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end;
    std::string line = bytes.substr(start, end - start);
    lines.push_back(line.substr(0, line.find('\0')));
    start = end + 1;
  }
  return lines;
}

// The two indices of a mapping line: fields split at ">" as the line rules state, each
// read by the unit-tested read_number.
Mapping indices_of(const std::string &line) {
  size_t first = line.find('>');
  std::string from = first == std::string::npos ? "" : line.substr(0, first);
  std::string to = first == std::string::npos ? "" : line.substr(first + 1);
  to = to.substr(0, to.find('>'));
  return {read_number(from.c_str()), read_number(to.c_str())};
}

// What the run makes of such a script: mappings up to the first negative index, and the
// message of that line.
struct Expected {
  std::vector<Mapping> mappings;
  std::string err{};
};

Expected expected_run(const std::string &script) {
  Expected expected;
  std::vector<std::string> lines = script_lines(script);
  for (size_t i = 2; i < lines.size(); i++) {
    if (lines[i].empty()) {
      continue;
    }
    Mapping mapping = indices_of(lines[i]);
    if (mapping.from < 0 || mapping.to < 0) {
      expected.err = "map.txt:" + std::to_string(i + 1) + ": negative block index\n";
      break;
    }
    expected.mappings.push_back(mapping);
  }
  return expected;
}

// Mapping lines pieced together from numbers, signs, separators, spaces, number words,
// zero bytes and high bytes. A line whose destination lies beyond block 4096 is pieced
// again, so that the destinations stay small.
std::string garbage_lines(std::mt19937 &random) {
  const char *pieces[] = {">", ">", ">",  "1",   "23",  "4",   "0x1f", "-",    "+",  " ", "\t",
                          ".", "e", "e2", "nan", "inf", "abc", "\x80", "\xFF", "\v", ""};
  std::string lines;
  for (int count = 0; count < 60; count++) {
    std::string line;
    do {
      line.clear();
      for (auto piece = random() % 7; piece > 0; piece--) {
        const char *chosen = pieces[random() % std::size(pieces)];
        line += *chosen == '\0' ? "\0"s : std::string(chosen);  // "" stands for a zero byte
      }
    } while (indices_of(line.substr(0, line.find('\0'))).to > 4096);
    lines += line + "\n";
  }
  return lines;
}

TEST_F(EndToEnd, GarbageMappingLinesEndCleanly) {
  ASSERT_TRUE(write_bytes(in_work("in.bin"), source_bytes()));
  for (unsigned seed = 1; seed <= 12; seed++) {
    std::mt19937 random(seed);
    std::string script = HEADER + garbage_lines(random);
    ASSERT_TRUE(write_bytes(in_work("map.txt"), script));
    remove(in_work("out.bin").c_str());
    Expected expected = expected_run(script);

    Outcome outcome = run_program(folder_, work_, TOOL, {"blockremap", "map.txt"});

    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(outcome.exit_code, expected.err.empty() ? 0 : 1);
    EXPECT_EQ(without_warnings(outcome.err), expected.err);
    // A run that stops at a faulty line writes nothing, and the file it made goes again.
    if (expected.err.empty()) {
      EXPECT_EQ(byte_difference(destination_of(expected.mappings), read_bytes(in_work("out.bin"))),
                "");
    } else {
      EXPECT_FALSE(exists(in_work("out.bin")));
    }
    EXPECT_EQ(byte_difference(script, read_bytes(in_work("map.txt"))), "") << "the script changed";
  }
}

}  // namespace
