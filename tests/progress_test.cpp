// The status line of a long run: the built tool runs under a pseudo-terminal and reads
// its map script from a named pipe that the test writes with a pause, so that the run
// lasts more than a second however fast the machine is. What the terminal shows is
// rebuilt from the bytes the tool wrote to it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "remap/remap.h"
#include "tests/tool_run.h"

namespace {

constexpr char TOOL[] = BLOCKREMAP_EXE;
constexpr unsigned short COLUMNS = 40;    // narrower than a status line, to show it is cut
constexpr useconds_t PAUSE_US = 1500000;  // longer than a run goes before showing its status
constexpr int LINES_AFTER_PAUSE = 5000;   // enough to reach the next reading of the clock
constexpr char HEADER[] = "in.bin\nout.bin\n";
constexpr char PROGRESS[] = "Creating out.bin from in.bin";
constexpr char STATUS_START[] = "blockremap: ";

bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// What a terminal of COLUMNS columns shows after these bytes: printable characters
// fill the rows and wrap at the right edge, CR goes back to the row's start, LF one
// row down. Any other byte shows as <XX>, so that a stray one fails the comparison.
// Rows lose their trailing spaces and the screen its trailing empty rows.
std::string screen_of(const std::string &bytes) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  auto put = [&](char c) {
    if (column == COLUMNS) {
      rows.emplace_back();
      column = 0;
    }
    std::string &row = rows.back();
    if (row.size() <= column) {
      row.resize(column + 1, ' ');
    }
    row[column++] = c;
  };
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (c >= ' ' && c < 0x7F) {
      put(c);
    } else {
      char shown[8];
      snprintf(shown, sizeof shown, "<%02X>", static_cast<unsigned char>(c));
      for (const char *p = shown; *p != '\0'; p++) {
        put(*p);
      }
    }
  }
  std::string screen;
  for (std::string &row : rows) {
    row.erase(row.find_last_not_of(' ') + 1);
    screen += row + "\n";
  }
  screen.erase(screen.find_last_not_of('\n') + 1);
  return screen;
}

// Opens the pipe for writing once the tool has opened it for reading; gives up
// after ten seconds, so that a tool that never starts fails the test, not hangs it.
int open_pipe_for_writing(const std::string &path) {
  for (int tries = 0; tries < 1000; tries++) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, 0);
      return fd;
    }
    if (errno != ENXIO) {
      return -1;
    }
    usleep(10000);
  }
  return -1;
}

// Everything the tool writes to the terminal, until it has closed it; at most 30 s.
std::string read_terminal(int master) {
  std::string bytes;
  char chunk[4096];
  struct pollfd wait_for = {master, POLLIN, 0};
  while (poll(&wait_for, 1, 30000) > 0) {
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // EIO: the tool has closed its side
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

int exit_code_of(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mapping_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; i++) {
    lines += std::to_string(i % 3) + ">" + std::to_string(i % 4) + "\n";
  }
  return lines;
}

struct TerminalRun {
  int exit_code;
  std::string terminal;  // the bytes written to the terminal
  std::string err;       // standard error, when it went to a file
};

class Progress : public ::testing::Test {
 public:
  void SetUp() override {
    char folder[] = "/tmp/blockremap-progress.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    FILE *source = fopen(path("in.bin").c_str(), "wb");
    ASSERT_NE(source, nullptr);
    fputs("a source of more than three blocks of bytes, so that blocks 0 to 2 are whole.....",
          source);
    fputs("the fourth ends early", source);
    fclose(source);
    ASSERT_EQ(mkfifo(path("map.txt").c_str(), 0600), 0);
  }

  void TearDown() override { remove_tree(folder_); }

  std::string path(const char *name) const { return folder_ + "/" + name; }

  // Runs the tool on map.txt with its output streams on a terminal (standard error in
  // a file when err_to_file is set). The script is written in two parts with a pause
  // between them; the pipe is closed after the second.
  TerminalRun run(const std::string &before_pause, const std::string &after_pause,
                  bool err_to_file) const {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = COLUMNS;
    int master = -1;
    std::string err_path = path("stderr");
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
      int err = err_to_file ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : 2;
      if (chdir(folder_.c_str()) == 0 && err >= 0 && dup2(err, 2) == 2) {
        execl(TOOL, TOOL, "map.txt", static_cast<char *>(nullptr));
      }
      _exit(127);
    }
    if (child < 0) {
      ADD_FAILURE() << "forkpty failed: " << strerror(errno);
      return {-1, "", ""};
    }
    int script = open_pipe_for_writing(path("map.txt"));
    EXPECT_GE(script, 0) << "the tool did not open its map script";
    if (script >= 0) {
      EXPECT_TRUE(write_all(script, before_pause));
      usleep(PAUSE_US);
      EXPECT_TRUE(write_all(script, after_pause));
      close(script);
    }
    std::string terminal = read_terminal(master);
    close(master);
    int exit_code = exit_code_of(child);
    return {exit_code, terminal, err_to_file ? read_bytes(err_path) : ""};
  }

  std::string folder_;
};

