// What the end-to-end tests share: files read and written around a run, running a
// program (the built tool, or the tool under strace) in a fresh folder of its own, and
// the rows of whole runs with the one check every row gets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/temp_folder.h"

// The built tool, and the version and the copyright line it shows, as the build gives them.
inline constexpr char TOOL[] = BLOCKREMAP_EXE;
inline constexpr char TOOL_VERSION[] = BLOCKREMAP_VERSION;
inline constexpr char TOOL_COPYRIGHT_LINE[] = BLOCKREMAP_COPYRIGHT_LINE;

// The short usage, after a tail that names no script or options that do not go together.
inline constexpr char TOOL_USAGE[] =
    "usage: blockremap [--strict] [--backup] [--in-place] [--patch] [--sync] [--threads=N]\n"
    "                  MAP-SCRIPT\n"
    "       blockremap --check | --invert | --derive MAP-SCRIPT\n"
    "       blockremap --picture=FORMAT FILE | --from-picture=FORMAT SHEET.png\n"
    "A map script: source file, destination file, then lines S>D (copy block S to D).\n"
    "More: blockremap --help\n";

inline constexpr int64_t LARGEST_READ =
    int64_t{1024} * 1024;  // files larger than this are never read whole

// ---- Files ----

// Removes a folder and everything in it; links are removed, not followed.
void remove_tree(const std::string &folder);

bool write_bytes(const std::string &path, const std::string &bytes);

// True when something, a dangling link included, is at path.
bool exists(const std::string &path);

// The whole content of a small file, or a description of why it has none.
std::string read_bytes(const std::string &path);

// count bytes at offset, read without touching the rest of a large file.
std::string read_at(const std::string &path, int64_t offset, int64_t count);

bool write_at(int fd, const std::string &bytes, int64_t offset);

// Empty when both are equal; otherwise where they first differ.
std::string byte_difference(const std::string &expected, const std::string &actual);

// The first executable file of that name in a folder of PATH, or the empty text.
std::string find_on_path(const char *name);

// True when strace is on PATH and may trace here: ptrace can be forbidden in a container.
bool strace_usable();
inline constexpr char STRACE_NEEDED[] = "strace on PATH and ptrace permitted";

// ---- Running a program ----

struct Outcome {
  int exit_code;  // -1 when the process did not exit by itself
  std::string out;
  std::string err;
};

// Where a standard output stream of the child goes.
enum class StreamEnd {
  captured,             // a file, read back into Outcome
  pipe_without_reader,  // a pipe whose read end is closed, as in `| true` once true has gone
  full_device,          // /dev/full
  closed,               // no descriptor at all, as `>&-` leaves it
};

// What the child is given besides its arguments.
struct ChildSetup {
  int64_t file_size_limit = -1;      // RLIMIT_FSIZE in bytes; -1 for none
  int64_t address_space_limit = -1;  // RLIMIT_AS in bytes; -1 for none
  int64_t data_limit = -1;           // RLIMIT_DATA in bytes; -1 for none
  int64_t stack_limit = -1;          // RLIMIT_STACK in bytes; -1 for none
  bool leak_check = true;            // false: LeakSanitizer off, as it cannot run under ptrace
  StreamEnd out = StreamEnd::captured;
  StreamEnd err = StreamEnd::captured;
  bool input_closed = false;  // standard input closed, not /dev/null
  int64_t user = -1;          // the user and group id the child takes before exec; -1: the tester's
  std::vector<std::string> environment{};  // NAME=value entries set in the child besides
};

// The environment that makes calls on a file, or on the new file that is to take its
// place, fail in the child (tests/fail_calls.cpp, preloaded): calls by their C names,
// comma-separated; error as strace names it (EIO, ENOSPC, EINTR, EFBIG); when "N", "N+"
// or "" for every call; log, when given, gets a line for every matching call.
std::vector<std::string> failing_calls(const std::string &calls, const std::string &error,
                                       const std::string &when, const std::string &file,
                                       const std::string &log = "");

// Runs program with argv in the folder work, standard input from /dev/null, its output
// streams to files in base (or as the setup says), every signal at its default action.
// A run that has not ended after RUN_DEADLINE_SECONDS is killed and counts as a failure:
// a hang must not hold the test run forever.
inline constexpr int RUN_DEADLINE_SECONDS = 120;
Outcome run_program(const std::string &base, const std::string &work, const char *program,
                    std::vector<std::string> argv, const ChildSetup &setup = {});

// Runs the built tool with args (after its name) in the folder work, its standard streams
// on a pseudo-terminal: what the terminal showed (lines end in CR LF there), the exit code
// into *exit_code (-1 when it did not exit by itself). A run still going after 30 s is
// read no further.
std::string run_on_terminal(const std::string &work, const std::vector<std::string> &args,
                            int *exit_code);

// Each test gets a fresh folder: the tool runs in work/, its output streams (and any
// log of strace) are kept beside it, where the check of the folder does not see them.
class EndToEnd : public TempFolderTest {
 public:
  void SetUp() override;

  // A name of the tool's folder as a path; an absolute name stays as it is.
  std::string in_work(const std::string &name) const {
    return name.starts_with("/") ? name : work_ + "/" + name;
  }

  std::string work_;
};

// ---- The source, and the destination a script makes of it ----

inline constexpr int64_t BLOCK = 32;
inline constexpr int64_t SOURCE_BLOCKS = 1280;           // whole blocks, read in several windows
inline constexpr int64_t PARTIAL_BLOCK = SOURCE_BLOCKS;  // 4 bytes, the rest read as 0xFF
inline constexpr char HEADER[] = "in.bin\nout.bin\n";
inline constexpr char ANNOUNCEMENT[] = "Creating out.bin from in.bin\n";
inline constexpr char CANT_WRITE[] = "Can't write file out.bin\n";

