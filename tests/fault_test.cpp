// Faults and bad input, end to end: full disks, file size limits, failing reads, writes
// and closes, paths that are folders, FIFOs or missing, destinations that are the files
// read, malformed scripts, indices at the edges and a 64 GiB sparse destination. Every
// run must end with exit code 0 and the destination the script asks for, byte for byte,
// or with exit code 1 and its message; the script and the source never change, and no
// other file in the folder appears, changes or goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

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

constexpr char TOOL[] = BLOCKREMAP_EXE;
constexpr int64_t BLOCK = 32;
constexpr int64_t SOURCE_SIZE = 40960;  // 1280 blocks, read in several pages, the last one short
constexpr char HEADER[] = "in.bin\nout.bin\n";
constexpr char PROGRESS[] = "Creating out.bin from in.bin\n";
constexpr char CANT_WRITE[] = "Can't write file out.bin\n";

// ---- The source and what a script makes of it ----

// Bytes that differ from block to block, so that a block in the wrong place shows.
std::string source_bytes() {
  std::string bytes(SOURCE_SIZE, '\0');
  for (int64_t at = 0; at < SOURCE_SIZE; at++) {
    bytes[static_cast<size_t>(at)] = static_cast<char>((at * 2654435761U) >> 13);
  }
  return bytes;
}

const std::string SOURCE = source_bytes();

struct Mapping {
  int64_t from;
  int64_t to;
};

// The destination that mappings make of the source, applied directly: bytes past the
// source's end are 0xFF, gaps are zero bytes.
std::string destination_of(const std::vector<Mapping> &mappings) {
  std::string bytes;
  for (const Mapping &mapping : mappings) {
    auto at = static_cast<size_t>(mapping.to * BLOCK);
    if (bytes.size() < at + BLOCK) {
      bytes.resize(at + BLOCK, '\0');
    }
    for (int64_t i = 0; i < BLOCK; i++) {
      auto from = static_cast<size_t>(mapping.from * BLOCK + i);
      bytes[at + static_cast<size_t>(i)] = from < SOURCE.size() ? SOURCE[from] : '\xFF';
    }
  }
  return bytes;
}

std::string lines_of(const std::vector<Mapping> &mappings) {
  std::string lines;
  for (const Mapping &mapping : mappings) {
    lines += std::to_string(mapping.from) + ">" + std::to_string(mapping.to) + "\n";
  }
  return lines;
}

// ---- The folder around a run ----

// Every entry of the folder with what it holds (a link's target, a file's bytes), so
// that a change to any of them shows.
std::map<std::string, std::string> folder_contents(const std::string &folder) {
  std::map<std::string, std::string> contents;
  DIR *listing = opendir(folder.c_str());
  while (listing != nullptr) {
    dirent *entry = readdir(listing);
    if (entry == nullptr) {
      break;
    }
    std::string name = entry->d_name;
    std::string path = folder;
    path += "/";
    path += name;
    struct stat info;
    if (name == "." || name == ".." || lstat(path.c_str(), &info) != 0) {
      continue;
    }
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    size_t target_length = length > 0 ? static_cast<size_t>(length) : 0;
    if (S_ISLNK(info.st_mode)) {
      contents[name] = "link to " + std::string(target, target_length);
    } else if (S_ISREG(info.st_mode)) {
      contents[name] = read_bytes(path);
    } else {
      contents[name] = "mode " + std::to_string(info.st_mode);
    }
  }
  if (listing != nullptr) {
    closedir(listing);
  }
  return contents;
}

// The entries that differ between before and after, the one allowed to change left out.
std::string changes_besides(const std::map<std::string, std::string> &before,
                            const std::map<std::string, std::string> &after,
                            const std::string &allowed) {
  std::string changes;
  std::map<std::string, std::string> all = before;
  all.insert(after.begin(), after.end());
  for (const auto &[name, unused] : all) {
    auto was = before.find(name);
    auto is = after.find(name);
    bool same = was != before.end() && is != after.end() && was->second == is->second;
    if (name != allowed && !same) {
      changes += (changes.empty() ? "" : ", ") + name;
    }
  }
  return changes;
}