TEST_F(Progress, StatusLineShownDuringLongRunAndErasedAtItsEnd) {
  TerminalRun result = run(HEADER + mapping_lines(10), mapping_lines(LINES_AFTER_PAUSE), false);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.terminal.find(STATUS_START), std::string::npos)
      << "no status line in: " << result.terminal;
  EXPECT_EQ(screen_of(result.terminal), PROGRESS);
}

TEST_F(Progress, MessageAfterStatusLineStartsOnCleanLine) {
  // The line after the mappings names a negative block: the run fails on purpose.
  std::string after_pause = mapping_lines(LINES_AFTER_PAUSE) + "-1>0\n";
  TerminalRun result = run(HEADER + mapping_lines(10), after_pause, false);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.terminal.find(STATUS_START), std::string::npos)
      << "no status line in: " << result.terminal;
  int failing_line = 2 + 10 + LINES_AFTER_PAUSE + 1;
  EXPECT_EQ(screen_of(result.terminal), std::string(PROGRESS) +
                                            "\nmap.txt:" + std::to_string(failing_line) +
                                            ": negative block index");
}

TEST_F(Progress, NoStatusLineWhenStandardErrorIsAFile) {
  TerminalRun result = run(HEADER + mapping_lines(10), mapping_lines(LINES_AFTER_PAUSE), true);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.terminal, std::string(PROGRESS) + "\r\n");
  EXPECT_EQ(result.err, "");
}

// ---- The status text ----

struct StatusCase {
  const char *name;
  int64_t lines_applied;
  int64_t script_taken;
  int64_t script_size;
  int32_t columns;
  const char *status;
};

void PrintTo(const StatusCase &status_case, std::ostream *out) { *out << status_case.name; }

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, TellsLinesShareAndBytes) {
  const StatusCase &c = GetParam();
  run_state.lines_applied = c.lines_applied;
  run_state.script_size = c.script_size;
  char status[256];
  describe_progress(status, sizeof status, c.script_taken, 0, c.columns);
  EXPECT_STREQ(status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    ::testing::Values(
        StatusCase{"ShareOfRegularScript", 4096, 30000, 120000, 0,
                   "blockremap: 4096 lines applied, 25% of the script read, 131072 bytes written"},
        StatusCase{"ShareRoundsDown", 1, 199, 200, 0,
                   "blockremap: 1 lines applied, 99% of the script read, 32 bytes written"},
        StatusCase{"NoShareForPipe", 3, -1, -1, 0, "blockremap: 3 lines applied, 96 bytes written"},
        StatusCase{"NoShareWithoutPosition", 3, -1, 500, 0,
                   "blockremap: 3 lines applied, 96 bytes written"},
        StatusCase{"FitsWithLastColumnFree", 3, -1, -1, 46,
                   "blockremap: 3 lines applied, 96 bytes written"},
        StatusCase{"CutBeforeLastColumn", 3, -1, -1, 45,
                   "blockremap: 3 lines applied, 96 bytes writte"},
        StatusCase{"OneColumnLeavesNothing", 3, -1, -1, 1, ""},
        StatusCase{"LargeCounts", 100000000, 6400000000, 6400000000, 0,
                   "blockremap: 100000000 lines applied, 100% of the script read, "
                   "3200000000 bytes written"}),
    [](const ::testing::TestParamInfo<StatusCase> &param) { return param.param.name; });

// ---- How far the script has been read ----

TEST_F(Progress, ScriptPositionAndSizeOfRegularFileAndPipe) {
  std::string file_path = path("script.txt");
  FILE *file = fopen(file_path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("in.bin\r\nout.bin\n1>0\n", file);  // 20 bytes; the CR LF reads as one LF
  fclose(file);
  Stream *script = stream_open(file_path.c_str(), "r");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(stream_file_size(script), 20);
  EXPECT_EQ(stream_bytes_taken(script), 0);
  char line[64];
  stream_read_line(line, sizeof line, script);
  EXPECT_EQ(stream_bytes_taken(script), 8);
  stream_read_line(line, sizeof line, script);
  stream_read_line(line, sizeof line, script);
  EXPECT_EQ(stream_bytes_taken(script), 20);
  stream_close(script);

  Stream *source = stream_open(path("in.bin").c_str(), "rb");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(stream_bytes_taken(source), -1);  // only text streams tell how far they came
  stream_close(source);

  // A pipe has neither a size nor a position. The stream's open waits for a writer,
  // and a writer's open for a reader, so a reader that does not wait comes first.
  int reader = open(path("map.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int writer = open(path("map.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Stream *pipe = stream_open(path("map.txt").c_str(), "r");
  close(writer);
  close(reader);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(stream_file_size(pipe), -1);
  EXPECT_EQ(stream_bytes_taken(pipe), -1);
  stream_close(pipe);
}

}  // namespace
