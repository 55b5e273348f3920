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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "remap/progress.h"
#include "remap/run_state.h"
#include "tests/needs.h"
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
constexpr char ERASE_BELOW[] = "\x1b[J";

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

// The window's width changing to columns once the terminal has been given the first
// `at` bytes.
struct Resize {
  size_t at;
  size_t columns;
};

// A byte as the screen models show it: itself when printable, else <XX>, each character
// handed to put.
template <typename Put>
void put_shown(char c, Put put) {
  if (c >= ' ' && c < 0x7F) {
    put(c);
    return;
  }
  char shown[8];
  snprintf(shown, sizeof shown, "<%02X>", static_cast<unsigned char>(c));
  for (const char *p = shown; *p != '\0'; p++) {
    put(*p);
  }
}

// What a terminal of the given width shows after these bytes: printable characters
// fill the rows and wrap at the right edge, CR goes back to the row's start, LF one
// row down, ESC [ K erases from the cursor to the row's end, ESC [ J that and every row
// below. A narrowed window keeps of
// each row what fits, as xterm and the Linux console do, and the cursor moves into it.
// Any other byte shows as <XX>, so that a stray one fails the comparison. Rows lose
// their trailing spaces and the screen its trailing empty rows.
std::string screen_of(const std::string &bytes, size_t columns = COLUMNS,
                      const std::vector<Resize> &resizes = {}) {
  std::vector<std::string> rows(1);
  size_t column = 0;
  size_t next_resize = 0;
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
    while (next_resize < resizes.size() && resizes[next_resize].at <= at) {
      columns = resizes[next_resize++].columns;
      for (std::string &row : rows) {
        row.resize(std::min(row.size(), columns));
      }
      column = std::min(column, columns - 1);
    }
    char c = bytes[at];
    if (bytes.compare(at, strlen(ERASE_TO_END), ERASE_TO_END) == 0 ||
        bytes.compare(at, strlen(ERASE_BELOW), ERASE_BELOW) == 0) {
      if (rows.back().size() > column) {
        rows.back().resize(column);
      }
      at += strlen(ERASE_TO_END) - 1;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      put_shown(c, put);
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

// What a terminal that rewraps its lines on a resize (VTE, kitty, Windows Terminal)
// shows after these bytes. It keeps logical lines: printable characters wrap onto
// further rows of the same line, and a resize wraps every line anew at the new width,
// the cursor staying at its place in its line. CR goes back to the start of the
// cursor's row (not of its line), LF starts a new line, ESC [ K erases to the end of
// the cursor's row, ESC [ J to the end of the line and every line below. Other bytes
// show as <XX>. Rows lose their trailing spaces and the screen its trailing empty rows.
std::string rewrapped_screen_of(const std::string &bytes, size_t columns,
                                const std::vector<Resize> &resizes = {}) {
  std::vector<std::string> lines(1);
  size_t offset = 0;     // the cursor's place in the last line
  bool pending = false;  // a character went into the last column: the cursor stays there
  size_t next_resize = 0;
  auto row_start = [&] {
    size_t row = offset / columns;
    return (pending && row > 0 ? row - 1 : row) * columns;
  };
  auto put = [&](char c) {
    std::string &line = lines.back();
    if (line.size() <= offset) {
      line.resize(offset + 1, ' ');
    }
    line[offset++] = c;
    pending = offset % columns == 0;
  };
  for (size_t at = 0; at < bytes.size(); at++) {
    while (next_resize < resizes.size() && resizes[next_resize].at <= at) {
      columns = resizes[next_resize++].columns;
      pending = false;
    }
    char c = bytes[at];
    std::string &line = lines.back();
    if (bytes.compare(at, strlen(ERASE_TO_END), ERASE_TO_END) == 0) {
      size_t row_end = pending ? offset : row_start() + columns;
      if (line.size() <= row_end) {
        line.resize(std::min(line.size(), offset));
      } else {
        std::fill(line.begin() + static_cast<ptrdiff_t>(std::min(offset, line.size())),
                  line.begin() + static_cast<ptrdiff_t>(row_end), ' ');
      }
      at += strlen(ERASE_TO_END) - 1;
    } else if (bytes.compare(at, strlen(ERASE_BELOW), ERASE_BELOW) == 0) {
      line.resize(std::min(line.size(), offset));
      at += strlen(ERASE_BELOW) - 1;
    } else if (c == '\r') {
      offset = row_start();
      pending = false;
    } else if (c == '\n') {
      lines.emplace_back();
      offset = 0;
      pending = false;
    } else {
      put_shown(c, put);
    }
  }
  std::string screen;
  for (const std::string &line : lines) {
    size_t start = 0;
    do {
      std::string row = line.substr(start, columns);
      row.erase(row.find_last_not_of(' ') + 1);
      screen += row + "\n";
      start += columns;
    } while (start < line.size());
  }
  screen.erase(screen.find_last_not_of('\n') + 1);
  return screen;
}

// The rows of a text wrapped at a width, as a terminal shows a line longer than it.
std::string wrapped(const std::string &text, size_t columns) {
  std::string rows;
  for (size_t start = 0; start < text.size(); start += columns) {
    rows += (start > 0 ? "\n" : "") + text.substr(start, columns);
  }
  return rows;
}

// The screen split at its last row: everything above it, and that row.
struct LastRow {
  std::string above;
  std::string row;
};

LastRow split_last_row(const std::string &screen) {
  size_t end = screen.rfind('\n');
  if (end == std::string::npos) {
    return {"", screen};
  }
  return {screen.substr(0, end), screen.substr(end + 1)};
}

// The last line a complete run of the test's scripts leaves: the destination is always
// four blocks long, and the run lasts some seconds.
bool is_last_line(const std::string &row, const std::string &lines) {
  return std::regex_match(row, std::regex("blockremap: " + lines + " lines, 128 B in 0:0[0-9]"));
}

// The screen a complete run leaves: the announcement, and below it, where the status line
// was, the last line of a run of that many lines.
void expect_announced_and_last_line(const std::string &screen, const std::string &lines) {
  LastRow last = split_last_row(screen);
  EXPECT_EQ(last.above, ANNOUNCED);
  EXPECT_TRUE(is_last_line(last.row, lines)) << last.row;
}

// The longest run of characters written without going back to a row's start: it
// must stay below the terminal's width, or the row wraps and leaves stale text behind.
size_t longest_stretch(const std::string &bytes) {
  size_t longest = 0;
  size_t stretch = 0;
  for (size_t at = 0; at < bytes.size(); at++) {
    if (bytes.compare(at, strlen(ERASE_TO_END), ERASE_TO_END) == 0 ||
        bytes.compare(at, strlen(ERASE_BELOW), ERASE_BELOW) == 0) {
      at += strlen(ERASE_TO_END) - 1;
    } else if (bytes[at] == '\r' || bytes[at] == '\n') {
      stretch = 0;
    } else {
      longest = std::max(longest, ++stretch);
    }
  }
  return longest;
}

// The text of the last status line drawn in these bytes: what follows the last
// carriage return, as every redraw begins with one, but for those that end a redraw to
// leave the cursor at the line's start; empty when there is none.
std::string last_status(const std::string &bytes) {
  size_t last = bytes.find_last_not_of('\r');
  size_t begin = last == std::string::npos ? std::string::npos : bytes.rfind('\r', last);
  if (begin == std::string::npos) {
    return "";
  }
  size_t end = bytes.find_first_of("\r\n\x1b", begin + 1);
  return bytes.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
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
  const char *term = "xterm";    // TERM of the tool; nullptr for none
  bool err_to_file = false;      // standard error to a file rather than the terminal
  int ignored_signal = 0;        // a signal the tool inherits as ignored, as under nohup
  int write_delay_us = 0;        // each write of the destination held up this long, by strace
  int sync_delay_us = 0;         // the start of the new file's writeback held up so, by strace
  const char *option = nullptr;  // an option before the script's name, such as --check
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
    std::string strace = find_on_path("strace");
    bool held = setup.write_delay_us > 0 || setup.sync_delay_us > 0;
    std::string calls = setup.sync_delay_us > 0 ? "sync_file_range" : "pwritev,pwrite64";
    std::string inject =
        "inject=" + calls + ":delay_enter=" +
        std::to_string(setup.sync_delay_us > 0 ? setup.sync_delay_us : setup.write_delay_us);
    std::string traced = "trace=" + calls;
    // The leak check of a sanitizer build cannot run under a tracer.
    const char *options = getenv("ASAN_OPTIONS");
    std::string untraced_leaks =
        (options != nullptr && *options != '\0' ? options + std::string(":") : "") +
        "detect_leaks=0";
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
        if (held) {
          setenv("ASAN_OPTIONS", untraced_leaks.c_str(), 1);
          execl(strace.c_str(), "strace", "-f", "-qq", "-o", "/dev/null", "-e", traced.c_str(),
                "-e", "signal=none", "-e", inject.c_str(), TOOL, "map.txt",
                static_cast<char *>(nullptr));
        }
        if (setup.option != nullptr) {
          execl(TOOL, TOOL, setup.option, "map.txt", static_cast<char *>(nullptr));
        }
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

  // The start of a long run: the header and a few lines, a pause long enough for the
  // status line to be due, then LINES_AFTER_PAUSE more; the tool then waits for the rest
  // of its script.
  void start_long_run() {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
    usleep(PAUSE_US);
    ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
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
  bool erases_to_end;  // the line is erased with ESC [ J, else blanked with spaces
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

// The status line shows while the script is read and is replaced, at the end, by the
// run's last line.
TEST_P(OnTerminal, StatusLineShownDuringLongRunAndReplacedByTheLastLine) {
  const TerminalKind &kind = GetParam();
  TerminalRun result =
      run(HEADER + mapping_lines(10), mapping_lines(LINES_AFTER_PAUSE), {.term = kind.term});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.terminal.find("blockremap: reading 4,"), std::string::npos)
      << "no status line in: " << result.terminal;
  EXPECT_EQ(result.terminal.find(ERASE_BELOW) != std::string::npos, kind.erases_to_end);
  expect_announced_and_last_line(screen_of(result.terminal), "5,010");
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
// its moment, leaving out whole fields, and nothing written ever reaches the last
// column, where the row would wrap and leave stale text above. The script is a pipe, so
// the line has no share: the count and the rate.
TEST_P(OnTerminal, StatusLineFollowsTheTerminalWidth) {
  start({.term = GetParam().term});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  struct Width {
    unsigned short columns;
    const char *status;  // the pattern of the line at that width
  };
  const Width widths[] = {
      {COLUMNS, "blockremap: reading [0-9,]+ lines"},
      {20, "(reading )?[0-9,]+ lines"},
      {COLUMNS, "blockremap: reading [0-9,]+ lines"},
      {100, "blockremap: reading [0-9,]+ lines  [0-9,]+ lines/s"},
  };
  for (const Width &width : widths) {
    unsigned short columns = width.columns;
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
    EXPECT_TRUE(std::regex_match(status, std::regex(width.status))) << "[" << status << "]";
  }
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  expect_announced_and_last_line(screen_of(result.terminal, 100), "20,010");
}

// A run that ends in a window narrowed below its status line leaves its last line cut
// to the new width by whole fields, and nothing of the old line. With ESC [ K the row
// is cleared whatever its width; blanking with spaces stops short of the last column,
// as above, and so cannot reach a character the narrowing left there.
TEST_F(Progress, LastLineFitsAWindowNarrowedAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(start_long_run());
  take_output(QUIET_MS);  // the line is drawn, and the tool waits for more of the script
  ASSERT_NE(last_status(terminal_), "") << terminal_;
  size_t narrowed_at = terminal_.size();
  set_columns(20);
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  LastRow screen = split_last_row(screen_of(result.terminal, COLUMNS, {{narrowed_at, 20}}));
  EXPECT_EQ(screen.above, ANNOUNCED.substr(0, 20));
  EXPECT_TRUE(std::regex_match(screen.row, std::regex("128 B in 0:0[0-9]"))) << screen.row;
}

// The script's end comes a while after the last redraw, so that the line is due as the
// destination begins to go out: it tells the writing phase then, before the last line.
TEST_F(Progress, StatusLineTellsBothPhases) {
  ASSERT_NO_FATAL_FAILURE(start_long_run());
  usleep(REDRAW_US);
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  size_t reading = result.terminal.find("blockremap: reading 4,");
  size_t writing = result.terminal.find("blockremap: writing");
  ASSERT_NE(reading, std::string::npos) << result.terminal;
  ASSERT_NE(writing, std::string::npos) << result.terminal;
  EXPECT_LT(reading, writing);
  EXPECT_EQ(result.terminal.find("blockremap: reading", writing), std::string::npos);
  expect_announced_and_last_line(screen_of(result.terminal), "5,010");
}

// A check of a long script draws the reading phase as a run does, and clears it away
// before its summary.
TEST_F(Progress, CheckTellsItsReading) {
  start({.option = "--check"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
  usleep(REDRAW_US);
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  size_t reading = result.terminal.find("blockremap: reading 4,");
  size_t summary = result.terminal.find("mappings: 5,010");
  ASSERT_NE(reading, std::string::npos) << result.terminal;
  ASSERT_NE(summary, std::string::npos) << result.terminal;
  EXPECT_LT(reading, summary);
  EXPECT_EQ(screen_of(result.terminal).find("blockremap: reading"), std::string::npos)
      << "the line stays on the screen";
}

// The window is narrowed below the status line drawn, and the tool is told: whether the
// terminal cuts the old line at the new width or rewraps it onto more rows, none of it
// stays on the screen once the run is over, only the announcement and the last line.
TEST_F(Progress, NarrowedWindowKeepsNoRowOfTheOldLine) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  set_columns(100);
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
  take_output(QUIET_MS);
  ASSERT_GE(last_status(terminal_).size(), size_t{40}) << terminal_;
  size_t narrowed_at = terminal_.size();
  set_columns(20);
  kill(child_, SIGWINCH);
  ASSERT_TRUE(feed(mapping_lines(LINES_AFTER_PAUSE)));
  take_output(QUIET_MS);
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  const std::regex last_line("128 B in 0:0[0-9]");
  LastRow cut = split_last_row(screen_of(result.terminal, 100, {{narrowed_at, 20}}));
  EXPECT_EQ(cut.above, ANNOUNCED.substr(0, 20));
  EXPECT_TRUE(std::regex_match(cut.row, last_line)) << cut.row;
  LastRow rewrapped =
      split_last_row(rewrapped_screen_of(result.terminal, 100, {{narrowed_at, 20}}));
  EXPECT_EQ(rewrapped.above, wrapped(ANNOUNCED, 20));
  EXPECT_TRUE(std::regex_match(rewrapped.row, last_line)) << rewrapped.row;
}

// One status line of the writing phase, as drawn.
struct WritingFrame {
  double written_mib;
  int share;        // percent
  bool rate_shown;  // any rate
  bool zero_rate;   // a rate of 0 B/s
  bool eta_shown;
};

// The frames of the writing phase in the bytes, in the order drawn, of a destination of
// 32 MiB; each redraw is the text between a carriage return and the erase that ends it.
std::vector<WritingFrame> writing_frames(const std::string &bytes) {
  const std::regex frame(
      "blockremap: writing ([0-9.]+) (B|KiB|MiB) of 32.0 MiB  ([0-9]+)%(  ([0-9.]+) "
      "(B|KiB|MiB)/s)?(  ETA [0-9:]+)?");
  std::vector<WritingFrame> frames;
  size_t at = 0;
  while ((at = bytes.find("\rblockremap: writing", at)) != std::string::npos) {
    size_t end = bytes.find_first_of("\r\x1b", at + 1);
    std::string text = bytes.substr(at + 1, end - at - 1);
    at = end;
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(text, parts, frame)) << text;
    if (parts.empty()) {
      continue;
    }
    double unit = parts[2] == "MiB" ? 1 : parts[2] == "KiB" ? 1.0 / 1024 : 1.0 / (1024 * 1024);
    frames.push_back({std::stod(parts[1]) * unit, std::stoi(parts[3]), parts[4].matched,
                      parts[4].matched && std::stod(parts[5]) == 0, parts[7].matched});
  }
  return frames;
}

// A destination of 32 MiB whose writes strace holds up, so that its writing phase lasts
// some seconds and shows many frames. Its copies are made in memory before the first
// write: from the start the share is ahead of the bytes written. No frame claims a
// stall (0 B/s) that is only the phase's first work, and none has a time left without
// a rate to rest on.
TEST_F(Progress, WritingPhaseFramesFromTheStart) {
  NEEDS(strace_usable(), STRACE_NEEDED);
  start({.write_delay_us = 100000});
  ASSERT_FALSE(HasFatalFailure());
  set_columns(100);
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  std::string lines;
  for (int block = 0; block < 1024 * 1024; block++) {
    lines += std::to_string(block % 3) + ">" + std::to_string(block) + "\n";
  }
  ASSERT_TRUE(feed(lines));
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  std::vector<WritingFrame> frames = writing_frames(result.terminal);
  ASSERT_GE(frames.size(), size_t{4}) << result.terminal;
  int share = 0;
  for (const WritingFrame &frame : frames) {
    SCOPED_TRACE(testing::Message() << frame.written_mib << " MiB, " << frame.share << "%");
    EXPECT_GE(frame.share, share);
    share = frame.share;
    if (frame.written_mib > 0 && frame.written_mib < 32) {
      EXPECT_GT(frame.share, frame.written_mib * 100 / 32);
    }
    EXPECT_FALSE(frame.zero_rate);
    EXPECT_TRUE(frame.rate_shown || !frame.eta_shown);
  }
  EXPECT_TRUE(frames.back().rate_shown) << "no rate in the whole phase";
  LastRow screen = split_last_row(screen_of(result.terminal, 100));
  EXPECT_EQ(screen.above, ANNOUNCED);
  EXPECT_TRUE(
      std::regex_match(screen.row, std::regex("blockremap: 1.0 M lines, 32.0 MiB in [0-9:]+")))
      << screen.row;
}

// A new file whose writeback, started before it is renamed over the old one, takes
// seconds, as on a slow disk: the line goes on being drawn at its pace all the while,
// and past a second says what the run waits for, its time growing, until the last line.
TEST_F(Progress, LastWaitKeepsDrawing) {
  NEEDS(strace_usable(), STRACE_NEEDED);
  write_file("out.bin", std::string(4096, 'o'));
  start({.sync_delay_us = 2500000});
  ASSERT_FALSE(HasFatalFailure());
  set_columns(100);
  ASSERT_TRUE(feed(HEADER + mapping_lines(10)));
  usleep(PAUSE_US);
  std::string lines;
  for (int block = 0; block < 256 * 1024; block++) {
    lines += std::to_string(block % 3) + ">" + std::to_string(block) + "\n";
  }
  ASSERT_TRUE(feed(lines));
  TerminalRun result = finish();
  EXPECT_EQ(result.exit_code, 0);
  const std::regex waiting(
      "\rblockremap: finishing: writing 8.0 MiB back to the disk, 0:0([0-9]) so far");
  std::vector<int> seconds;
  for (std::sregex_iterator at(result.terminal.begin(), result.terminal.end(), waiting), end;
       at != end; ++at) {
    seconds.push_back(std::stoi((*at)[1]));
  }
  // 1.5 s of the wait told, a frame every 250 ms: some six frames, their time growing.
  EXPECT_GE(seconds.size(), size_t{4}) << result.terminal;
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  LastRow screen = split_last_row(screen_of(result.terminal, 100));
  EXPECT_TRUE(std::regex_match(screen.row,
                               std::regex("blockremap: 262,1[0-9][0-9] lines, 8.0 MiB in [0-9:]+")))
      << screen.row;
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
// script is read, and the old destination is as it was), and die by that very signal, so that a
// shell sees it (130 for SIGINT) and stops a loop.
TEST_P(StoppingSignal, ClearsTheLineSaysSoAndKillsTheTool) {
  const StopCase &c = GetParam();
  // An old destination, there before the run, keeps its bytes and its mode.
  const std::string old_bytes = "an older destination";
  ASSERT_TRUE(write_bytes(path("out.bin"), old_bytes));
  ASSERT_EQ(chmod(path("out.bin").c_str(), 0604), 0);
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
    EXPECT_EQ(split_last_row(screen_of(result.terminal)).above, ANNOUNCED);
  } else {
    EXPECT_EQ(result.signal_number, c.signal_number) << "exit code " << result.exit_code;
    EXPECT_EQ(screen_of(result.terminal), ANNOUNCED + "\nInterrupted: no file changed");
    EXPECT_EQ(read_bytes(path("out.bin")), old_bytes);
    struct stat info;
    ASSERT_EQ(stat(path("out.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604U) << "the destination's mode changed";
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

constexpr int64_t MIB = int64_t{1024} * 1024;

struct StatusCase {
  const char *name;
  ProgressView view;
  const char *status;
};

void PrintTo(const StatusCase &status_case, std::ostream *out) { *out << status_case.name; }

class StatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusText, FieldsOfThePhaseDroppedWholeToFitTheWidth) {
  const StatusCase &c = GetParam();
  char status[256];
  int32_t length = describe_progress(status, sizeof status, c.view);
  EXPECT_STREQ(status, c.status);
  EXPECT_EQ(length, static_cast<int32_t>(strlen(c.status)));
}

// Views of each phase: phase, lines, share done and in all, rate, time left,
// destination size, time taken, columns, bytes made ready, a derive's pass of passes.
constexpr ProgressView READING = {
    ProgressPhase::reading, 12400000, 370, 1000, 8100000, 2100, 0, 0, 0, 0, 0, 0};
constexpr ProgressView FROM_PIPE = {
    ProgressPhase::reading, 4096, -1, -1, 2048, -1, 0, 0, 0, 0, 0, 0};
constexpr ProgressView WRITING = {
    ProgressPhase::writing, 0, 420 * MIB, 1024 * MIB, 310 * MIB, 2000, 0, 0, 0, 0, 0, 0};
constexpr ProgressView DONE = {ProgressPhase::done, 33554432, 0, 0, -1, -1,
                               1024 * MIB,          4200,     0, 0, 0,  0};

constexpr ProgressView at_width(ProgressView view, int32_t columns) {
  view.columns = columns;
  return view;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusText,
    ::testing::Values(
        StatusCase{"ReadingUnknownWidth", READING,
                   "blockremap: reading 12.4 M lines  37%  8.1 M lines/s  ETA 0:03"},
        StatusCase{"Reading200", at_width(READING, 200),
                   "blockremap: reading 12.4 M lines  37%  8.1 M lines/s  ETA 0:03"},
        StatusCase{"Reading80", at_width(READING, 80),
                   "blockremap: reading 12.4 M lines  37%  8.1 M lines/s  ETA 0:03"},
        StatusCase{"ReadingJustFits", at_width(READING, 63),
                   "blockremap: reading 12.4 M lines  37%  8.1 M lines/s  ETA 0:03"},
        StatusCase{"ReadingRateGoesFirst", at_width(READING, 62),
                   "blockremap: reading 12.4 M lines  37%  ETA 0:03"},
        StatusCase{"Reading40", at_width(READING, 40), "reading 12.4 M lines  37%  ETA 0:03"},
        StatusCase{"Reading20", at_width(READING, 20), "37%  ETA 0:03"},
        StatusCase{"ReadingShareOutlastsEta", at_width(READING, 10), "37%"},
        StatusCase{"OneColumnLeavesNothing", at_width(READING, 1), ""},
        StatusCase{"PipeHasNoShareNorEta", FROM_PIPE,
                   "blockremap: reading 4,096 lines  2,048 lines/s"},
        StatusCase{"Pipe40", at_width(FROM_PIPE, 40), "blockremap: reading 4,096 lines"},
        StatusCase{"Pipe20", at_width(FROM_PIPE, 20), "reading 4,096 lines"},
        StatusCase{"NoShareWithoutPosition",
                   {ProgressPhase::reading, 3, -1, 500, 2, 700, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 3 lines  2 lines/s"},
        StatusCase{"OneLine", {ProgressPhase::reading, 1, 199, 200, -1, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 1 line  99%"},
        StatusCase{"ReadPastTheSizeIsAll", {ProgressPhase::reading, 7, 250, 200, 2, 0, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 7 lines  100%  2 lines/s  ETA 0:00"},
        StatusCase{"EtaUnknownOrHugeLeftOut", {ProgressPhase::reading, 10, 1, 1000, 10, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 10 lines  0%  10 lines/s"},
        StatusCase{"EtaInHours", {ProgressPhase::reading, 999999, 1, 2, 0, 3725000, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 999,999 lines  50%  0 lines/s  ETA 1:02:05"},
        StatusCase{"WritingUnknownWidth", WRITING,
                   "blockremap: writing 420.0 MiB of 1.0 GiB  41%  310.0 MiB/s  ETA 0:02"},
        StatusCase{"Writing200", at_width(WRITING, 200),
                   "blockremap: writing 420.0 MiB of 1.0 GiB  41%  310.0 MiB/s  ETA 0:02"},
        StatusCase{"Writing80", at_width(WRITING, 80),
                   "blockremap: writing 420.0 MiB of 1.0 GiB  41%  310.0 MiB/s  ETA 0:02"},
        StatusCase{"Writing40", at_width(WRITING, 40), "writing 420.0 MiB  41%  ETA 0:02"},
        StatusCase{"Writing20", at_width(WRITING, 20), "41%  ETA 0:02"},
        // Bytes made ready count half: a quarter made and none written is 12%, half
        // made and a quarter written 37%, less made than written counts as written.
        StatusCase{"WritingCountsWhatIsMade",
                   {ProgressPhase::writing, 0, 0, 1024 * MIB, -1, -1, 0, 0, 0, 256 * MIB, 0, 0},
                   "blockremap: writing 0 B of 1.0 GiB  12%"},
        StatusCase{"WritingMadeAndWritten",
                   {ProgressPhase::writing, 0, 256 * MIB, 1024 * MIB, -1, -1, 0, 0, 0, 512 * MIB, 0, 0},
                   "blockremap: writing 256.0 MiB of 1.0 GiB  37%"},
        StatusCase{"WritingMadeBehindWritten",
                   {ProgressPhase::writing, 0, 512 * MIB, 1024 * MIB, -1, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: writing 512.0 MiB of 1.0 GiB  50%"},
        StatusCase{"WritingNotYetTold", {ProgressPhase::writing, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: writing"},
        StatusCase{"WritingTotalUnknown", {ProgressPhase::writing, 0, 2048, 0, 1024, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: writing 2.0 KiB  1.0 KiB/s"},
        StatusCase{"WritingDoneBeyondTotalIsAll",
                   {ProgressPhase::writing, 0, 2000, 1000, -1, 0, 0, 0, 0, 0, 0, 0},
                   "blockremap: writing 2.0 KiB of 1000 B  100%  ETA 0:00"},
        // A derive's phases count blocks: the source's read, the target's matched, and
        // after passes the kept matches written.
        StatusCase{"DeriveReading",
                   {ProgressPhase::indexing, 12400000, 12400000, 33554432, 81000000, 300, 0, 0, 0, 0, 0, 0},
                   "blockremap: reading 12.4 M blocks  36%  81.0 M blocks/s  ETA 0:01"},
        // In passes, each reading the whole file: the count is the pass's, the share of
        // every pass's blocks.
        StatusCase{"DeriveReadingInPasses",
                   {ProgressPhase::indexing, 12400000, 45954432, 167772160, 81000000, 1500, 0, 0, 0, 0, 2, 5},
                   "blockremap: reading 12.4 M blocks, pass 2 of 5  27%  81.0 M blocks/s  ETA 0:02"},
        StatusCase{"DeriveInPasses40",
                   at_width({ProgressPhase::matching, 12400000, 45954432, 167772160, 81000000, 1500, 0, 0, 0, 0, 2, 5}, 40),
                   "matching 12.4 M blocks  27%  ETA 0:02"},
        StatusCase{"DeriveMatching40",
                   at_width({ProgressPhase::matching, 1, 1, 4, -1, -1, 0, 0, 0, 0, 0, 0}, 40),
                   "blockremap: matching 1 block  25%"},
        StatusCase{"DeriveWriting",
                   {ProgressPhase::listing, 4000, 4000, 0, -1, -1, 0, 0, 0, 0, 0, 0},
                   "blockremap: writing 4,000 blocks"},
        StatusCase{"DoneUnknownWidth", DONE, "blockremap: 33.6 M lines, 1.0 GiB in 0:04"},
        StatusCase{"Done200", at_width(DONE, 200), "blockremap: 33.6 M lines, 1.0 GiB in 0:04"},
        StatusCase{"Done80", at_width(DONE, 80), "blockremap: 33.6 M lines, 1.0 GiB in 0:04"},
        StatusCase{"Done40", at_width(DONE, 40), "33.6 M lines, 1.0 GiB in 0:04"},
        StatusCase{"Done20", at_width(DONE, 20), "1.0 GiB in 0:04"},
        StatusCase{"DoneSmallAndLong", {ProgressPhase::done, 1, 0, 0, -1, -1, 32, 3725000, 0, 0, 0, 0},
                   "blockremap: 1 line, 32 B in 1:02:05"}),
    [](const ::testing::TestParamInfo<StatusCase> &param) { return param.param.name; });
// clang-format on

// Whatever the width, the line is at most the width less one column, and is made of
// whole fields: each shorter line is the full one with fields left out.
TEST(StatusText, NeverWiderThanTheTerminalLessOneColumn) {
  for (const ProgressView &view : {READING, FROM_PIPE, WRITING, DONE}) {
    char full[256];
    describe_progress(full, sizeof full, view);
    for (int32_t columns = 1; columns <= 80; columns++) {
      SCOPED_TRACE(columns);
      char status[256];
      int32_t length = describe_progress(status, sizeof status, at_width(view, columns));
      EXPECT_LT(length, columns) << status;
      // Each piece of the shorter line is found, in order, in the full one.
      std::string rest = full;
      for (const char *piece = strtok(status, " "); piece != nullptr;
           piece = strtok(nullptr, " ")) {
        size_t at = rest.find(piece);
        ASSERT_NE(at, std::string::npos) << piece << " in " << full;
        rest.erase(0, at + strlen(piece));
      }
    }
  }
}

// A buffer too small for the line holds what fits of whole fields.
TEST(StatusText, BufferTooSmallKeepsWholeFields) {
  char status[16];
  EXPECT_EQ(describe_progress(status, sizeof status, READING), 13);
  EXPECT_STREQ(status, "37%  ETA 0:03");
}

// ---- The rate over the last few seconds ----

struct RateCase {
  const char *name;
  std::vector<RateSample> samples;  // in the order taken, the phase's first one first
  int64_t share_total;
  int64_t rate;     // expected, -1 for none shown
  int64_t left_ms;  // expected, -1 for none shown
};

void PrintTo(const RateCase &rate_case, std::ostream *out) { *out << rate_case.name; }

// A phase that starts with 1.6 s of work that writes nothing (a span filled), its share
// moving, then writes 100 bytes every 250 ms; sampled every 250 ms until `until`.
std::vector<RateSample> slow_start(int64_t until) {
  std::vector<RateSample> samples;
  int64_t written = 0;
  for (int64_t ms = 0; ms <= until; ms += 250) {
    if (ms > 1600) {
      written += 100;
    }
    samples.push_back({ms, written, std::min<int64_t>(ms, 1600) + written});
  }
  return samples;
}

// Ten seconds fast, then four slow, sampled every 250 ms.
std::vector<RateSample> fast_then_slow() {
  std::vector<RateSample> samples;
  int64_t count = 0;
  for (int64_t ms = 0; ms <= 14000; ms += 250) {
    samples.push_back({ms, count, count});
    count += ms < 10000 ? 250000 : 25;
  }
  return samples;
}

constexpr int64_t HOUR_MS = int64_t{3600} * 1000;

class Rate : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rate, ShownOnlyWhenItRestsOnEnough) {
  const RateCase &c = GetParam();
  RateSamples samples{};
  rate_reset(&samples);
  for (const RateSample &sample : c.samples) {
    rate_add(&samples, sample);
  }
  RateShown shown = rate_estimate(&samples, c.share_total);
  EXPECT_EQ(shown.rate, c.rate);
  EXPECT_EQ(shown.left_ms, c.left_ms);
}

// Samples are {ms, count, share}.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Rate,
    ::testing::Values(
        RateCase{"NoSamples", {}, 1000, -1, -1},
        RateCase{"OneSample", {{1000, 5, 5}}, 1000, -1, -1},
        RateCase{"TwoAtOneMoment", {{1000, 5, 5}, {1000, 9, 9}}, 1000, -1, -1},
        // Under a second of samples: a large write just in or out swings the rate.
        RateCase{"UnderASecond", {{0, 0, 0}, {999, 400, 400}}, 1000, -1, -1},
        RateCase{"ASecond", {{0, 0, 0}, {1000, 400, 400}}, 1200, 400, 2000},
        // Nothing counted yet while the share moves: no "0 B/s", and so no time left.
        RateCase{"NothingCountedYet", {{0, 0, 0}, {1500, 0, 300}}, 1000, -1, -1},
        // The rate counts from the last sample before the first write: 1,000 bytes in
        // the 2.5 s since 1.5 s, not diluted by the start.
        RateCase{"StartDoesNotDilute", slow_start(4000), 6000, 400, 6375},
        RateCase{"CountJustMoved", slow_start(2250), 10000, -1, -1},
        RateCase{"ASecondAfterTheFirstWrite", slow_start(2500), 10000, 400, -1},
        // 750 to go at 250 a second is 3 s, more than twice the 1 s so far; 500 to go, 2 s.
        RateCase{"LongerThanTwiceTheTimeSoFar", {{0, 0, 0}, {1000, 400, 250}}, 1000, 400, -1},
        RateCase{"TwiceTheTimeSoFar", {{0, 0, 0}, {1000, 400, 250}}, 750, 400, 2000},
        RateCase{"WithinTwiceTheTimeSoFar", {{0, 0, 0}, {1000, 400, 333}, {2000, 800, 500}},
                 1000, 400, 2000},
        RateCase{"FollowsTheLastSecondsNotTheStart", fast_then_slow(),
                 fast_then_slow().back().count + 1000, 100, 10000},
        // Samples further apart than the window: over the last two.
        RateCase{"SparseSamples", {{0, 0, 0}, {5000, 50000, 50000}, {10000, 60000, 60000}},
                 0, 2000, -1},
        RateCase{"StallShowsAsNoRate",
                 {{0, 100, 100}, {1000, 500, 500}, {4000, 500, 500}, {5000, 500, 500}}, 1000, 0, -1},
        RateCase{"PipeHasNoShare", {{0, 0, 0}, {2000, 4000, -1}}, -1, 2000, -1},
        // After 60 hours, 110 hours to go (11 at 6 in 60 hours) tell nothing; 90 do.
        RateCase{"BeyondAHundredHours", {{0, 0, 0}, {int64_t{60} * HOUR_MS, 6, 6}}, 17, 0, -1},
        RateCase{"UnderAHundredHours", {{0, 0, 0}, {int64_t{60} * HOUR_MS, 6, 6}}, 15, 0,
                 int64_t{90} * HOUR_MS}),
    [](const ::testing::TestParamInfo<RateCase> &param) { return param.param.name; });
// clang-format on

}  // namespace
