// What the end-to-end tests share: files read and written around a run, and running a
// program (the built tool, or the tool under strace) in a fresh folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// True when the file system of folder stores a file with a hole without allocating it.
bool makes_holes(const std::string &folder);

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
  bool leak_check = true;            // false: LeakSanitizer off, as it cannot run under ptrace
  StreamEnd out = StreamEnd::captured;
  StreamEnd err = StreamEnd::captured;
  bool input_closed = false;  // standard input closed, not /dev/null
};

// Runs program with argv in the folder work, standard input from /dev/null, its output
// streams to files in base (or as the setup says), every signal at its default action.
// A run that has not ended after RUN_DEADLINE_SECONDS is killed and counts as a failure:
// a hang must not hold the test run forever.
inline constexpr int RUN_DEADLINE_SECONDS = 120;
Outcome run_program(const std::string &base, const std::string &work, const char *program,
                    std::vector<std::string> argv, const ChildSetup &setup = {});

// Each test gets a fresh folder: the tool runs in work/, its output streams are kept
// beside it.
class EndToEnd : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string &name) const {
    return name.starts_with("/") ? name : work_ + "/" + name;
  }

  std::string base_;
  std::string work_;
};