// The second line of a message about one of the files: its role, then the reason.
inline constexpr char AS_SCRIPT[] = "  the map script: ";
inline constexpr char AS_SOURCE[] = "  the source (line 1 of map.txt): ";
inline constexpr char AS_DESTINATION[] = "  the destination (line 2 of map.txt): ";
// WORK_FOLDER in a row's standard error stands for the real path of the folder the tool
// runs in, which differs from test to test.
inline constexpr char WORK_FOLDER[] = "@WORK@";
inline constexpr char NOT_HERE[] = "No such file or directory (the current folder is @WORK@)\n";

// The source of every run that does not make its own: SOURCE_BLOCKS whole blocks and 4
// bytes of one more. No byte is 0 or 0xFF, so that neither a gap nor the padding past
// the end can pass for source bytes, and no two blocks are alike, so that a block in the
// wrong place shows.
const std::string &source_bytes();

// Block k of a source as the tool copies it: bytes past the source's end read as 0xFF.
std::string block_of(const std::string &source, int64_t k);

struct Mapping {
  int64_t from;
  int64_t to;
};

// The destination that mappings make of a source, applied directly: later ones win,
// gaps are zero bytes.
std::string destination_of(const std::vector<Mapping> &mappings,
                           const std::string &source = source_bytes());

// The mapping lines "from>to" of mappings, one a line.
std::string lines_of(const std::vector<Mapping> &mappings);

// The destination that a list of blocks describes: a number k stands for block k of
// source_bytes(), "-" for a block of zero bytes; the empty list for an empty file.
std::string blocks_of(const std::string &list);

// Blocks 0 to count - 1 written in order, block k % SOURCE_BLOCKS at place k: one run of
// writes.
std::vector<Mapping> in_order(int64_t count);

// The list for blocks_of of what mappings make: the source block of the last mapping
// to each place, "-" where none goes.
std::string list_of(const std::vector<Mapping> &mappings);

// ---- The folder around a run ----

// Every entry of the folder with what it holds (a link's target, a file's bytes), so
// that a change to any of them shows.
std::map<std::string, std::string> folder_contents(const std::string &folder);

// The entries that differ between before and after, the one allowed to change left out.
std::string changes_besides(const std::map<std::string, std::string> &before,
                            const std::map<std::string, std::string> &after,
                            const std::string &allowed);

// The tool's argv under strace, with one -e option and the calls on one file only.
std::vector<std::string> under_strace(const std::string &option, const std::string &file,
                                      const std::string &log, const std::vector<std::string> &args);

// ---- Whole runs, one row each ----

inline constexpr char LINKED_TOOL[] =
    "my tool";  // a link to the tool, to start it by a name with a space

// One run of the tool, and all it must end with. Every row is checked alike: the exit
// code, both output streams, the destination, the script and the source unchanged,
// and no other file of the folder made, changed or removed.
struct ToolRow {
  const char *name;
  std::string script;                           // bytes of the map script
  std::vector<std::string> args = {"map.txt"};  // the arguments after the program name
  const char *script_name = "map.txt";          // where the script is written
  const char *source_name = "in.bin";           // where the source is written; nullptr: nowhere
  const char *destination_name = "out.bin";     // the one file that may change; "": none
  const char *fifo = nullptr;                   // a named FIFO made before the run
  std::string old_destination{};                // a destination there before the run, if any
  bool old_kept = false;                        // the run keeps it beside, as DEST~
  int64_t file_size_limit = -1;                 // RLIMIT_FSIZE of the run, in bytes
  const char *inject = nullptr;                 // run under strace with -e inject=this,
  const char *inject_into = nullptr;            // for the calls on this file only; on the
                                                // destination, by failing_calls instead
  int exit_code = 0;
  std::string out = ANNOUNCEMENT;
  std::string err{};
  // The destination expected: a list for blocks_of; "!" for none made; "=" for the old
  // destination left as it was; "?" for whatever the failure left (the folder check
  // still covers every other file).
  std::string blocks{};
  // When given, the destination's exact bytes, in place of blocks: for a source that is
  // not in.bin.
  std::string made{};
  bool through_link = false;               // start the tool as "./my tool"
  StreamEnd out_to = StreamEnd::captured;  // where standard output goes
  StreamEnd err_to = StreamEnd::captured;  // where standard error goes
  bool input_closed = false;               // standard input closed
  bool as_nobody = false;  // run as user and group NOBODY, the work folder open to it but
                           // not writable; needs root
};

// The user and group id of nobody, the unprivileged account a run is made as to meet a
// refused permission: root passes every permission check.
inline constexpr int64_t NOBODY = 65534;

void PrintTo(const ToolRow &row, std::ostream *out);
std::string row_name(const ::testing::TestParamInfo<ToolRow> &row);

class ToolRun : public EndToEnd, public ::testing::WithParamInterface<ToolRow> {};

// Lays out the row's files, runs the tool and checks everything the row says.
void run_row(const ToolRow &row, const EndToEnd &folder);

// The path with its links resolved, as the tool's current folder shows in a message.
std::string real_path(const std::string &path);

// Standard error as the build under test says it: the lines after a message that name a
// file's role keep only the role for the Windows build, where the reason is in the
// system's own words.
std::string for_this_build(const std::string &err);

// The text with WORK_FOLDER in it replaced by the real path of the folder the tool runs in.
std::string with_work_folder(const std::string &text, const EndToEnd &folder);

// Standard error less its warnings and the line that counts those left out: what a run
// says besides them.
std::string without_warnings(const std::string &err);