// The tool's argv under strace, with one -e option and the calls on one file only.
std::vector<std::string> under_strace(const std::string &option, const std::string &file,
                                      const std::string &log,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"strace", "-f", "-o", log, "-e", option, "-P", file, TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ---- Whole runs, one row each ----

enum class Destination {
  made,       // exists and holds the mappings of the row, byte for byte
  absent,     // was not created
  unchecked,  // left as the failure left it (the folder check still covers other files)
};

struct FaultCase {
  const char *name;
  std::string script;                           // bytes of the map script
  std::vector<std::string> args = {"map.txt"};  // the arguments after the program name
  const char *destination_name = "out.bin";     // "" where no file may change
  const char *fifo = nullptr;                   // a named FIFO made before the run
  std::string old_destination{};                // bytes of out.bin before the run, if any
  int64_t file_size_limit = -1;                 // RLIMIT_FSIZE of the run, in bytes
  const char *inject = nullptr;                 // run under strace with -e inject=this,
  const char *inject_into = nullptr;            // for the calls on this file only
  int exit_code = 0;
  std::string out = PROGRESS;
  std::string err{};
  Destination destination = Destination::made;
  std::vector<Mapping> mappings = {};  // what a made destination holds
};

void PrintTo(const FaultCase &fault_case, std::ostream *out) { *out << fault_case.name; }

// Blocks 0 to count - 1 written in order: one write run.
std::vector<Mapping> in_order(int64_t count) {
  std::vector<Mapping> mappings;
  for (int64_t k = 0; k < count; k++) {
    mappings.push_back({k % 1280, k});
  }
  return mappings;
}

const std::vector<Mapping> THREE = {{1, 0}, {7, 2}, {1279, 1}};
const std::vector<Mapping> BLOCKS_300 = in_order(300);
const std::vector<Mapping> BLOCKS_128 = in_order(128);  // 4096 bytes
const std::string LINE_3000(3000, '7');
const std::string GARBAGE_PATH = [] {
  std::string bytes;
  for (int byte = 1; byte < 256; byte++) {
    if (byte != '\n' && byte != '\r' && byte != 0x1A) {
      bytes += static_cast<char>(byte);
    }
  }
  return bytes;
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
const FaultCase FAULT_CASES[] = {
    // A file size limit, as `ulimit -f` sets it, with SIGXFSZ ignored as a shell's trap does.
    {.name = "SizeLimitHitInsideOneWrite", .script = HEADER + lines_of(BLOCKS_300),
     .file_size_limit = 4096, .exit_code = 1, .err = CANT_WRITE,
     .destination = Destination::unchecked},
    {.name = "SizeLimitHitByAWriteBeyondIt", .script = HEADER + "1>0\n2>1000\n3>1\n"s,
     .file_size_limit = 4096, .exit_code = 1, .err = CANT_WRITE,
     .destination = Destination::unchecked},
    {.name = "SizeLimitMetExactly", .script = HEADER + lines_of(BLOCKS_128),
     .file_size_limit = 4096, .mappings = BLOCKS_128},

    // Calls that fail, injected with strace for the one file concerned.
    {.name = "DestinationWritesFail", .script = HEADER + lines_of(THREE),
     .inject = "pwritev,pwrite64,write:error=EIO", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE, .destination = Destination::unchecked},
    {.name = "DestinationDiskFull", .script = HEADER + lines_of(THREE),
     .inject = "pwritev,pwrite64,write:error=ENOSPC", .inject_into = "out.bin", .exit_code = 1,
     .err = CANT_WRITE, .destination = Destination::unchecked},
    {.name = "DestinationCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "out.bin", .exit_code = 1, .err = CANT_WRITE,
     .destination = Destination::unchecked},
    {.name = "HeaderOnlyDestinationCloseFails", .script = HEADER, .inject = "close:error=EIO",
     .inject_into = "out.bin", .exit_code = 1, .err = CANT_WRITE,
     .destination = Destination::unchecked},
    // Everything needed from the script and the source has been read by their close.
    {.name = "SourceCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "in.bin", .mappings = THREE},
    {.name = "ScriptCloseFails", .script = HEADER + lines_of(THREE),
     .inject = "close:error=EIO", .inject_into = "map.txt", .mappings = THREE},
    // An old destination is emptied before anything is written to it.
    {.name = "OldDestinationLongerThanTheNew", .script = HEADER + lines_of(THREE),
     .old_destination = std::string(10000, 'x'), .mappings = THREE},
    {.name = "OldDestinationCannotBeEmptied", .script = HEADER + lines_of(THREE),
     .old_destination = "old bytes", .inject = "ftruncate:error=EIO:when=1",
     .inject_into = "out.bin", .exit_code = 1, .err = "Can't open file out.bin\n",
     .destination = Destination::unchecked},
    {.name = "InterruptedSourceReadsRetried", .script = HEADER + lines_of(THREE),
     .inject = "pread64:error=EINTR:when=1", .inject_into = "in.bin", .mappings = THREE},
    {.name = "InterruptedWritesRetried", .script = HEADER + lines_of(THREE),
     .inject = "pwritev:error=EINTR:when=1", .inject_into = "out.bin", .mappings = THREE},
    {.name = "InterruptedScriptReadsRetried", .script = HEADER + lines_of(THREE),
     .inject = "read:error=EINTR:when=1", .inject_into = "map.txt", .mappings = THREE},

    // Paths that lead nowhere, through a file, or to a FIFO.
    {.name = "ScriptInMissingFolder", .script = HEADER, .args = {"no/map.txt"}, .exit_code = 1,
     .out = "", .err = "Can't open file no/map.txt\n", .destination = Destination::absent},
    {.name = "ScriptThroughAFile", .script = HEADER, .args = {"map.txt/x"}, .exit_code = 1,
     .out = "", .err = "Can't open file map.txt/x\n", .destination = Destination::absent},
    {.name = "SourceInMissingFolder", .script = "no/in.bin\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from no/in.bin\n", .err = "Can't open file no/in.bin\n",
     .destination = Destination::absent},
    {.name = "SourceThroughAFile", .script = "in.bin/x\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from in.bin/x\n", .err = "Can't open file in.bin/x\n",
     .destination = Destination::absent},
    {.name = "DestinationThroughAFile", .script = "in.bin\nin.bin/out.bin\n1>0\n",
     .destination_name = "in.bin/out.bin", .exit_code = 1,
     .out = "Creating in.bin/out.bin from in.bin\n", .err = "Can't open file in.bin/out.bin\n",
     .destination = Destination::absent},
    {.name = "DestinationWithTrailingSlash", .script = "in.bin\nout.bin/\n1>0\n",
     .destination_name = "out.bin", .exit_code = 1, .out = "Creating out.bin/ from in.bin\n",
     .err = "Can't open file out.bin/\n", .destination = Destination::absent},
    {.name = "SourceIsFifo", .script = "in.fifo\nout.bin\n1>0\n", .fifo = "in.fifo",
     .exit_code = 1, .out = "Creating out.bin from in.fifo\n",
     .err = "Can't open file in.fifo\n", .destination = Destination::absent},
    {.name = "HeaderOnlySourceIsFifo", .script = "in.fifo\nout.bin\n", .fifo = "in.fifo",
     .exit_code = 1, .out = "Creating out.bin from in.fifo\n",
     .err = "Can't open file in.fifo\n", .destination = Destination::absent},
    {.name = "DestinationIsFifo", .script = "in.bin\nout.fifo\n1>0\n", .fifo = "out.fifo",
     .exit_code = 1, .out = "Creating out.fifo from in.bin\n",
     .err = "Can't open file out.fifo\n", .destination = Destination::unchecked},

    // The destination names a file that is read, by another way than those of e2e_test.
    {.name = "DestinationIsSourceByAnotherPath", .script = "in.bin\n../work/in.bin\n1>0\n",
     .destination_name = "", .exit_code = 1,
     .out = "Creating ../work/in.bin from in.bin\n",
     .err = "Destination ../work/in.bin is the same file as in.bin\n",
     .destination = Destination::unchecked},
    {.name = "DestinationLinksToLinkToSource", .script = "in.bin\nlink2.bin\n1>0\n",
     .destination_name = "", .exit_code = 1, .out = "Creating link2.bin from in.bin\n",
     .err = "Destination link2.bin is the same file as in.bin\n",
     .destination = Destination::unchecked},
    {.name = "DestinationHardLinkOfScript", .script = "in.bin\nhard.txt\n1>0\n",
     .destination_name = "", .exit_code = 1, .out = "Creating hard.txt from in.bin\n",
     .err = "Destination hard.txt is the same file as map.txt\n",
     .destination = Destination::unchecked},

    // Scripts that are malformed, or not text at all.
    {.name = "LineOf3000Characters", .script = HEADER + "1>0\n"s + LINE_3000 + "\n2>1\n",
     .exit_code = 1, .err = "map.txt:4: line too long\n", .mappings = {{1, 0}}},
    {.name = "LastLineOf3000Characters", .script = HEADER + "1>0\n"s + LINE_3000,
     .exit_code = 1, .err = "map.txt:4: line too long\n", .mappings = {{1, 0}}},
    {.name = "ZeroByteDoesNotShortenALongLine",
     .script = HEADER + "1>0\0"s + LINE_3000 + "\n2>1\n", .exit_code = 1,
     .err = "map.txt:3: line too long\n"},
    {.name = "ScriptOfZeroBytes", .script = std::string(100, '\0'), .exit_code = 1,
     .out = "Creating  from \n", .err = "Can't open file \n", .destination = Destination::absent},
    {.name = "ScriptOfEndOfFileByte", .script = "\x1A" + std::string(HEADER) + "1>0\n",
     .exit_code = 1, .out = "Creating  from \n", .err = "Can't open file \n",
     .destination = Destination::absent},
    {.name = "GarbageHeaderLine", .script = GARBAGE_PATH + "\nout.bin\n1>0\n", .exit_code = 1,
     .out = "Creating out.bin from " + GARBAGE_PATH + "\n",
     .err = "Can't open file " + GARBAGE_PATH + "\n", .destination = Destination::absent},
    {.name = "HighBytesMapZeroToZero", .script = HEADER + "3>1\n"s + HIGH_BYTES + "\n",
     .mappings = {{3, 1}, {0, 0}}},

    // Indices at the edges. 2147483647 as a source lies far past its end: 0xFF bytes.
    {.name = "IndicesAtTheEdges",
     .script = HEADER +
               "2147483647>0\n4294967296>1\n-0>2\n-0.9>3\n99999999999999999999>4\n"
               "12345678901234567890>5\n1>00000000000000000006\n0x4>07\n1e30>8\nnan>9\n"
               "1280>10\n1279>11\n"s,
     .mappings = {{2147483647, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 6}, {4, 7},
                  {0, 8}, {0, 9}, {1280, 10}, {1279, 11}}},
};
// clang-format on

class FaultCaseTest : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// Writes the script and the source, links to both, and the row's FIFO.
void lay_out_files(const FaultCase &fault_case, const EndToEnd &folder) {
  ASSERT_TRUE(write_bytes(folder.path("map.txt"), fault_case.script));
  ASSERT_TRUE(write_bytes(folder.path("in.bin"), SOURCE));
  ASSERT_EQ(symlink("in.bin", folder.path("link.bin").c_str()), 0);
  ASSERT_EQ(symlink("link.bin", folder.path("link2.bin").c_str()), 0);
  ASSERT_EQ(link(folder.path("map.txt").c_str(), folder.path("hard.txt").c_str()), 0);
  if (fault_case.fifo != nullptr) {
    ASSERT_EQ(mkfifo(folder.path(fault_case.fifo).c_str(), 0600), 0);
  }
  if (!fault_case.old_destination.empty()) {
    ASSERT_TRUE(write_bytes(folder.path("out.bin"), fault_case.old_destination));
  }
}

void expect_destination(const FaultCase &fault_case, const EndToEnd &folder) {
  std::string destination = folder.path(fault_case.destination_name);
  if (fault_case.destination == Destination::absent) {
    EXPECT_FALSE(exists(destination)) << "the destination was created";
  } else if (fault_case.destination == Destination::made) {
    EXPECT_EQ(byte_difference(destination_of(fault_case.mappings), read_bytes(destination)), "");
  }
}

TEST_P(FaultCaseTest, EndsWithItsMessageAndChangesNothingElse) {
  const FaultCase &fault_case = GetParam();
  if (fault_case.inject != nullptr) SKIP_FOR_WINDOWS_BUILD(NEEDS_STRACE);
  if (fault_case.file_size_limit >= 0) SKIP_FOR_WINDOWS_BUILD(NEEDS_SIZE_LIMIT);
  if (fault_case.fifo != nullptr) SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  if (fault_case.inject != nullptr) {
    NEEDS(strace_usable(), STRACE_NEEDED);
  }
  ASSERT_NO_FATAL_FAILURE(lay_out_files(fault_case, *this));
  std::map<std::string, std::string> before = folder_contents(work_);
  std::string program = TOOL;
  std::vector<std::string> argv = {"blockremap"};
  argv.insert(argv.end(), fault_case.args.begin(), fault_case.args.end());
  ChildSetup setup;
  setup.file_size_limit = fault_case.file_size_limit;
  if (fault_case.inject != nullptr) {
    program = find_on_path("strace");
    argv = under_strace("inject="s + fault_case.inject, path(fault_case.inject_into), "/dev/null",
                        fault_case.args);
    setup.leak_check = false;  // LeakSanitizer cannot run under ptrace
  }

  Outcome outcome = run_program(base_, work_, program.c_str(), argv, setup);

  EXPECT_EQ(outcome.exit_code, fault_case.exit_code);
  EXPECT_EQ(outcome.out, fault_case.out);
  EXPECT_EQ(outcome.err, fault_case.err);
  expect_destination(fault_case, *this);
  EXPECT_EQ(changes_besides(before, folder_contents(work_), fault_case.destination_name), "")
      << "files other than the destination changed";
}

std::string case_name(const ::testing::TestParamInfo<FaultCase> &row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Faults, FaultCaseTest, ::testing::ValuesIn(FAULT_CASES), case_name);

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
    {"ScriptRead", "map.txt", "read", "EIO", "Can't read file map.txt\n", true},
    {"SourceRead", "in.bin", "pread64", "EIO", "Can't read file in.bin\n", true},
    {"DestinationWrite", "out.bin", "pwritev", "EIO", CANT_WRITE, true},
    {"DestinationWriteDiskFull", "out.bin", "pwritev", "ENOSPC", CANT_WRITE, true},
    {"DestinationClose", "out.bin", "close", "EIO", CANT_WRITE, true},
    // A new destination is not emptied: each call sets its length.
    {"DestinationLength", "out.bin", "ftruncate", "EIO", CANT_WRITE, true},
    {"DestinationLengthTooLarge", "out.bin", "ftruncate", "EFBIG", CANT_WRITE, true},
    {"SourceClose", "in.bin", "close", "EIO", "", false},
    {"ScriptClose", "map.txt", "close", "EIO", "", false},
};
// clang-format on

class NthCallTest : public EndToEnd, public ::testing::WithParamInterface<NthCallCase> {};

// How often the tool makes the call on the file in a run that nothing disturbs.
int count_calls(const NthCallCase &nth_case, const EndToEnd &folder) {
  std::string log = folder.base_ + "/calls.log";
  Outcome outcome = run_program(
      folder.base_, folder.work_, find_on_path("strace").c_str(),
      under_strace("trace="s + nth_case.call, folder.path(nth_case.file), log, {"map.txt"}),
      {.leak_check = false});
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  std::string calls = read_bytes(log);
  int count = 0;
  for (size_t at = calls.find(" "s + nth_case.call + "("); at != std::string::npos;
       at = calls.find(" "s + nth_case.call + "(", at + 1)) {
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
  NEEDS(strace_usable(), STRACE_NEEDED);
  std::vector<Mapping> mappings = spread_mappings();
  std::string script = padded_script(mappings);
  ASSERT_TRUE(write_bytes(path("map.txt"), script));
  ASSERT_TRUE(write_bytes(path("in.bin"), SOURCE));
  int calls = count_calls(nth_case, *this);
  ASSERT_GE(calls, 1) << "the tool no longer makes " << nth_case.call << " on " << nth_case.file
                      << "; this row must name the call it makes now";
  std::map<std::string, std::string> before = folder_contents(work_);
  before.erase("out.bin");

  int first_success = 0;
  for (int n = 1; n <= calls + 1 && first_success == 0; n++) {
    remove(path("out.bin").c_str());
    std::string inject =
        "inject="s + nth_case.call + ":error=" + nth_case.error + ":when=" + std::to_string(n);
    Outcome outcome = run_program(
        base_, work_, find_on_path("strace").c_str(),
        under_strace(inject, path(nth_case.file), "/dev/null", {"map.txt"}), {.leak_check = false});
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " failed");
    // A failure while the header is read comes before the progress line.
    EXPECT_TRUE(outcome.out == PROGRESS || (outcome.exit_code == 1 && outcome.out.empty()))
        << outcome.out;
    if (outcome.exit_code == 0) {
      first_success = n;
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(byte_difference(destination_of(mappings), read_bytes(path("out.bin"))), "");
    } else {
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.err, nth_case.err);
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

// ---- A FIFO as the script ----

// The script is read as a stream, so a FIFO with a writer serves as one: the tool waits
// for the writer, as any reader of a FIFO does, and then reads it to its end.
TEST_F(EndToEnd, ScriptFromAFifo) {
  SKIP_FOR_WINDOWS_BUILD(NEEDS_FIFO);
  ASSERT_TRUE(write_bytes(path("in.bin"), SOURCE));
  ASSERT_EQ(mkfifo(path("map.fifo").c_str(), 0600), 0);
  std::string script = HEADER + lines_of(THREE);
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(path("map.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    bool written =
        fd >= 0 && write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    _exit(written && close(fd) == 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);

  Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.fifo"});

  // A tool that never opened the FIFO leaves the writer waiting: it is ended here.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, PROGRESS);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(byte_difference(destination_of(THREE), read_bytes(path("out.bin"))), "");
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
  ASSERT_TRUE(write_bytes(path("in.bin"), SOURCE));
  for (unsigned seed = 1; seed <= 12; seed++) {
    std::mt19937 random(seed);
    std::string script = HEADER + garbage_lines(random);
    ASSERT_TRUE(write_bytes(path("map.txt"), script));
    remove(path("out.bin").c_str());
    Expected expected = expected_run(script);

    Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.txt"});

    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(outcome.exit_code, expected.err.empty() ? 0 : 1);
    EXPECT_EQ(outcome.err, expected.err);
    EXPECT_EQ(byte_difference(destination_of(expected.mappings), read_bytes(path("out.bin"))), "");
    EXPECT_EQ(byte_difference(script, read_bytes(path("map.txt"))), "") << "the script changed";
  }
}

// ---- Sparse and large ----

struct FarBlockCase {
  const char *name;
  int64_t block;
};

void PrintTo(const FarBlockCase &far_case, std::ostream *out) { *out << far_case.name; }

class FarBlockTest : public EndToEnd, public ::testing::WithParamInterface<FarBlockCase> {};

// A mapping to a far block makes a sparse file of that length: the block at its end,
// zero bytes before it, and almost nothing allocated.
TEST_P(FarBlockTest, MakesASparseDestination) {
  int64_t block = GetParam().block;
  NEEDS(makes_holes(work_), "a file system that keeps holes at " + work_);
  ASSERT_TRUE(write_bytes(path("in.bin"), SOURCE));
  ASSERT_TRUE(write_bytes(path("map.txt"), HEADER + "5>"s + std::to_string(block) + "\n"));

  Outcome outcome = run_program(base_, work_, TOOL, {"blockremap", "map.txt"});

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, PROGRESS);
  EXPECT_EQ(outcome.err, "");
  struct stat info;
  ASSERT_EQ(stat(path("out.bin").c_str(), &info), 0);
  int64_t size = (block + 1) * BLOCK;
  EXPECT_EQ(info.st_size, size);
  EXPECT_LT(info.st_blocks * 512, LARGEST_READ) << "the gap before the block was written out";
  std::string last_block = read_at(path("out.bin"), size - BLOCK, BLOCK);
  EXPECT_EQ(byte_difference(destination_of({{5, 0}}), last_block), "");
  EXPECT_EQ(read_at(path("out.bin"), size - BLOCK - 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(read_at(path("out.bin"), 0, 4096), std::string(4096, '\0'));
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

INSTANTIATE_TEST_SUITE_P(Faults, FarBlockTest, ::testing::ValuesIn(FAR_BLOCK_CASES), far_case_name);

}  // namespace
