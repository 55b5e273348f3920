// The status line of a long run: the built tool runs under a pseudo-terminal and reads
// its map script from a named pipe that the test writes with pauses, so that the run
// lasts more than a second however fast the machine is. What the terminal shows is
// rebuilt from the bytes the tool wrote to it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "remap/progress.h"
#include "remap/run_state.h"
#include "tests/tool_run.h"

namespace {

constexpr unsigned short COLUMNS = 40;    // narrower than a status line, to show it is cut
constexpr useconds_t PAUSE_US = 1500000;  // longer than a run goes before showing its status
constexpr useconds_t REDRAW_US = 400000;  // longer than the time between two redraws
constexpr int LINES_AFTER_PAUSE = 5000;   // enough to reach the next reading of the clock
constexpr int QUIET_MS = 300;             // the tool has written all it will for now
// The announcement as the screen shows it, its line end gone with the empty rows.
const std::string ANNOUNCED(ANNOUNCEMENT, sizeof ANNOUNCEMENT - 2);
constexpr char STATUS_START[] = "blockremap: ";
constexpr char ERASE_TO_END[] = "\x1b[K";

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

// What a terminal of the given width shows after these bytes: printable characters
// fill the rows and wrap at the right edge, CR goes back to the row's start, LF one
// row down, ESC [ K erases from the cursor to the row's end. Any other byte shows as
// <XX>, so that a stray one fails the comparison. Rows lose their trailing spaces and
// the screen its trailing empty rows.
std::string screen_of(const std::string &bytes, size_t columns = COLUMNS) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  auto put = [&](char c) {
    if (column == columns) {
      rows.emplace_back();
      column = 0;
    }
    std::string &row = rows.back();
    if (row.size() <= column) {
      row.resize(column + 1, ' ');
    }
    row[column++] = c;
  };
  for (size_t at = 0; at < bytes.size(); at++) {
    char c = bytes[at];
    if (bytes.compare(at, strlen(ERASE_TO_END), ERASE_TO_END) == 0) {
      if (rows.back().size() > column) {
        rows.back().resize(column);
      }
      at += strlen(ERASE_TO_END) - 1;
    } else if (c == '\r') {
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

// The longest run of characters written without going back to a row's start: it
// must stay below the terminal's width, or the row wraps and leaves stale text behind.
size_t longest_stretch(const std::string &bytes) {
  size_t longest = 0;
  size_t stretch = 0;
  for (size_t at = 0; at < bytes.size(); at++) {
    if (bytes.compare(at, strlen(ERASE_TO_END), ERASE_TO_END) == 0) {
      at += strlen(ERASE_TO_END) - 1;
    } else if (bytes[at] == '\r' || bytes[at] == '\n') {
      stretch = 0;
    } else {
      longest = std::max(longest, ++stretch);
    }
  }
  return longest;
}

// The text of the last status line drawn in these bytes; empty when there is none.
std::string last_status(const std::string &bytes) {
  size_t begin = bytes.rfind(STATUS_START);
  if (begin == std::string::npos) {
    return "";
  }
  size_t end = bytes.find_first_of("\r\n\x1b", begin);
  return bytes.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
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

std::string mapping_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; i++) {
    lines += std::to_string(i % 3) + ">" + std::to_string(i % 4) + "\n";
  }
  return lines;
}

// How the tool is started on its terminal.
struct TerminalSetup {
  const char *term = "xterm";  // TERM of the tool; nullptr for none
  bool err_to_file = false;    // standard error to a file rather than the terminal
  int ignored_signal = 0;      // a signal the tool inherits as ignored, as under nohup
};

struct TerminalRun {
  int exit_code;         // -1 when the tool did not exit by itself
  int signal_number;     // the signal that ended the tool, or 0
  std::string terminal;  // the bytes written to the terminal
  std::string err;       // standard error, when it went to a file
};

class Progress : public TempFolderTest {
 public:
  void SetUp() override {
    // A write to the pipe after the tool has gone must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(TempFolderTest::SetUp());
    FILE *source = fopen(path("in.bin").c_str(), "wb");
    ASSERT_NE(source, nullptr);
    fputs("a source of more than three blocks of bytes, so that blocks 0 to 2 are whole.....",
          source);
    fputs("the fourth ends early", source);
    fclose(source);
    ASSERT_EQ(mkfifo(path("map.txt").c_str(), 0600), 0);
  }

  void TearDown() override {
    if (script_ >= 0) {
      close(script_);
    }
    if (master_ >= 0) {
      close(master_);
    }
    if (child_ > 0 && !ended_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    TempFolderTest::TearDown();
  }

  // Starts the tool on map.txt with its output streams on a terminal of COLUMNS columns,
  // and opens the pipe that feeds it its script.
  void start(const TerminalSetup &setup) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = COLUMNS;
    err_to_file_ = setup.err_to_file;
    std::string err_path = path("stderr");
    child_ = forkpty(&master_, nullptr, nullptr, &size);
    if (child_ == 0) {
      signal(SIGPIPE, SIG_DFL);
      if (setup.ignored_signal != 0) {
        signal(setup.ignored_signal, SIG_IGN);
      }
      if (setup.term != nullptr) {
        setenv("TERM", setup.term, 1);
      } else {
        unsetenv("TERM");
      }
      int err = setup.err_to_file ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : 2;
      if (chdir(folder_.c_str()) == 0 && err >= 0 && dup2(err, 2) == 2) {
        execl(TOOL, TOOL, "map.txt", static_cast<char *>(nullptr));
      }
      _exit(127);
    }
    ASSERT_GT(child_, 0) << "forkpty failed: " << strerror(errno);
    script_ = open_pipe_for_writing(path("map.txt"));
    ASSERT_GE(script_, 0) << "the tool did not open its map script";
  }

  // More of the script; false once the tool no longer reads it.
  bool feed(const std::string &bytes) const { return write_all(script_, bytes); }

  void set_columns(unsigned short columns) const {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Adds what the tool writes to the terminal until it has been quiet for quiet_ms, or
  // has closed the terminal; at most 30 s.
  void take_output(int quiet_ms) {
    char chunk[4096];
    struct pollfd wait_for = {master_, POLLIN, 0};
    time_t give_up = time(nullptr) + 30;
    while (time(nullptr) < give_up && poll(&wait_for, 1, quiet_ms) > 0) {
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;  // EIO: the tool has closed its side
      }
      terminal_.append(chunk, static_cast<size_t>(n));
    }
  }

  // True once the tool has ended; its status is kept.
  bool tool_ended() {
    ended_ = ended_ || waitpid(child_, &status_, WNOHANG) == child_;
    return ended_;
  }

  // Closes the script, takes the rest of the terminal's bytes and waits for the tool.
  TerminalRun finish() {
    close(script_);
    script_ = -1;
    take_output(30000);
    while (!ended_ && waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return {WIFEXITED(status_) ? WEXITSTATUS(status_) : -1,
            WIFSIGNALED(status_) ? WTERMSIG(status_) : 0, terminal_,
            err_to_file_ ? read_bytes(path("stderr")) : ""};
  }

  // A whole run: the script in two parts with a pause between them.
  TerminalRun run(const std::string &before_pause, const std::string &after_pause,
                  const TerminalSetup &setup) {
    start(setup);
    if (HasFatalFailure()) {
      return {-1, 0, "", ""};
    }
    EXPECT_TRUE(feed(before_pause));
    usleep(PAUSE_US);
    EXPECT_TRUE(feed(after_pause));
    return finish();
  }

  pid_t child_ = -1;
  int master_ = -1;
  int script_ = -1;
  bool err_to_file_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::string terminal_;
};

// ---- The status line on the screen ----

struct TerminalKind {
  const char *name;
  const char *term;
  bool erases_to_end;  // the line is drawn with ESC [ K, else blanked with spaces
};

// clang-format off
const TerminalKind TERMINAL_KINDS[] = {
    {"xterm", "xterm", true},
    {"dumb", "dumb", false},
    {"TERM unset", nullptr, false},
};
// clang-format on

void PrintTo(const TerminalKind &kind, std::ostream *out) { *out << kind.name; }

class OnTerminal : public Progress, public ::testing::WithParamInterface<TerminalKind> {};

TEST_P(OnTerminal, StatusLineShownDuringLongRunAndErasedAtItsEnd) {
  const TerminalKind &kind = GetParam();
  TerminalRun result =
      run(HEADER + mapping_lines(10), mapping_lines(LINES_AFTER_PAUSE), {.term = kind.term});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.terminal.find(STATUS_START), std::string::npos)
      << "no status line in: " << result.terminal;
  EXPECT_EQ(result.terminal.find(ERASE_TO_END) != std::string::npos, kind.erases_to_end);
  EXPECT_EQ(screen_of(result.terminal), ANNOUNCED);
}

TEST_F(Progress, MessageAfterStatusLineStartsOnCleanLine) {
  // The line after the mappings names a negative block: the run fails on purpose.
  std::string after_pause = mapping_lines(LINES_AFTER_PAUSE) + "-1>0\n";
  TerminalRun result = run(HEADER + mapping_lines(10), after_pause, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.terminal.find(STATUS_START), std::string::npos)
      << "no status line in: " << result.terminal;
  int failing_line = 2 + 10 + LINES_AFTER_PAUSE + 1;
  EXPECT_EQ(screen_of(result.terminal),
            ANNOUNCED + "\nmap.txt:" + std::to_string(failing_line) + ": negative block index");
}

TEST_F(Progress, NoStatusLineWhenStandardErrorIsAFile) {
  TerminalRun result =
      run(HEADER + mapping_lines(10), mapping_lines(LINES_AFTER_PAUSE), {.err_to_file = true});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.terminal, ANNOUNCED + "\r\n");
  EXPECT_EQ(result.err, "");
}

// The window is narrowed and widened while the tool runs: each redraw fits the width of
// its moment, and nothing written ever reaches the last column, where the row would wrap
// and leave stale text above.
TEST_P(OnTerminal, StatusLineFollowsTheTerminalWidth) {
  start({.term = GetParam().term});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  for (unsigned short columns :
       {COLUMNS, static_cast<unsigned short>(20), COLUMNS, static_cast<unsigned short>(100)}) {
    SCOPED_TRACE(columns);
    set_columns(columns);
    usleep(REDRAW_US);
    size_t mark = terminal_.size();
    ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
    take_output(QUIET_MS);
    std::string drawn = terminal_.substr(mark);
    std::string status = last_status(drawn);
    EXPECT_FALSE(status.empty()) << "no redraw at this width";
    EXPECT_LT(longest_stretch(drawn), columns);
    if (columns < 50) {
      EXPECT_EQ(status.size(), columns - 1U) << status;  // every status line is longer
    } else {
      EXPECT_GT(status.size(), COLUMNS) << status;
    }
  }
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(screen_of(result.terminal, 100), ANNOUNCED);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OnTerminal, ::testing::ValuesIn(TERMINAL_KINDS),
                         [](const ::testing::TestParamInfo<TerminalKind> &kind) {
                           std::string name = kind.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

// ---- Stopping signals ----

struct StopCase {
  const char *name;
  int signal_number;
  bool ignored_at_start;  // inherited as ignored: the tool must go on as if none came
};

// clang-format off
const StopCase STOP_CASES[] = {
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
    {"SIGHUP under nohup", SIGHUP, true},
};
// clang-format on

void PrintTo(const StopCase &stop, std::ostream *out) { *out << stop.name; }

class StoppingSignal : public Progress, public ::testing::WithParamInterface<StopCase> {};

// The script comes in a steady trickle; once the status line shows, the signal is sent.
// The tool must clear the line, say that no file changed (nothing is written while the
// script is read), and die by that very signal, so that a shell sees it (130 for SIGINT)
// and stops a loop.
TEST_P(StoppingSignal, ClearsTheLineSaysSoAndKillsTheTool) {
  const StopCase &c = GetParam();
  start({.ignored_signal = c.ignored_at_start ? c.signal_number : 0});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  bool sent = false;
  bool gone = false;  // the tool stopped reading while the script still came
  for (int round = 0; round < 1000 && !gone; round++) {
    gone = !feed(mapping_lines(100)) || tool_ended();
    take_output(10);
    if (!sent && terminal_.find(STATUS_START) != std::string::npos) {
      kill(child_, c.signal_number);
      sent = true;
      if (c.ignored_at_start) {
        break;
      }
    }
  }
  ASSERT_TRUE(sent) << "no status line in: " << terminal_;
  if (c.ignored_at_start) {
    ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
  } else {
    EXPECT_TRUE(gone) << "the tool went on with the script after the signal";
  }
  TerminalRun result = finish();
  if (c.ignored_at_start) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(screen_of(result.terminal), ANNOUNCED);
  } else {
    EXPECT_EQ(result.signal_number, c.signal_number) << "exit code " << result.exit_code;
    EXPECT_EQ(screen_of(result.terminal), ANNOUNCED + "\nInterrupted: no file changed");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppingSignal, ::testing::ValuesIn(STOP_CASES),
                         [](const ::testing::TestParamInfo<StopCase> &stop) {
                           std::string name = stop.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

// A signal while the tool waits for its header: no destination is made, and an old one
// keeps its bytes.
TEST_F(Progress, StoppingSignalBeforeTheDestinationOpensChangesNothing) {
  ASSERT_TRUE(write_bytes(path("out.bin"), "an older destination"));
  start({});
  ASSERT_FALSE(HasFatalFailure());
  usleep(100000);  // the tool waits in its first read of the script
  ASSERT_EQ(kill(child_, SIGINT), 0);
  feed(HEADER + mapping_lines(10));
  TerminalRun result = finish();
  EXPECT_EQ(result.signal_number, SIGINT) << "exit code " << result.exit_code;
  EXPECT_EQ(screen_of(result.terminal), "Interrupted: no file changed");
  EXPECT_EQ(read_bytes(path("out.bin")), "an older destination");
}

// ---- The status text ----

struct StatusCase {
  const char *name;
  int64_t lines_applied;
  int64_t script_taken;
  int64_t script_size;
  int32_t largest_destination_index;
  int64_t elapsed_ms;
  int32_t columns;
  const char *status;
};

void PrintTo(const StatusCase &status_case, std::ostream *out) { *out << status_case.name; }

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, TellsLinesShareSizeTimeRateAndTimeLeft) {
  const StatusCase &c = GetParam();
  run_state.lines_applied = c.lines_applied;
  run_state.script_size = c.script_size;
  char status[256];
  describe_progress(status, sizeof status, c.script_taken,
                    (int64_t{c.largest_destination_index} + 1) * BLOCK_SIZE, c.elapsed_ms,
                    c.columns);
  EXPECT_STREQ(status, c.status);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    ::testing::Values(
        StatusCase{"RegularScript", 4096, 30000, 120000, 4095, 2000, 0,
                   "blockremap: 4,096 lines  25%  out 128.0 KiB  0:02  2,048 lines/s  ETA 0:06"},
        StatusCase{"ShareRoundsDown", 1, 199, 200, 0, 1990, 0,
                   "blockremap: 1 lines  99%  out 32 B  0:01  0 lines/s  ETA 0:00"},
        StatusCase{"ReadPastTheSizeIsAll", 7, 250, 200, 6, 3000, 0,
                   "blockremap: 7 lines  100%  out 224 B  0:03  2 lines/s  ETA 0:00"},
        StatusCase{"NothingReadYetHasNoEstimate", 0, 0, 500, -1, 1200, 0,
                   "blockremap: 0 lines  0%  out 0 B  0:01  0 lines/s"},
        StatusCase{"PipeHasNoShareNorEstimate", 3, -1, -1, 2, 1500, 0,
                   "blockremap: 3 lines  out 96 B  0:01  2 lines/s"},
        StatusCase{"NoShareWithoutPosition", 3, -1, 500, 2, 1500, 0,
                   "blockremap: 3 lines  out 96 B  0:01  2 lines/s"},
        StatusCase{"SizeIsTheFurthestBlockNotTheSumOfCopies", 500000, -1, -1, 0, 1000, 0,
                   "blockremap: 500,000 lines  out 32 B  0:01  500,000 lines/s"},
        StatusCase{"NoRateAtTheFirstMoment", 3, -1, -1, 2, 0, 0,
                   "blockremap: 3 lines  out 96 B  0:00"},
        StatusCase{"LastCountBelowAMillion", 999999, -1, -1, 31, 1000, 0,
                   "blockremap: 999,999 lines  out 1.0 KiB  0:01  999,999 lines/s"},
        StatusCase{"MillionsAndMebibytes", 1000000, -1, -1, 32767, 500, 0,
                   "blockremap: 1.0 M lines  out 1.0 MiB  0:00  2.0 M lines/s"},
        StatusCase{"HoursAndGibibytes", 12400000, 6400000000, 12800000000, 2147483647, 3725000, 0,
                   "blockremap: 12.4 M lines  50%  out 64.0 GiB  1:02:05  3,328 lines/s  ETA 1:02:05"},
        StatusCase{"EstimateBeyondAHundredHoursLeftOut", 10, 1, 1000000000000, 9, 1000, 0,
                   "blockremap: 10 lines  0%  out 320 B  0:01  10 lines/s"},
        StatusCase{"FitsWithLastColumnFree", 3, -1, -1, 2, 1500, 47,
                   "blockremap: 3 lines  out 96 B  0:01  2 lines/s"},
        StatusCase{"CutBeforeLastColumn", 3, -1, -1, 2, 1500, 46,
                   "blockremap: 3 lines  out 96 B  0:01  2 lines/"},
        StatusCase{"OneColumnLeavesNothing", 3, -1, -1, 2, 1500, 1, ""}),
    [](const ::testing::TestParamInfo<StatusCase> &param) { return param.param.name; });
// clang-format on

}  // namespace
